// The client program's network half as a module: nothing of it is loaded before the channel is
// needed, HTTP and the channel then work through it, and a module that is missing or belongs to
// another build is told as an error.

#include "config/settings.h"
#include "devserver/channel.h"
#include "devserver/server.h"
#include "net/loader.h"
#include "net/net.h"
#include "ws/client.h"

#include <QProcess>
#include <QtTest>

#include <dlfcn.h>

#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

bool mappedHere(const QString& file) {
    return testsupport::readFile(u"/proc/self/maps"_s).contains(QFile::encodeName(file));
}

}  // namespace

class TestNetModule final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { netmodule::useModuleFile(QString::fromUtf8(NET_MODULE)); }

    // The point of the module: the program starts without libcurl, wslay and what they bring; the
    // module has them. Neither side has Qt's network libraries.
    void programLinksNoNetworkLibrary() {
        const auto needed = [](const char* file) {
            QProcess readelf;
            readelf.start(u"readelf"_s, {u"--dynamic"_s, QString::fromUtf8(file)});
            readelf.waitForFinished(30000);
            return readelf.readAllStandardOutput();
        };
        const QByteArray program = needed(CLIENT_PROGRAM);
        QVERIFY2(program.contains("(NEEDED)"), program.constData());
        for (const char* library : {"libQt6Network", "libQt6WebSockets", "libcurl"}) {
            QVERIFY2(!program.contains(library), program.constData());
        }
        const QByteArray module = needed(NET_MODULE);
        for (const char* library : {"libcurl", "libwslay"}) {
            QVERIFY2(module.contains(library), module.constData());
        }
        for (const char* library : {"libQt6Network", "libQt6WebSockets"}) {
            QVERIFY2(!module.contains(library), module.constData());
        }
    }

    // A held dial keeps the module closed; the release opens it, and the channel then connects
    // and delivers the server's messages through it.
    void channelOpensTheModuleAtRelease() {
        devserver::Server server;
        devserver::Channel* channel = devserver::installChannel(server);
        channel->setLogging(false);
        QVERIFY(server.listenLocal() != 0);

        QStringList states;
        QStringList types;
        auto client = ws::Client::New(
            server.wsUrl(),
            [this, &types](const models::WSIn& message) {
                QMetaObject::invokeMethod(
                    this, [&types, type = message.Type] { types.append(type); },
                    Qt::QueuedConnection);
            },
            [this, &states](bool connected, const QString& text) {
                QMetaObject::invokeMethod(
                    this,
                    [&states, state = QString((connected ? u"yes "_s : u"no "_s) + text)] {
                        states.append(state);
                    },
                    Qt::QueuedConnection);
            });
        client->HoldFirstDial();
        client->Connect();
        QCoreApplication::processEvents();
        QVERIFY(!mappedHere(QString::fromUtf8(NET_MODULE)));
        QCOMPARE(channel->openCount(), 0);

        client->ReleaseFirstDial();
        QVERIFY(mappedHere(QString::fromUtf8(NET_MODULE)));
        QTRY_COMPARE(states.value(0), u"yes Connecté"_s);
        QTRY_COMPARE(channel->openCount(), 1);
        QCOMPARE(channel->broadcast(R"({"type":"auth_error","reason":"essai"})"), 1);
        QTRY_VERIFY(types.contains(u"auth_error"_s));

        client.reset();  // stops the module's connection thread
        QTRY_COMPARE(channel->openCount(), 0);
    }

    void httpThroughTheModule() {
        devserver::Server server;
        server.routeReply("GET", u"/ping"_s, devserver::jsonReply(200, R"({"ok":true})"));
        QVERIFY(server.listenLocal() != 0);

        net::Request request;
        request.url = server.baseUrl() + u"/ping"_s;
        const auto reply = net::send(request);
        QVERIFY2(reply, testsupport::errorText(reply).constData());
        QCOMPARE(reply->status, 200);
        QCOMPARE(reply->body, QByteArray(R"({"ok":true})"));
    }

    // A module of another revision of the table, or of another build of the program (even of
    // the same version), hands nothing over.
    void otherBuildsRefused_data() {
        QTest::addColumn<int>("revision");
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<bool>("accepted");
        const QByteArray ours = netmodule::buildId;
        QTest::newRow("this build") << netmodule::apiRevision << ours << true;
        QTest::newRow("other revision") << netmodule::apiRevision + 1 << ours << false;
        QTest::newRow("other build") << netmodule::apiRevision << ours + "0" << false;
        QTest::newRow("the version alone")
            << netmodule::apiRevision << QByteArray(config::generated::projectVersion) << false;
    }
    void otherBuildsRefused() {
        QFETCH(int, revision);
        QFETCH(QByteArray, version);
        QFETCH(bool, accepted);
        void* handle = ::dlopen(NET_MODULE, RTLD_NOW | RTLD_LOCAL);
        QVERIFY2(handle, ::dlerror());
        const auto closeModule = qScopeGuard([handle] { ::dlclose(handle); });
        const auto entry =
            reinterpret_cast<netmodule::EntryPoint>(::dlsym(handle, netmodule::entryPointName));
        QVERIFY(entry);
        QCOMPARE(entry(revision, version.constData(), &debug::WriteToStandardStream,
                       &core::startWorker) != nullptr,
                 accepted);
    }

    // Without its module the program still runs: requests fail with the reason, the channel
    // reports it once as its state and refuses messages.
    void missingModuleIsAnError() {
        QProcess probe;
        probe.start(QString::fromUtf8(NETMODULE_PROBE),
                    {u"/nonexistent/velmorand-net.so"_s, testsupport::unreachableBaseUrl(),
                     u"ws://127.0.0.1:9/ws"_s});
        QVERIFY(probe.waitForFinished(30000));
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 0);
        const QStringList lines =
            QString::fromUtf8(probe.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 4);
        QVERIFY2(lines[0].startsWith(u"http: module réseau inutilisable : /nonexistent/"_s),
                 qPrintable(lines[0]));
        // Reported off the calling (UI) thread, as the module's channel reports.
        QVERIFY2(
            lines[1].startsWith(u"channel: no Connexion impossible — module réseau inutilisable"_s),
            qPrintable(lines[1]));
        QCOMPARE(lines[2], u"send: refused"_s);
    }

    // With the real module at work (a request answered, the channel open), a client process has
    // loaded neither Qt Network nor Qt WebSockets, even indirectly.
    void noQtNetworkLoadedInUse() {
        devserver::Server server;
        server.routeReply("GET", u"/ping"_s, devserver::jsonReply(200, R"({"ok":true})"));
        devserver::installChannel(server)->setLogging(false);
        QVERIFY(server.listenLocal() != 0);
        QProcess probe;
        probe.start(QString::fromUtf8(NETMODULE_PROBE),
                    {QString::fromUtf8(NET_MODULE), server.baseUrl() + u"/ping"_s, server.wsUrl()});
        QTRY_VERIFY_WITH_TIMEOUT(probe.state() == QProcess::NotRunning, 30000);
        const QStringList lines =
            QString::fromUtf8(probe.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines, (QStringList{u"http: HTTP 200"_s, u"channel: yes Connecté"_s,
                                     u"send: queued"_s, u"loaded: none"_s}));
    }
};

QTEST_GUILESS_MAIN(TestNetModule)
#include "tst_netmodule.moc"
