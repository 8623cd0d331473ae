// The client over TLS against the dev server, in a view of the file system where a throw-away
// CA is the only trusted one (run_in_test_ca.sh): what a person reads for each refused server,
// that nothing of theirs left the client, and the whole path through an HTTP CONNECT proxy.
#include "auth/service.h"
#include "devserver/accounts.h"
#include "devserver/channel.h"
#include "devserver/server.h"
#include "devserver/updates.h"
#include "ui/authpanel.h"
#include "update/service.h"
#include "ws/client.h"

#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QMutex>
#include <QNetworkProxyFactory>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "connectproxy.h"
#include "failuretext.h"
#include "standin.h"
#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

const QString password = u"tr3s-secret"_s;

// The service as a person would find it on the port: accounts and the channel.
std::unique_ptr<devserver::Server> makeService(const QString& tlsDir, const QString& cert) {
    auto server = std::make_unique<devserver::Server>();
    devserver::installAccounts(*server);
    devserver::installChannel(*server)->setLogging(false);
    if (!cert.isEmpty()) {
        const QString error = server->useTls(tlsDir + u'/' + cert, tlsDir + u"/server.key"_s);
        if (!error.isEmpty()) {
            qWarning("%s", qPrintable(error));
            return nullptr;
        }
    }
    return server->listenLocal() != 0 ? std::move(server) : nullptr;
}

// The line a channel writes when opening fails, read from a fresh client process with the
// debug log on; that client also has a message carrying a password queued.
QString firstDialError(const QString& wsUrl) {
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"VELMORAND_DEBUG"_s, u"1"_s);
    probe.setProcessEnvironment(env);
    probe.start(QString::fromUtf8(WS_PROBE), {wsUrl});
    QByteArray err;
    QObject::connect(&probe, &QProcess::readyReadStandardError, &probe,
                     [&] { err += probe.readAllStandardError(); });
    // The service answers from this thread's event loop, so the wait runs it.
    const QByteArray tag = "[DEBUG] WS Dial error: ";
    const auto lineDone = [&] {
        const qsizetype at = err.indexOf(tag);
        return at >= 0 && err.indexOf('\n', at) >= 0;
    };
    const bool seen = QTest::qWaitFor(lineDone, 20000);
    probe.kill();
    probe.waitForFinished();
    if (!seen) {
        return u"(no dial error) "_s + QString::fromUtf8(err);
    }
    const QByteArray line = err.sliced(err.indexOf(tag) + 8);
    return QString::fromUtf8(line.first(line.indexOf('\n')));
}

}  // namespace

class TestTls final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        dir_ = qEnvironmentVariable("VELMORAND_TEST_TLS_DIR");
        if (dir_.isEmpty()) {
            QSKIP(
                "needs root: run through tests/tls/run_in_test_ca.sh, which trusts a throw-away "
                "CA in a private mount namespace (unshare -m)");
        }
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                                 "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
            qunsetenv(name);
        }
        // As the program does.
        QNetworkProxyFactory::setUseSystemConfiguration(true);
    }

    void refused_data() {
        QTest::addColumn<QString>("cert");   // the TLS server's certificate; empty: plain HTTP
        QTest::addColumn<bool>("redirect");  // the TLS server sends everything to plain HTTP
        QTest::addColumn<QString>("http");   // %1: the redirect's target
        QTest::addColumn<QString>("ws");

        const QString untrusted =
            u"certificat du serveur non reconnu : aucune autorité de confiance de ce système ne "
            u"l'a signé"_s;
        QTest::newRow("untrusted CA") << u"untrusted.pem"_s << false << untrusted << untrusted;
        const QString wrongName =
            u"le certificat du serveur ne correspond pas au nom « 127.0.0.1 »"_s;
        QTest::newRow("wrong host") << u"wronghost.pem"_s << false << wrongName << wrongName;
        const QString expired = u"certificat du serveur expiré depuis le 2020-02-01"_s;
        QTest::newRow("expired") << u"expired.pem"_s << false << expired << expired;
        const QString notTls =
            u"le serveur ne parle pas TLS sur ce port : connexion chiffrée impossible"_s;
        QTest::newRow("plain HTTP on the TLS port") << QString() << false << notTls << notTls;
        QTest::newRow("https to http redirect")
            << u"server.pem"_s << true
            << u"redirection refusée vers « %1 » : elle quitterait la connexion chiffrée (https)"_s
            << u"redirection refusée (HTTP 307) : le canal ne suit pas les redirections"_s;
    }
    void refused() {
        QFETCH(QString, cert);
        QFETCH(bool, redirect);
        QFETCH(QString, http);
        QFETCH(QString, ws);
        const auto server = makeService(dir_, cert);
        QVERIFY(server);
        const QString base = u"https://127.0.0.1:%1"_s.arg(server->port());
        const QString wsUrl = u"wss://127.0.0.1:%1/ws"_s.arg(server->port());
        // Where a redirect points: a plain server that must never hear from the client.
        const auto plain = makeService(dir_, {});
        QVERIFY(plain);
        const QString package = u"/updates/package"_s;
        if (redirect) {
            using Move = std::pair<QByteArray, QString>;  // method, path
            for (const auto& [method, path] :
                 {Move{"POST", u"/api/login"_s}, Move{"GET", package}, Move{"GET", u"/ws"_s}}) {
                const QString target = path == u"/ws"_s ? plain->wsUrl() : plain->baseUrl() + path;
                devserver::Reply moved = devserver::jsonReply(307, "{}");
                moved.extraHeaders.append({QByteArray("Location"), target.toUtf8()});
                server->routeReply(method, path, moved);
            }
        }
        // The reason shown for a request to `path`.
        const auto reason = [&](const QString& path) {
            return redirect ? http.arg(plain->baseUrl() + path) : http;
        };
        // Every channel message reaching either server (the channel client has a password queued).
        QSignalSpy received(server->findChild<devserver::Channel*>(),
                            &devserver::Channel::received);
        QSignalSpy receivedPlain(plain->findChild<devserver::Channel*>(),
                                 &devserver::Channel::received);

        // Signing in: the error dialog.
        QMainWindow window;
        window.setCentralWidget(ui::AuthPanel(
            base, [](const auth::Session&) { QFAIL("signed in"); }, [](const auth::Session&) {}));
        window.findChild<QLineEdit*>(u"loginEntry"_s)
            ->setText(QString::fromUtf16(devserver::DemoLogin));
        window.findChild<QLineEdit*>(u"passEntry"_s)->setText(password);
        QString shown;
        testsupport::answerNextMessageBox([&shown](QMessageBox* box) {
            shown = box->text();
            box->close();
        });
        window.findChild<QPushButton*>(u"connBtn"_s)->click();
        QCOMPARE(shown, u"POST « %1/api/login » : %2"_s.arg(base, reason(u"/api/login"_s)));

        // Downloading an update: the update window shows "Erreur : " and this text.
        QTemporaryDir root, logDir;
        update::ServiceOptions options = update::defaultServiceOptions();
        options.updateRoot = root.path();
        update::Meta meta;
        meta.Url = package;
        const auto downloaded =
            update::NewService(base, update::NewLoggerIn(logDir.path()), options)
                ->DownloadWithProgress(meta, [](double) {});
        QVERIFY(!downloaded);
        QCOMPARE(downloaded.error().message(),
                 u"GET « %1%2 » : %3"_s.arg(base, package, reason(package)));

        // The channel: its debug line (the status line reads "Connexion impossible — retry 3s").
        QCOMPARE(firstDialError(wsUrl), u"WS Dial error: "_s + ws);

        // Nothing the client sent reached a server, but for what the trusted one redirected.
        QCOMPARE(plain->requests().size(), 0);
        QCOMPARE(server->requests().size(), redirect ? 3 : 0);
        QCOMPARE(received.count() + receivedPlain.count(), 0);
    }

    // With https_proxy set, sign-in, the channel and an update all go through the proxy.
    void throughProxy() {
        const auto server = makeService(dir_, u"server.pem"_s);
        QVERIFY(server);
        devserver::UpdateOptions offer;
        offer.offerVersion = u"9.9.9"_s;
        QCOMPARE(devserver::installUpdates(*server, offer), QString());
        testsupport::ConnectProxy proxy;
        QVERIFY(proxy.listenLocal() != 0);
        qputenv("https_proxy", proxy.url().toUtf8());
        const auto unset = qScopeGuard([] { qunsetenv("https_proxy"); });
        // Qt never sends loopback traffic through a proxy, so the service is named by a name
        // that only the proxy resolves: without the proxy nothing reaches it.
        proxy.addHost(u"service.velmorand.test"_s, u"127.0.0.1"_s);
        const QString target = u"service.velmorand.test:%1"_s.arg(server->port());
        const QString base = u"https://"_s + target;

        const auto session = auth::Login(base, QString::fromUtf16(devserver::DemoLogin),
                                         QString::fromUtf16(devserver::DemoPassword));
        QVERIFY2(session, testsupport::failureText(session));
        QCOMPARE(proxy.tunnels(), QStringList{target});

        QMutex mutex;
        QStringList states;
        auto client = ws::Client::New(
            u"wss://%1/ws"_s.arg(target), [](const models::WSIn&) {},
            [&](bool, const QString& text) {
                const QMutexLocker lock(&mutex);
                states.append(text);
            });
        client->Connect();

        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const QMutexLocker lock(&mutex);
                return states.contains(u"Connecté"_s);
            }(),
            10000);
        QCOMPARE(proxy.tunnels().size(), 2);
        client.reset();

        QTemporaryDir root, logDir;
        update::ServiceOptions options = update::defaultServiceOptions();
        options.updateRoot = root.path();
        const auto service = update::NewService(base, update::NewLoggerIn(logDir.path()), options);
        const auto meta = service->FetchMeta();
        QVERIFY2(meta, testsupport::failureText(meta));
        const auto pkg = service->DownloadWithProgress(*meta, [](double) {});
        QVERIFY2(pkg, testsupport::failureText(pkg));
        // Metadata, package and signature: one tunnel each, all to the service.
        QCOMPARE(proxy.tunnels(), QStringList(5, target));
        QVERIFY(proxy.bytesUp() > 0);
        QCOMPARE(server->requests().size(), 5);  // the channel's upgrade among them
    }

private:
    QString dir_;
};

QTEST_MAIN(TestTls)
#include "tst_tls.moc"
