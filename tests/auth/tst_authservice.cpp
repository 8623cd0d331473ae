/*
 * Drives the account calls Login, Register and Logout against a local development server and
 * checks what goes out and what the caller gets back. Where a test has a data function, it runs
 * once per row, with a new server from init() each time. Replies or handlers are set on that
 * server first, then the call is made, then the result, the stored session or the recorded
 * requests are compared. Tests that read the debug trace redirect standard error around the calls,
 * and those that face a stalled or silent service pass a short limit and time the call.
 */
#include "auth/service.h"
#include "debug/log.h"
#include "devserver/server.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QtTest>

#include <unistd.h>

#include <memory>

#include "support.h"

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace velmorand;

namespace {

// Names an account call in a table column, so that one test body can serve several calls through
// run().
enum class Call { Login, Register, Logout };

}  // namespace
// The macro specialises a Qt template and has to stand at global scope, which is why the unnamed
// namespace closes before it and opens again after it.
Q_DECLARE_METATYPE(Call)
namespace {

// Runs one account call with fixed arguments, as the rows of the tables below name them.
core::Result<void> run(Call call, const QString& base, const auth::RequestOptions& options = {}) {
    // The session of a successful login is dropped and Logout reports nothing, so the three calls
    // fit one result type. A Logout row therefore yields success whatever the server did.
    switch (call) {
        case Call::Login: {
            // The spaces around the login, and the quote, backslash and accent in the password,
            // are there to show that both are sent untrimmed and correctly escaped.
            const auto session = auth::Login(base, u" alice@x.fr "_s, u"p\"w é\\"_s, options);
            return session ? core::Result<void>{} : core::fail(session.error());
        }
        case Call::Register:
            // The three flags are, in order, the consents for rgpd, news and parental: true,
            // false, true here, which the expected body in requestBodies_data() repeats under
            // their keys.
            return auth::Register(base, u"al"_s, QString(), u"x y"_s, u"Dupont"_s, u"Élise"_s,
                                  u"BE"_s, u"fr"_s, u"2012-03-04"_s, true, false, true, options);
        case Call::Logout:
            auth::Logout(base, auth::Session{u"acc-1"_s, u"ref-1"_s, std::nullopt}, options);
            return {};
    }
    return {};
}

// Sends what the process writes on standard error to a file until finish().
class StderrCapture {
public:
    // Works on the descriptor itself, so output is caught whichever way it reaches standard error.
    // The duplicate keeps the old target for finish(), which must be called once, as it is what
    // puts standard error back.
    StderrCapture() {
        // The file has to be open before handle() can give a descriptor to redirect to.
        file_.open();
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(file_.handle(), STDERR_FILENO);
    }
    QByteArray finish() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        // Reads through a second QFile with a position of its own: the redirected descriptor
        // shares its offset with file_, and after the writes that offset stands at the end.
        QFile copy(file_.fileName());
        copy.open(QIODevice::ReadOnly);
        return copy.readAll();
    }

private:
    QTemporaryFile file_;
    int saved_ = -1;
};

// A complete successful login reply. loginReplies_data() appends text to it to check that parsing
// stops after the first JSON value, and debugLines() uses it as it is.
const QByteArray sessionReply =
    R"({"access_token":"acc","refresh_token":"ref","profile":{"login":"alice","role":"eleve",)"
    R"("etablissement":"Lycée Nord","modules":["maths"]}})";

}  // namespace

class TestAuthService final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before each test function and each data row, so the list of seen requests
    // starts empty and no route set by an earlier row is left over.
    void init() {
        server_ = std::make_unique<devserver::Server>();
        QVERIFY(server_->listenLocal() != 0);
    }
    void cleanup() { server_.reset(); }

    // Pins the default by itself, since the timeout tests pass much shorter limits and would not
    // notice a change to it.
    void loginTimeoutIsTenSeconds() { QVERIFY(auth::LoginTimeout == 10s); }

    // The URL is the base and the path put together as they are: a base ending in a slash
    // gives a doubled slash, as the debug line shows. (Qt's HTTP client then sends the path
    // with its segments normalised, so the service sees a single slash.)
    void requestBodies_data() {
        QTest::addColumn<Call>("call");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        // Written without a raw literal: moc misreads an escaped quote inside one.
        const QByteArray login = "{\"login\":\" alice@x.fr \",\"password\":\"p\\\"w é\\\\\"}";
        // The keys stand in alphabetical order, not in the order of the arguments. The test
        // compares bytes, so a change of key order in the client fails here too.
        const QByteArray registration =
            R"({"consentement_news":false,"consentement_parental":true,"consentement_rgpd":true,)"
            R"("date_naissance":"2012-03-04","email":"","langue":"fr","login":"al","nom":"Dupont",)"
            R"("password":"x y","pays":"BE","prenom":"Élise"})";
        const QByteArray logout = R"({"refresh_token":"ref-1"})";
        QTest::newRow("login") << Call::Login << QString() << u"/api/login"_s << login;
        QTest::newRow("login, base ending in /")
            << Call::Login << u"/"_s << u"/api/login"_s << login;
        QTest::newRow("register") << Call::Register << QString() << u"/api/register"_s
                                  << registration;
        QTest::newRow("register, base ending in /")
            << Call::Register << u"/"_s << u"/api/register"_s << registration;
        QTest::newRow("logout") << Call::Logout << QString() << u"/api/logout"_s << logout;
        QTest::newRow("logout, base ending in /")
            << Call::Logout << u"/"_s << u"/api/logout"_s << logout;
    }
    void requestBodies() {
        QFETCH(Call, call);
        QFETCH(QString, suffix);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        // Logout also clears the stored session, so these rows need a home of their own.
        testsupport::TempHome home;
        const QString base = server_->baseUrl() + suffix;
        StderrCapture capture;
        (void)run(call, base);
        // Standard error is restored before the first check, because a failing QCOMPARE returns
        // from the function at once and would skip finish().
        const QByteArray trace = capture.finish();
        // Exactly one request is expected: a retry or an extra call would show up here.
        QCOMPARE(server_->requests().size(), 1);
        const devserver::SeenRequest& seen = server_->requests().first();
        QCOMPARE(seen.method, QByteArray("POST"));
        QCOMPARE(seen.path, path);
        QCOMPARE(seen.contentType, QByteArray("application/json"));
        QCOMPARE(seen.body, body);
        // The trace exists only with debugging on. It holds the address before normalising, so a
        // base ending in a slash appears there with two slashes while seen.path has one.
        if (debug::enabled()) {
            QVERIFY2(trace.contains(QString(u"[DEBUG] HTTP POST "_s + base + path).toUtf8()),
                     trace.constData());
        }
    }

    void loginReplies_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");       // empty: a session is expected
        QTest::addColumn<QByteArray>("session");  // the session as it would be stored
        // Only the first JSON value of the body counts; the text behind it is ignored and does not
        // make the login fail.
        QTest::newRow("200, session, data after it")
            << 200 << sessionReply + " trailing" << QString()
            << QByteArray(
                   R"({"access_token":"acc","refresh_token":"ref","profile":{"login":"alice",)"
                   R"("role":"eleve","etablissement":"Lycée Nord","modules":["maths"]}})");
        // Keys match without regard to case, and a reply without a profile is stored with profile
        // null.
        QTest::newRow("200, keys in other letter case")
            << 200 << QByteArray(R"({"Access_Token":"a","REFRESH_TOKEN":"r"})") << QString()
            << QByteArray(R"({"access_token":"a","refresh_token":"r","profile":null})");
        QTest::newRow("200, empty object")
            << 200 << QByteArray("{}") << QString()
            << QByteArray(R"({"access_token":"","refresh_token":"","profile":null})");
        QTest::newRow("200, empty body")
            << 200 << QByteArray() << u"JSON : fin inattendue des données"_s << QByteArray();
        // A 200 alone does not make a login: a token or a profile of the wrong JSON type turns the
        // reply into an error that names the key.
        QTest::newRow("200, token of the wrong type")
            << 200 << QByteArray(R"({"access_token":5})")
            << u"JSON : la valeur de « access_token » n'est pas un texte"_s << QByteArray();
        QTest::newRow("200, profile as a text")
            << 200 << QByteArray(R"({"refresh_token":"r","profile":"admin"})")
            << u"JSON : la valeur de « profile » n'est pas un objet"_s << QByteArray();
        QTest::newRow("401 with error")
            << 401 << QByteArray(R"({"error":"mot de passe incorrect"})")
            << u"connexion echouee: mot de passe incorrect"_s << QByteArray();
        // When the body gives no usable text under error, the prefix is shown with nothing after
        // it, and neither the nested object nor the HTML of the next row leaks into the message.
        QTest::newRow("403, error not a text") << 403 << QByteArray(R"({"error":{"code":3}})")
                                               << u"connexion echouee: "_s << QByteArray();
        QTest::newRow("500 with an HTML page")
            << 500 << QByteArray("<html><body>Internal error</body></html>")
            << u"connexion echouee: "_s << QByteArray();
    }
    void loginReplies() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        QFETCH(QByteArray, session);
        server_->routeReply("POST", u"/api/login"_s, devserver::jsonReply(status, body));
        const auto result = auth::Login(server_->baseUrl(), u"alice"_s, u"pw"_s);
        if (error.isEmpty()) {
            QVERIFY2(result.has_value(), testsupport::errorText(result).constData());
            // Comparing the stored form checks both tokens and the profile in one go.
            QCOMPARE(auth::sessionToJson(*result), session);
        } else {
            QVERIFY(!result.has_value());
            QCOMPARE(result.error().message(), error);
        }
    }

    void registerReplies_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");  // empty: success
        // Success of a registration rests on the status, so a body that is not JSON does no harm.
        QTest::newRow("200") << 200 << QByteArray("not even JSON") << QString();
        // Just 200 counts as success, so another 2xx status fails. Registration takes its reason
        // from the detail key, where login reads error.
        QTest::newRow("201 is a failure")
            << 201 << QByteArray(R"({"detail":"créé"})") << u"inscription echouee: créé"_s;
        // 409 has a message of its own, which does not depend on the body.
        QTest::newRow("409, whatever the body")
            << 409 << QByteArray("<html></html>") << u"login ou email deja utilise"_s;
        // A detail that is a list rather than a text leaves the reason empty, as a non-text error
        // does for login.
        QTest::newRow("422, detail as a list")
            << 422 << QByteArray(R"({"detail":[{"loc":["body","email"],"msg":"requis"}]})")
            << u"inscription echouee: "_s;
        QTest::newRow("400, detail as a text")
            << 400 << QByteArray(R"({"detail":"champ manquant : email"})")
            << u"inscription echouee: champ manquant : email"_s;
        QTest::newRow("500, empty body") << 500 << QByteArray() << u"inscription echouee: "_s;
    }
    void registerReplies() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        server_->routeReply("POST", u"/api/register"_s, devserver::jsonReply(status, body));
        const auto result = run(Call::Register, server_->baseUrl());
        QCOMPARE(result.has_value(), error.isEmpty());
        if (!error.isEmpty()) {
            QCOMPARE(result.error().message(), error);
        }
    }

    // A server that asks to wait is named, with the wait it asks for, rather than an empty
    // reason; what its page says is not shown.
    void serverAsksToWait_data() {
        QTest::addColumn<bool>("login");  // else registration
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("retryAfter");
        QTest::addColumn<QString>("error");
        // 120 seconds are shown as 2 min, while the 40 seconds of the next row stay in seconds.
        QTest::newRow("sign-in 503, seconds")
            << true << 503 << QByteArray("120")
            << u"connexion echouee: le serveur est surchargé (HTTP 503), réessayez dans 2 min"_s;
        // An HTTP date needs English day and month names, so it is formatted with the C locale and
        // not the system's. The %1 in the expected text stands for the seconds left, which
        // serverAsksToWait() fills in.
        QTest::newRow("sign-in 429, HTTP date")
            << true << 429
            << QLocale::c()
                   .toString(QDateTime::currentDateTimeUtc().addSecs(40),
                             u"ddd, dd MMM yyyy hh:mm:ss 'GMT'"_s)
                   .toLatin1()
            << u"connexion echouee: le serveur reçoit trop de demandes (HTTP 429), réessayez dans "
               u"%1 s"_s;
        QTest::newRow("registration 503, no header")
            << false << 503 << QByteArray()
            << u"inscription echouee: le serveur est surchargé (HTTP 503), réessayez plus tard"_s;
    }
    void serverAsksToWait() {
        QFETCH(bool, login);
        QFETCH(int, status);
        QFETCH(QByteArray, retryAfter);
        QFETCH(QString, error);
        // The body carries a text under both error and detail, so whichever key the call would
        // normally quote is present, and the comparison shows that it was left out.
        devserver::Reply reply =
            devserver::jsonReply(status, R"({"error":"<b>busy</b>","detail":"<b>busy</b>"})");
        if (!retryAfter.isEmpty()) {
            reply.extraHeaders.append(qMakePair(QByteArray("Retry-After"), retryAfter));
        }
        server_->routeReply("POST", login ? u"/api/login"_s : u"/api/register"_s, reply);
        const QString message =
            login ? auth::Login(server_->baseUrl(), u"alice"_s, u"pw"_s).error().message()
                  : run(Call::Register, server_->baseUrl()).error().message();
        // The remaining wait shrinks between building the row and reading the header, so 40, 39
        // and 38 are accepted; the other rows have a fixed text.
        if (error.contains(u"%1"_s)) {
            // A date is read to the second: 40 s ahead, a second or two gone on the way.
            QVERIFY2(
                message == error.arg(40) || message == error.arg(39) || message == error.arg(38),
                qPrintable(message));
        } else {
            QCOMPARE(message, error);
        }
    }

    // 200 and 409 are judged by their status alone: a body that breaks off or never comes
    // changes nothing, and is not waited for.
    void registerStatusSaysAll_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("stalled");  // else cut: the connection closes mid-body
        QTest::addColumn<QString>("error");
        QTest::newRow("200, body cut short") << 200 << false << QString();
        QTest::newRow("200, body stalled") << 200 << true << QString();
        QTest::newRow("409, body cut short") << 409 << false << u"login ou email deja utilise"_s;
        QTest::newRow("409, body stalled") << 409 << true << u"login ou email deja utilise"_s;
    }
    void registerStatusSaysAll() {
        QFETCH(int, status);
        QFETCH(bool, stalled);
        QFETCH(QString, error);
        server_->route("POST", u"/api/register"_s,
                       [status, stalled](const QHttpServerRequest&, QTcpSocket* socket) {
                           // Writes straight to the socket and leaves it open: five body bytes
                           // arrive out of the promised 1000, so a client that waited for the rest
                           // would sit until its limit.
                           if (stalled) {
                               // The length promises more than is ever written.
                               socket->write("HTTP/1.1 " + QByteArray::number(status) +
                                             " X\r\nContent-Length: 1000\r\n\r\n{\"det");
                               return;
                           }
                           devserver::Reply reply =
                               devserver::jsonReply(status, R"({"detail":"x"})");
                           reply.cutAfter = 5;
                           devserver::writeReply(socket, reply);
                       });
        QElapsedTimer clock;
        clock.start();
        // The limit of 5 s lies above the 4 s allowed below, so a call that waited for the stalled
        // body would run past the bound and fail the test, even if it then returned the right
        // result.
        const auto result = run(Call::Register, server_->baseUrl(), {5s});
        QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(result.has_value(), error.isEmpty());
        if (!error.isEmpty()) {
            QCOMPARE(result.error().message(), error);
        }
    }

    // A service that takes the connection and never answers: the call gives up at its limit.
    void silentServiceTimesOut_data() {
        QTest::addColumn<Call>("call");
        QTest::addColumn<QString>("path");
        QTest::newRow("login") << Call::Login << u"/api/login"_s;
        QTest::newRow("register") << Call::Register << u"/api/register"_s;
    }
    void silentServiceTimesOut() {
        QFETCH(Call, call);
        QFETCH(QString, path);
        // The handler does nothing: the request is received and recorded, but no byte is ever
        // written back.
        server_->route("POST", path, [](const QHttpServerRequest&, QTcpSocket*) {});
        QElapsedTimer clock;
        clock.start();
        const auto result = run(call, server_->baseUrl(), {300ms});
        const qint64 elapsed = clock.elapsed();
        QVERIFY(!result.has_value());
        QVERIFY2(result.error().message().contains(u"délai d'attente dépassé"_s),
                 qPrintable(result.error().message()));
        // The lower bound shows that the call really waited for its 300 ms limit and did not fail
        // early, with 50 ms of slack for timing. The upper one leaves room for a slow machine.
        QVERIFY2(elapsed >= 250 && elapsed < 5000, qPrintable(QString::number(elapsed)));
        // A timeout must not lead to a second attempt.
        QCOMPARE(server_->requestsTo(path).size(), 1);
    }

    void transportErrorReachesCaller() {
        // A refused connection has to come back as an error result with its cause in the message,
        // not as the reason of an HTTP reply.
        const auto result = auth::Login(testsupport::unreachableBaseUrl(), u"alice"_s, u"pw"_s);
        QVERIFY(!result.has_value());
        QVERIFY2(result.error().message().contains(u"connexion refusée"_s),
                 qPrintable(result.error().message()));
    }

    // Whatever becomes of the request, the stored session is gone afterwards.
    void logoutAlwaysClears_data() {
        QTest::addColumn<QString>("refreshToken");  // null: no session at all
        QTest::addColumn<QString>("service");
        QTest::addColumn<int>("requests");
        QTest::newRow("no session") << QString() << u"ok"_s << 0;
        QTest::newRow("empty refresh token") << u""_s << u"ok"_s << 0;
        QTest::newRow("200") << u"ref-1"_s << u"ok"_s << 1;
        QTest::newRow("500") << u"ref-1"_s << u"error"_s << 1;
        QTest::newRow("never answers") << u"ref-1"_s << u"silent"_s << 1;
        // The count is 0 because the request goes to another address, so this server never sees
        // it. The silent row counts 1, since its request arrives and only the answer is missing.
        QTest::newRow("unreachable") << u"ref-1"_s << u"unreachable"_s << 0;
    }
    void logoutAlwaysClears() {
        QFETCH(QString, refreshToken);
        QFETCH(QString, service);
        QFETCH(int, requests);
        testsupport::TempHome home;
        // A session is stored in every row, even where none is passed to Logout, so the missing
        // file at the end shows that clearing does not depend on the argument.
        QVERIFY(auth::Save(auth::Session{u"acc"_s, u"stored"_s, std::nullopt}));
        const QString file = *auth::sessionFile();
        QVERIFY(QFile::exists(file));

        QString base = server_->baseUrl();
        if (service == u"error") {
            server_->routeReply("POST", u"/api/logout"_s, devserver::jsonReply(500, "oops"));
        } else if (service == u"silent") {
            server_->route("POST", u"/api/logout"_s, [](const QHttpServerRequest&, QTcpSocket*) {});
        } else if (service == u"unreachable") {
            base = testsupport::unreachableBaseUrl();
        }
        std::optional<auth::Session> session;
        if (!refreshToken.isNull()) {
            session = auth::Session{u"acc"_s, refreshToken, std::nullopt};
        }
        // Logout returns no result, so the elapsed time is what shows that the 300 ms limit holds
        // when the service stays silent.
        QElapsedTimer clock;
        clock.start();
        auth::Logout(base, session, {300ms});
        QVERIFY(clock.elapsed() < 5000);
        QVERIFY(!QFile::exists(file));
        QVERIFY(QFileInfo(file).dir().exists());  // the directory stays
        QCOMPARE(server_->requestsTo(u"/api/logout"_s).size(), requests);
    }

    // The debug trace of the account calls, line by line, with no secret in it.
    void debugLines() {
        // The setting comes from the environment, so the test cannot switch it on for itself and
        // is skipped without it.
        if (!debug::enabled()) {
            QSKIP("needs VELMORAND_DEBUG=1 in the environment");
        }
        testsupport::TempHome home;
        const QString base = server_->baseUrl();
        const QString unreachable = testsupport::unreachableBaseUrl();
        server_->routeReply("POST", u"/api/login"_s, devserver::jsonReply(200, sessionReply));
        server_->routeReply("POST", u"/api/register"_s, devserver::jsonReply(409, "{}"));

        // Capturing starts once the routes are set and ends before the checks, so it covers just
        // the five calls.
        StderrCapture capture;
        (void)auth::Login(base, u"alice"_s, u"s3cr3t-pw"_s);
        // This result is kept because its message is part of the expected error line. It is
        // checked after finish(), when standard error is back in place.
        const auto failed = auth::Login(unreachable, u"bob"_s, u"s3cr3t-pw"_s);
        (void)auth::Register(base, u"al"_s, u"a@b.c"_s, u"s3cr3t-pw"_s, u"N"_s, u"P"_s, u"FR"_s,
                             u"fr"_s, QString(), true, true, false);
        auth::Logout(base, auth::Session{u"acc-tok"_s, u"ref-tok"_s, std::nullopt});
        // With no refresh token there is nothing to send, so this call leaves no line: the
        // expected list ends with the single line of the logout before it.
        auth::Logout(base, auth::Session{u"acc-tok"_s, QString(), std::nullopt});
        const QByteArray out = capture.finish();
        QVERIFY(!failed.has_value());

        QStringList lines;
        for (const QByteArray& line : out.split('\n')) {
            if (const qsizetype at = line.indexOf("[DEBUG] "); at >= 0) {
                // The date with its space takes 11 characters and the time with its space 9, so
                // the marker starts at 20. The marker is 8 long, hence at + 8 below for the text
                // behind it.
                QCOMPARE(at, 20);  // behind "YYYY/MM/DD HH:MM:SS "
                lines.append(QString::fromUtf8(line.sliced(at + 8)));
            }
        }
        // A call that gets a reply logs the request and then the status; one that gets none logs
        // an error in place of the status. Logout logs its address alone, without a body, which
        // would hold the refresh token.
        const QStringList expected = {
            u"HTTP POST %1/api/login body={\"login\":\"alice\",\"password\":\"***\"}"_s.arg(base),
            u"HTTP POST %1/api/login -> status=200"_s.arg(base),
            u"HTTP POST %1/api/login body={\"login\":\"bob\",\"password\":\"***\"}"_s.arg(
                unreachable),
            u"HTTP POST %1/api/login error: %2"_s.arg(unreachable, failed.error().message()),
            u"HTTP POST %1/api/register body={\"consentement_news\":true,"
            "\"consentement_parental\":false,\"consentement_rgpd\":true,\"date_naissance\":\"\","
            "\"email\":\"a@b.c\",\"langue\":\"fr\",\"login\":\"al\",\"nom\":\"N\","
            "\"password\":\"***\",\"pays\":\"FR\",\"prenom\":\"P\"}"_s.arg(base),
            u"HTTP POST %1/api/register -> status=409"_s.arg(base),
            u"HTTP POST %1/api/logout"_s.arg(base),
        };
        // Whole lists are compared, so a missing, extra or reordered debug line fails the test.
        QCOMPARE(lines, expected);
        // These two look at everything captured, not just the lines with the debug marker, so a
        // password or refresh token printed by other means is caught as well.
        QVERIFY(!out.contains("s3cr3t-pw"));
        QVERIFY(!out.contains("ref-tok"));
    }

private:
    // Replaced by init() and destroyed by cleanup(), so routes and recorded requests last for one
    // test or row.
    std::unique_ptr<devserver::Server> server_;
};

// Creates a core application without a GUI: the network classes need one, and the test runs
// without a display.
QTEST_GUILESS_MAIN(TestAuthService)
#include "tst_authservice.moc"
