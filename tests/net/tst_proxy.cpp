// The three ways to the service (a request, a download and the live channel) through a real
// HTTP proxy, tinyproxy, as the environment names it: all three take the same way, and a proxy
// that refuses is named as such, with no password in any text.
#include "auth/service.h"
#include "core/wait.h"
#include "core/workers.h"
#include "devserver/accounts.h"
#include "devserver/channel.h"
#include "devserver/server.h"
#include "devserver/updates.h"
#include "net/module/proxy.h"
#include "net/module/wsconnection.h"
#include "update/service.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "connectproxy.h"
#include "failuretext.h"
#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;
using namespace std::chrono_literals;

namespace {

const QString proxyPassword = u"pr0xy-s3cret"_s;
const char* const proxyVariables[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                      "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};

// Sets the proxy variables for the life of the object, and clears them afterwards.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const QList<std::pair<const char*, QString>>& values) {
        clear();
        for (const auto& [name, value] : values) {
            qputenv(name, value.toUtf8());
        }
    }
    ~ProxyEnvironment() { clear(); }
    static void clear() {
        for (const char* name : proxyVariables) {
            qunsetenv(name);
        }
    }
};

// What the channel of a fresh client process writes first with the debug log on: "WS Connected"
// or its dial error. Its whole standard error goes to `all`.
QString channelOutcome(const QString& wsUrl, QByteArray& all) {
    return testsupport::channelOutcome(QString::fromUtf8(WS_PROBE), wsUrl, all);
}

}  // namespace

class TestProxy final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { ProxyEnvironment::clear(); }

    // Which proxy the rule picks, with no proxy running: the environment as users write it.
    void choice_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QStringList>("environment");  // name=value
        QTest::addColumn<QString>("proxy");            // empty: direct
        const QString p = u"http://proxy.example:3128"_s;
        QTest::newRow("https_proxy for https")
            << u"https://svc.example/x"_s << QStringList{u"https_proxy="_s + p} << p;
        QTest::newRow("HTTPS_PROXY for wss")
            << u"wss://svc.example/ws"_s << QStringList{u"HTTPS_PROXY="_s + p} << p;
        QTest::newRow("http_proxy for ws")
            << u"ws://svc.example/ws"_s << QStringList{u"http_proxy="_s + p} << p;
        QTest::newRow("HTTP_PROXY is not read")
            << u"http://svc.example/x"_s << QStringList{u"HTTP_PROXY="_s + p} << QString();
        QTest::newRow("all_proxy when no scheme's own")
            << u"https://svc.example/x"_s << QStringList{u"all_proxy="_s + p} << p;
        QTest::newRow("no scheme means http")
            << u"https://svc.example/x"_s << QStringList{u"https_proxy=proxy.example:3128"_s} << p;
        QTest::newRow("no port means 80")
            << u"https://svc.example/x"_s << QStringList{u"https_proxy=proxy.example"_s}
            << u"http://proxy.example:80"_s;
        QTest::newRow("socks5h") << u"https://svc.example/x"_s
                                 << QStringList{u"all_proxy=socks5h://s.example:1080"_s}
                                 << u"socks5h://s.example:1080"_s;
        QTest::newRow("loopback name stays direct")
            << u"https://localhost:8877/x"_s << QStringList{u"https_proxy="_s + p} << QString();
        QTest::newRow("loopback address stays direct")
            << u"http://127.3.4.5:8877/x"_s << QStringList{u"http_proxy="_s + p} << QString();
        QTest::newRow("IPv6 loopback stays direct")
            << u"http://[::1]:8877/x"_s << QStringList{u"http_proxy="_s + p} << QString();
        QTest::newRow("no_proxy suffix")
            << u"https://a.svc.example/x"_s
            << QStringList{u"https_proxy="_s + p, u"no_proxy=svc.example"_s} << QString();
        QTest::newRow("no_proxy suffix with a dot")
            << u"https://svc.example/x"_s
            << QStringList{u"https_proxy="_s + p, u"NO_PROXY=.svc.example"_s} << QString();
        QTest::newRow("no_proxy is not a substring")
            << u"https://notsvc.example/x"_s
            << QStringList{u"https_proxy="_s + p, u"no_proxy=svc.example"_s} << p;
        QTest::newRow("no_proxy star")
            << u"https://svc.example/x"_s << QStringList{u"https_proxy="_s + p, u"no_proxy=*"_s}
            << QString();
        QTest::newRow("no_proxy ignores the port")
            << u"https://svc.example:8877/x"_s
            << QStringList{u"https_proxy="_s + p, u"no_proxy=other.example, svc.example"_s}
            << QString();
        QTest::newRow("no_proxy entry with a port matches nothing")
            << u"https://svc.example:8877/x"_s
            << QStringList{u"https_proxy="_s + p, u"no_proxy=svc.example:8877"_s} << p;
        QTest::newRow("no_proxy address range")
            << u"https://10.1.2.3/x"_s
            << QStringList{u"https_proxy="_s + p, u"no_proxy=10.0.0.0/8"_s} << QString();
        // libproxy's own form, read by libproxy: a PAC file that cannot be fetched means direct.
        QTest::newRow("a PAC file is libproxy's")
            << u"http://svc.example/x"_s
            << QStringList{u"http_proxy=pac+http://127.0.0.1:9/none.pac"_s} << QString();
        QTest::newRow("no_proxy other address")
            << u"https://10.1.2.3/x"_s << QStringList{u"https_proxy="_s + p, u"no_proxy=10.1.2.4"_s}
            << p;
    }
    void choice() {
        QFETCH(QString, target);
        QFETCH(QStringList, environment);
        QFETCH(QString, proxy);
        QList<std::pair<const char*, QString>> values;
        QList<QByteArray> names;
        for (const QString& setting : environment) {
            names.append(setting.section(u'=', 0, 0).toLatin1());
        }
        for (qsizetype i = 0; i < environment.size(); ++i) {
            values.append({names[i].constData(), environment[i].section(u'=', 1)});
        }
        const ProxyEnvironment env(values);
        const net::proxy::Choice chosen =
            net::proxy::forUrl(QUrl(target), net::proxy::Clock::now() + std::chrono::seconds(10));
        QVERIFY(chosen.unusable.isEmpty());
        QCOMPARE(chosen.url.toString(), proxy);
    }

    // Sign-in, a download and the channel through tinyproxy (Basic credentials when it asks for
    // them); the service is named under "velmorand.test", which only the proxy's upstream
    // resolves, so nothing reaches it but through the proxy.
    void throughTinyproxy_data() {
        QTest::addColumn<QString>("credentials");  // what tinyproxy takes; empty: anyone
        QTest::addColumn<QString>("userInfo");     // what the proxy URL carries
        QTest::addColumn<QString>("noProxy");
        QTest::addColumn<QString>("outcome");  // empty: success through the proxy
        const QString right = u"velmorand:"_s + proxyPassword;
        QTest::newRow("open proxy") << QString() << QString() << QString() << QString();
        QTest::newRow("Basic credentials") << right << right << QString() << QString();
        QTest::newRow("wrong credentials") << right << u"velmorand:wrong-"_s + proxyPassword
                                           << QString() << net::proxy::refusedCredentials();
        QTest::newRow("no credentials")
            << right << QString() << QString() << net::proxy::wantsCredentials();
        // A list that does not name the service leaves the proxy in use. (One that names it
        // sends the client to resolve the name itself, which only the network's resolver could:
        // the rows of `choice` show those.)
        QTest::newRow("no_proxy elsewhere")
            << right << right << u"example.org, .velmorand.example, 10.0.0.0/8"_s << QString();
    }
    void throughTinyproxy() {
        QFETCH(QString, credentials);
        QFETCH(QString, userInfo);
        QFETCH(QString, noProxy);
        QFETCH(QString, outcome);
        const testsupport::TempHome home;
        devserver::Server server;
        devserver::installAccounts(server);
        devserver::installChannel(server)->setLogging(false);
        devserver::UpdateOptions offer;
        offer.offerVersion = u"9.9.9"_s;
        QCOMPARE(devserver::installUpdates(server, offer), QString());
        QVERIFY(server.listenLocal() != 0);
        testsupport::ConnectProxy upstream;
        QVERIFY(upstream.listenLocal() != 0);
        upstream.addHost(u"service.velmorand.test"_s, u"127.0.0.1"_s);
        const testsupport::TinyProxy proxy(upstream, credentials);
        QVERIFY2(proxy.ready(), qPrintable(proxy.error()));

        const QString hostPort = u"service.velmorand.test:%1"_s.arg(server.port());
        const QString base = u"http://"_s + hostPort;
        const QString proxyUrl = (userInfo.isEmpty() ? QString() : userInfo + u'@') +
                                 u"127.0.0.1:"_s + QString::number(proxy.port());
        // Written as many users do, without a scheme.
        const ProxyEnvironment env({{"http_proxy", proxyUrl}, {"no_proxy", noProxy}});

        // A request.
        const auto session = auth::Login(base, QString::fromUtf16(devserver::DemoLogin),
                                         QString::fromUtf16(devserver::DemoPassword));
        // A download.
        QTemporaryDir root, logDir;
        update::ServiceOptions options = update::defaultServiceOptions();
        options.updateRoot = root.path();
        const auto service = update::NewService(base, update::NewLoggerIn(logDir.path()), options);
        const auto meta = service->FetchMeta();
        core::Result<QString> package = core::fail(u"no metadata"_s);
        if (meta) {
            package = service->DownloadWithProgress(*meta, [](double) {});
        }
        // The channel.
        QByteArray channelLog;
        const QString channel = channelOutcome(u"ws://%1/ws"_s.arg(hostPort), channelLog);

        if (outcome.isEmpty()) {
            QVERIFY2(session, testsupport::failureText(session));
            QVERIFY2(package, testsupport::failureText(package));
            QCOMPARE(channel, u"WS Connected"_s);
            // Sign-in, metadata, package, signature and the channel: all through the proxy.
            QCOMPARE(upstream.tunnels(), QStringList(5, hostPort));
        } else {
            QVERIFY(!session);
            QCOMPARE(session.error().message(), u"POST « %1/api/login » : %2"_s.arg(base, outcome));
            QVERIFY(!meta);
            QCOMPARE(meta.error().message(), u"GET « %1/api/update » : %2"_s.arg(base, outcome));
            QCOMPARE(channel, u"WS Dial error: "_s + outcome);
            QCOMPARE(upstream.tunnels(), QStringList());
            QCOMPARE(server.requests().size(), 0);
        }
        QVERIFY(!channelLog.contains(proxyPassword.toUtf8()));
    }

    // A proxy that nobody listens on: its own text on every way.
    void unreachableProxy() {
        const quint16 closed = [] {
            QTcpServer probe;
            return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : quint16(0);
        }();
        const ProxyEnvironment env(
            {{"http_proxy", u"http://velmorand:%1@127.0.0.1:%2"_s.arg(proxyPassword).arg(closed)}});
        const QString base = u"http://service.velmorand.test:8877"_s;
        const auto session = auth::Login(base, u"demo"_s, u"pw"_s);
        QVERIFY(!session);
        QCOMPARE(session.error().message(),
                 u"POST « %1/api/login » : proxy injoignable"_s.arg(base));
        QByteArray channelLog;
        QCOMPARE(channelOutcome(u"ws://service.velmorand.test:8877/ws"_s, channelLog),
                 u"WS Dial error: proxy injoignable"_s);
        QVERIFY(!channelLog.contains(proxyPassword.toUtf8()));
    }

    // A PAC file whose server takes the connection and never answers, so that libproxy's own
    // fetch of it hangs: sign-in fails at its limit naming the proxy configuration while the
    // window's loop keeps running; a lookup of another address, and the channel's opening, each
    // end at their own limit instead of waiting behind the hung lookup.
    void hangingPac() {
        auto silent = std::make_unique<QTcpServer>();
        QVERIFY(silent->listen(QHostAddress::LocalHost));
        const ProxyEnvironment env(
            {{"http_proxy", u"pac+http://127.0.0.1:%1/proxy.pac"_s.arg(silent->serverPort())}});
        const QString base = u"http://service.velmorand.test:8877"_s;
        int ticks = 0;
        QTimer tick;
        connect(&tick, &QTimer::timeout, this, [&ticks] { ++ticks; });
        tick.start(50);
        QElapsedTimer clock;
        clock.start();
        const auto session = auth::Login(base, u"demo"_s, u"pw"_s, {1500ms, core::uiWaitFlags});
        const qint64 took = clock.elapsed();
        QVERIFY(!session);
        QCOMPARE(session.error().message(),
                 u"POST « %1/api/login » : %2"_s.arg(base, net::proxy::lookupTimedOut()));
        QVERIFY2(took >= 1400 && took < 4000, QByteArray::number(took));
        QVERIFY2(ticks >= 10, QByteArray::number(ticks));  // the loop ran all along

        clock.restart();
        const auto other = net::proxy::forUrl(QUrl(u"http://other.velmorand.test/"_s),
                                              net::proxy::Clock::now() + 300ms);
        QCOMPARE(other.unusable, net::proxy::lookupTimedOut());
        QVERIFY2(clock.elapsed() < 2000, QByteArray::number(clock.elapsed()));

        net::DialOptions options;
        options.limit = 1s;
        const std::atomic<bool> cancelled = false;
        clock.restart();
        const auto dialed =
            net::dial(QUrl(u"ws://service.velmorand.test:8877/ws"_s), options, cancelled);
        QVERIFY(!dialed);
        QCOMPARE(dialed.error().reason, net::proxy::lookupTimedOut());
        QVERIFY2(clock.elapsed() < 3000, QByteArray::number(clock.elapsed()));

        // Once the PAC's server goes, the hung lookup ends and nothing is left running.
        silent.reset();
        QTRY_COMPARE_WITH_TIMEOUT(core::runningWorkers(), 0, 10000);
    }
};

QTEST_MAIN(TestProxy)
#include "tst_proxy.moc"
