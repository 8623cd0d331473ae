/*
 * Runs the client's sign-in and registration calls against a dev server and checks both the
 * sessions they give back and the exact French error texts. Qt Test calls init and cleanup around
 * every data row, so each row talks to a server object of its own. In the sign-in and registration
 * tables an empty error column stands for expected success. The last test goes below those calls
 * and posts a broken body straight to the routes.
 */
#include "auth/service.h"
#include "devserver/accounts.h"
#include "devserver/server.h"

#include <QtTest>

#include <memory>

#include "accountsserver.h"
#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

// The dev server's accounts, driven by the client's own calls.
class TestAccounts final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // When this check fails, Qt Test does not run the test function, so the tests use server_
    // without testing it again.
    void init() {
        server_ = testsupport::startAccountsServer();
        QVERIFY(server_);
    }
    // Runs even after a failed check has returned early from the test, so the old server is gone
    // before the next init.
    void cleanup() { server_.reset(); }

    void demoSignIn_data() {
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("error");
        const QString demo = QString::fromUtf16(devserver::DemoLogin);
        const QString password = QString::fromUtf16(devserver::DemoPassword);
        QTest::newRow("login") << demo << password << QString();
        // The upper-cased address must open the same account, which shows that letter case does
        // not count in an e-mail.
        QTest::newRow("e-mail, other letter case")
            << QString::fromUtf16(devserver::DemoEmail).toUpper() << password << QString();
        QTest::newRow("wrong password")
            << demo << password + u"x"_s << u"connexion echouee: identifiants invalides"_s;
        // Expects the same text as a wrong password, so the reply does not tell which of the two
        // was at fault.
        QTest::newRow("unknown user")
            << u"nobody"_s << password << u"connexion echouee: identifiants invalides"_s;
        // An empty password is reported as a missing field, not as wrong credentials.
        QTest::newRow("empty password")
            << demo << QString() << u"connexion echouee: champ manquant : password"_s;
    }
    void demoSignIn() {
        QFETCH(QString, who);
        QFETCH(QString, password);
        QFETCH(QString, error);
        const auto session = auth::Login(server_->baseUrl(), who, password);
        if (!error.isEmpty()) {
            QVERIFY(!session.has_value());
            QCOMPARE(session.error().message(), error);
            return;
        }
        QVERIFY2(session.has_value(), testsupport::errorText(session).constData());
        QVERIFY(!session->AccessToken.isEmpty());
        QVERIFY(auth::restorable(*session));
        QVERIFY(session->Profile.has_value());
        // Compared with the demo login and not with `who`, since one row signs in by e-mail.
        QCOMPARE(session->Profile->Login, QString::fromUtf16(devserver::DemoLogin));
        QCOMPARE(session->Profile->Role, u"enseignant"_s);
        QCOMPARE(session->Profile->Etablissement, u"Lycée Velmorand"_s);
        QCOMPARE(session->Profile->Modules, QStringList({u"mathematiques"_s, u"physique"_s}));
    }

    // The credentials are spelled out here, so a change to the demo account's constants shows up
    // as a failure of `a && b`.
    void tokensDifferEachTime() {
        const auto a = auth::Login(server_->baseUrl(), u"demo"_s, u"demo1234"_s);
        const auto b = auth::Login(server_->baseUrl(), u"demo"_s, u"demo1234"_s);
        QVERIFY(a && b);
        QVERIFY(a->AccessToken != b->AccessToken);
        QVERIFY(a->RefreshToken != b->RefreshToken);
        QVERIFY(a->AccessToken != a->RefreshToken);
    }

    void registration_data() {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("email");
        QTest::addColumn<bool>("rgpd");
        QTest::addColumn<QString>("error");
        QTest::newRow("new account") << u"zoe"_s << u"zoe@x.fr"_s << true << QString();
        // The e-mail is free in this row, so only the login can cause the refusal; the next row
        // turns this round.
        QTest::newRow("login taken, other case")
            << u"Demo"_s << u"zoe@x.fr"_s << true << u"login ou email deja utilise"_s;
        QTest::newRow("e-mail taken")
            << u"zoe"_s << u"demo@velmorand.test"_s << true << u"login ou email deja utilise"_s;
        QTest::newRow("e-mail missing")
            << u"zoe"_s << QString() << true << u"inscription echouee: champ manquant : email"_s;
        QTest::newRow("no consent") << u"zoe"_s << u"zoe@x.fr"_s << false
                                    << u"inscription echouee: consentement RGPD requis"_s;
    }
    void registration() {
        QFETCH(QString, login);
        QFETCH(QString, email);
        QFETCH(bool, rgpd);
        QFETCH(QString, error);
        const QString base = server_->baseUrl();
        const auto made = auth::Register(base, login, email, u"secret-pw"_s, u"Martin"_s, u"Zoé"_s,
                                         u"FR"_s, u"fr"_s, u"2001-02-03"_s, rgpd, false, false);
        if (!error.isEmpty()) {
            QVERIFY(!made.has_value());
            QCOMPARE(made.error().message(), error);
            return;
        }
        QVERIFY2(made.has_value(), testsupport::errorText(made).constData());
        // Signs in by e-mail while the check below compares the login, which shows that both were
        // stored for one account.
        const auto session = auth::Login(base, email, u"secret-pw"_s);
        QVERIFY2(session.has_value(), testsupport::errorText(session).constData());
        QVERIFY(session->Profile.has_value());
        QCOMPARE(session->Profile->Login, login);
        QCOMPARE(session->Profile->Role, u"eleve"_s);
        // A second time, the same account is refused.
        const auto again =
            auth::Register(base, login, email, u"pw"_s, {}, {}, {}, {}, {}, true, false, false);
        // Consent, login, e-mail and password are all given, so the duplicate is the reason
        // expected, even with the other texts empty.
        QVERIFY(!again.has_value());
        QCOMPARE(again.error().message(), u"login ou email deja utilise"_s);
    }

    void badBodies_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("login") << u"/api/login"_s << 400;
        QTest::newRow("register") << u"/api/register"_s << 400;
        // Logging out succeeds even when its body cannot be read.
        QTest::newRow("logout") << u"/api/logout"_s << 200;
    }
    void badBodies() {
        QFETCH(QString, path);
        QFETCH(int, status);
        net::Request request;
        request.method = "POST";
        request.url = server_->baseUrl() + path;
        // An array cut short, which is not valid JSON.
        request.body = "[1,2";
        request.contentType = "application/json";
        const auto response = net::send(request);
        // A 400 still counts as a response: the status is compared below instead of being taken
        // for a transport error.
        QVERIFY(response.has_value());
        QCOMPARE(response->status, status);
    }

private:
    std::unique_ptr<devserver::Server> server_;
};

QTEST_GUILESS_MAIN(TestAccounts)
#include "tst_accounts.moc"
