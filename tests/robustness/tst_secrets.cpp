// No secret in what the client writes: with the debug log on, a whole scripted session (register,
// sign in, channel messages carrying the credentials both ways, sign out, an update) runs in a
// fresh process, and no password, access token or refresh token appears in its standard error,
// its standard output or its update log. And the client program, started as a user starts it,
// leaves no core dump and no memory to read for other programs of the user.
#include "devserver/channel.h"
#include "devserver/server.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <unistd.h>

#include "../update/gpgfixture.h"
#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

// A distinctive value: a prefix naming it and 128 random bits, so that a match means a leak.
QString secret(const QString& name) {
    quint32 words[4];
    QRandomGenerator::global()->fillRange(words);
    return name + u'-' +
           QString::fromLatin1(
               QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class TestSecrets final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        QVERIFY(gpg_.valid());
        fingerprint_ = gpg_.makeKey(u"updates@velmorand.invalid"_s);
        QCOMPARE(fingerprint_.size(), 40);
    }

    void noSecretInAnyOutput() {
        const QString login = u"eleve-%1"_s.arg(QRandomGenerator::global()->bounded(100000));
        const QString password = secret(u"password"_s);
        const QString access = secret(u"access"_s);
        const QString refresh = secret(u"refresh"_s);

        devserver::Server server;
        routeAccounts(server, login, password, access, refresh);
        routeChannel(server, password, access, refresh);
        routeUpdate(server);
        QVERIFY(server.listenLocal() != 0);

        QTemporaryDir home;
        QTemporaryDir updateRoot;
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"VELMORAND_DEBUG"_s, u"1"_s);
        env.insert(u"HOME"_s, home.path());
        probe.setProcessEnvironment(env);
        QByteArray out;
        QByteArray err;
        connect(&probe, &QProcess::readyReadStandardOutput, this,
                [&] { out += probe.readAllStandardOutput(); });
        connect(&probe, &QProcess::readyReadStandardError, this,
                [&] { err += probe.readAllStandardError(); });
        QSignalSpy finished(&probe, &QProcess::finished);
        probe.start(
            QString::fromUtf8(SECRETS_PROBE),
            {server.baseUrl(), server.wsUrl(), login, password, fingerprint_, updateRoot.path(),
             gpg_.writeFile(u"shipped.asc"_s, gpg_.publicKeys({fingerprint_}))});
        QVERIFY(finished.wait(90000));
        out += probe.readAllStandardOutput();
        err += probe.readAllStandardError();
        const QByteArray log =
            readFile(home.filePath(u".local/share/velmorand-client/update.log"_s));

        // The session went through, with the debug log on: the check below is not vacuous.
        QVERIFY2(probe.exitCode() == 0, err.constData());
        QVERIFY2(out.contains("step: updated"), out.constData());
        QVERIFY2(err.contains("[DEBUG] HTTP POST ") && err.contains("[DEBUG] WS recv: ") &&
                     err.contains("[DEBUG] WS send: ") && err.contains("/api/logout"),
                 err.constData());
        QVERIFY(log.contains("GPG signature OK"));
        QCOMPARE(server.requestsTo(u"/api/logout"_s).size(), 1);

        const std::pair<const char*, QByteArray> outputs[] = {
            {"standard error", err}, {"standard output", out}, {"update.log", log}};
        for (const QString& value : {password, access, refresh}) {
            for (const auto& [name, text] : outputs) {
                QVERIFY2(!text.contains(value.toUtf8()),
                         qPrintable(u"%1 appears in %2"_s.arg(value, QString::fromLatin1(name))));
            }
        }
    }

    // As the first thing it does, the client makes itself non-dumpable with a core limit of 0;
    // a build that is not a release build lifts that for a developer who asks. Run as a user
    // other than root (nobody, when the test runs as root), so that the owner of its /proc
    // files tells.
    void clientKeepsItsMemory_data() {
        QTest::addColumn<QString>("allow");  // VELMORAND_ALLOW_CORE_DUMPS, null: unset
        QTest::addColumn<bool>("guarded");
        QTest::newRow("as a user starts it") << QString() << true;
        QTest::newRow("another value than 1") << u"yes"_s << true;
#ifdef VELMORAND_RELEASE_BUILD
        QTest::newRow("release build, asked to allow") << u"1"_s << true;
#else
        QTest::newRow("dev build, asked to allow") << u"1"_s << false;
#endif
    }
    void clientKeepsItsMemory() {
        QFETCH(QString, allow);
        QFETCH(bool, guarded);
        constexpr uid_t nobody = 65534;
        const bool asRoot = ::geteuid() == 0;
        QTemporaryDir home;
        const QString runtime = home.filePath(u"run"_s);
        QVERIFY(QDir().mkdir(runtime));
        QVERIFY(
            QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        if (asRoot) {
            for (const QString& dir : {home.path(), runtime}) {
                QCOMPARE(::chown(QFile::encodeName(dir).constData(), nobody, nobody), 0);
            }
        }
        QProcess client;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, home.path());
        env.insert(u"XDG_RUNTIME_DIR"_s, runtime);
        env.remove(u"DBUS_SESSION_BUS_ADDRESS"_s);
        env.remove(u"VELMORAND_ALLOW_CORE_DUMPS"_s);
        if (!allow.isNull()) {
            env.insert(u"VELMORAND_ALLOW_CORE_DUMPS"_s, allow);
        }
        client.setProcessEnvironment(env);
        client.setStandardOutputFile(QProcess::nullDevice());
        client.setStandardErrorFile(QProcess::nullDevice());
        if (asRoot) {
            client.setChildProcessModifier([] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 ||
                    ::setuid(nobody) != 0) {
                    ::_exit(127);
                }
            });
        }
        client.start(QString::fromUtf8(CLIENT), {});
        QVERIFY(client.waitForStarted(10000));
        // Its claim in the runtime directory comes after the guard, the first thing in main.
        QTRY_VERIFY_WITH_TIMEOUT(
            !QDir(runtime)
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                 .isEmpty(),
            20000);
        QCOMPARE(testsupport::nonDumpable(client.processId(), "velmorand-clien"),
                 std::optional(guarded));
        client.kill();
        client.waitForFinished(10000);
    }

private:
    // Register, sign in (only with the right password) and sign out.
    static void routeAccounts(devserver::Server& server, const QString& login,
                              const QString& password, const QString& access,
                              const QString& refresh) {
        server.routeReply("POST", u"/api/register"_s, devserver::jsonReply(200, "{}"));
        const QByteArray session =
            compact({{u"access_token"_s, access},
                     {u"refresh_token"_s, refresh},
                     {u"profile"_s, QJsonObject{{u"login"_s, login},
                                                {u"role"_s, u"eleve"_s},
                                                {u"etablissement"_s, u"Lycée Velmorand"_s},
                                                {u"modules"_s, QJsonValue()}}}});
        server.route("POST", u"/api/login"_s,
                     [password, session](const QHttpServerRequest& request, QTcpSocket* socket) {
                         const QJsonObject body = QJsonDocument::fromJson(request.body()).object();
                         const bool right = body.value(u"password"_s).toString() == password;
                         devserver::writeReply(
                             socket, right ? devserver::jsonReply(200, session)
                                           : devserver::jsonReply(401, R"({"error":"refusé"})"));
                     });
        server.routeReply("POST", u"/api/logout"_s, devserver::jsonReply(200, "{}"));
    }

    // Answers the greeting with messages carrying the secrets under every secret name, at the
    // top and deeper down, then says "bye".
    static void routeChannel(devserver::Server& server, const QString& password,
                             const QString& access, const QString& refresh) {
        auto* channel = devserver::installChannel(server);
        channel->setLogging(false);
        channel->setGreetingReply({});
        QObject::connect(channel, &devserver::Channel::received, channel,
                         [channel, password, access, refresh](int id, const QString& text) {
                             if (!text.contains(u"\"hello\""_s)) {
                                 return;
                             }
                             const QJsonObject secrets{{u"token"_s, access},
                                                       {u"refresh_token"_s, refresh},
                                                       {u"access_token"_s, access},
                                                       {u"password"_s, password}};
                             QJsonObject top = secrets;
                             top.insert(u"type"_s, u"notice"_s);
                             channel->sendTo(id, compact(top));
                             channel->sendTo(
                                 id, compact({{u"type"_s, u"relayed"_s},
                                              {u"data"_s, QJsonObject{{u"session"_s, secrets}}}}));
                             channel->sendTo(id, compact(top), true);
                             channel->sendTo(id, compact({{u"type"_s, u"bye"_s}}));
                         });
    }

    // A small package, signed with the test's key and offered with that key.
    void routeUpdate(devserver::Server& server) {
        const QByteArray package = QByteArray("velmorand package\n").repeated(4096);
        devserver::Reply signature;
        signature.contentType = "application/pgp-signature";
        signature.body = gpg_.sign(fingerprint_, package);
        devserver::Reply body;
        body.contentType = "application/octet-stream";
        body.body = package;
        const QJsonObject meta{
            {u"version"_s, u"9.9.9"_s},
            {u"filename"_s, u"velmorand-client-9.9.9.pkg.tar.zst"_s},
            {u"sha256"_s,
             QString::fromLatin1(
                 QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex())},
            {u"url"_s, u"/pkg"_s},
            {u"pubkey"_s, QString::fromLatin1(gpg_.publicKeys({fingerprint_}))},
            {u"signature_url"_s, u"/pkg.sig"_s},
        };
        server.routeReply("GET", u"/api/update"_s, devserver::jsonReply(200, compact(meta)));
        server.routeReply("GET", u"/pkg"_s, body);
        server.routeReply("GET", u"/pkg.sig"_s, signature);
    }

    GpgFixture gpg_;
    QString fingerprint_;
};

QTEST_GUILESS_MAIN(TestSecrets)
#include "tst_secrets.moc"
