// The channel on a network whose IPv6 is broken: the service's name gives two IPv6 addresses
// that swallow every packet, then a working IPv4 one. Sign-in works there at once; so must the
// channel, not after each IPv6 address has had its own long time limit.
#include "devserver/channel.h"
#include "devserver/server.h"
#include "ws/client.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace velmorand;

class TestBrokenIpv6 final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void channelConnectsOverIpv4() {
        const QString host = qEnvironmentVariable("VELMORAND_TEST_BROKEN_IPV6");
        if (host.isEmpty()) {
            QSKIP("needs a private network namespace (root, broken_ipv6.sh)");
        }
        devserver::Server server;
        devserver::Channel* channel = devserver::installChannel(server);
        channel->setLogging(false);
        QStringList received;
        connect(channel, &devserver::Channel::received, this,
                [&](int, const QString& text) { received.append(text); });
        const quint16 port = server.listenLocal();
        QVERIFY(port != 0);

        QStringList states;
        auto client = ws::Client::New(
            u"ws://%1:%2/ws"_s.arg(host).arg(port), [](const models::WSIn&) {},
            [this, &states](bool, const QString& text) {
                QMetaObject::invokeMethod(
                    this, [&states, text] { states.append(text); }, Qt::QueuedConnection);
            });
        QElapsedTimer clock;
        clock.start();
        client->Connect();
        QTRY_COMPARE_WITH_TIMEOUT(received, QStringList{uR"({"type":"hello"})"_s}, 10000);
        QCOMPARE(states, QStringList{u"Connecté"_s});
        QVERIFY2(clock.elapsed() < 5000, qPrintable(u"%1 ms"_s.arg(clock.elapsed())));
    }
};

QTEST_GUILESS_MAIN(TestBrokenIpv6)
#include "tst_brokenipv6.moc"
