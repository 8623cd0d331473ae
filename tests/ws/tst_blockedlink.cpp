// The channel and the requests on a link that swallows every new connection (its SYNs dropped
// by the packet filter of a private network namespace), then heals: each dial gives up at its
// own connect limit, the window reads "Connexion impossible", and once the link is back the
// channel is connected within one pause and one dial.
#include "net/module/impl.h"
#include "net/net.h"
#include "ws/client.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include <chrono>

#include "channelrig.h"
#include "support.h"
#include "testclock.h"

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace velmorand;

namespace {

const QString dialFailed = u"no Connexion impossible — retry 3s"_s;
const QString connected = u"yes Connecté"_s;
constexpr auto testConnectLimit = 1500ms;

bool nft(const QByteArray& script) {
    QProcess process;
    process.start(u"nft"_s, {u"-f"_s, u"-"_s});
    process.write(script);
    process.closeWriteChannel();
    return process.waitForFinished(10'000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// New connections to `port` are dropped without a word, as on a cut link.
bool block(quint16 port) {
    return nft(
        "table inet velmorand_block {\n chain input {\n"
        "  type filter hook input priority 0; policy accept;\n"
        "  tcp dport " +
        QByteArray::number(port) + " tcp flags & (syn | ack) == syn drop\n }\n}\n");
}

bool heal() {
    return nft("delete table inet velmorand_block\n");
}

quint64 dialsStarted() {
    return net::channelActivity().dialsStarted;
}

}  // namespace

class TestBlockedLink final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        if (qEnvironmentVariable("VELMORAND_TEST_PRIVATE_NET").isEmpty()) {
            QSKIP("needs a private network namespace with nft (root, private_net.sh)");
        }
    }
    void cleanup() {
        if (!qEnvironmentVariable("VELMORAND_TEST_PRIVATE_NET").isEmpty()) {
            heal();  // gone already when the test healed the link itself
        }
    }

    // Every dial into the cut gives up at its connect limit, far inside the opening's 45 s, and
    // is a failed dial: "Connexion impossible", the spread pause (test time), a fresh dial. The
    // link heals during a pause, or during a dial: connected within that dial (the kernel's
    // retry gets through), or after at most one more pause and one dial.
    void backWithinOnePauseAndOneDial_data() {
        QTest::addColumn<bool>("healDuringDial");
        QTest::newRow("healed during a pause") << false;
        QTest::newRow("healed during a dial") << true;
    }
    void backWithinOnePauseAndOneDial() {
        QFETCH(bool, healDuringDial);
        testsupport::TestClock clock;
        testsupport::ChannelService service;
        QVERIFY(service.listen());
        QVERIFY(block(service.port()));
        ws::Timings timings;
        timings.connectLimit = testConnectLimit;
        testsupport::ChannelEvents events;
        auto client = ws::Client::New(service.url(), events.onMsg(), events.onState(), timings);
        QElapsedTimer real;
        real.start();
        client->Connect();
        QTRY_COMPARE_WITH_TIMEOUT(events.states, QStringList{dialFailed}, 10'000);
        const qint64 gaveUp = real.elapsed();
        QVERIFY2(gaveUp >= 1400 && gaveUp < 6000, qPrintable(u"%1 ms"_s.arg(gaveUp)));

        // The pause of a failed dial, 3 to 6 s of test time, then a fresh dial into the cut.
        QTRY_VERIFY(clock.nextDueWithin(7s));
        auto pause = *clock.nextDueWithin(7s);
        QVERIFY(pause <= 6s);
        const quint64 before = dialsStarted();
        clock.advance(pause);
        if (healDuringDial) {
            QTRY_VERIFY(dialsStarted() > before);
            QVERIFY(heal());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(events.states, (QStringList{dialFailed, dialFailed}), 10'000);
            QVERIFY(heal());
            QTRY_VERIFY(clock.nextDueWithin(7s));
            pause = *clock.nextDueWithin(7s);
            QVERIFY(pause <= 6s);
            clock.advance(pause);
        }
        real.restart();
        // At most: what is left of this dial, one pause, one dial.
        QTRY_VERIFY_WITH_TIMEOUT(events.states.last() == connected || clock.nextDueWithin(7s),
                                 10'000);
        if (events.states.last() != connected) {
            QVERIFY(healDuringDial);
            pause = *clock.nextDueWithin(7s);
            QVERIFY(pause <= 6s);
            clock.advance(pause);
        }
        QTRY_COMPARE_WITH_TIMEOUT(events.states.last(), connected, 10'000);
        const qint64 back = real.elapsed();
        QVERIFY2(back < 2 * testConnectLimit.count() + 500, qPrintable(u"%1 ms"_s.arg(back)));
        QTRY_COMPARE(service.receivedOn(1), QStringList{testsupport::channelHello});
        QCOMPARE(events.states.count(connected), 1);
    }

    // A request into the cut is named after its connect limit, not after its whole bound.
    void requestGivesUpAtConnectLimit() {
        testsupport::ChannelService service;
        QVERIFY(service.listen());
        QVERIFY(block(service.port()));
        net::Request request;
        request.url = u"http://127.0.0.1:%1/api/update"_s.arg(service.port());
        request.timeout = 20s;
        request.connectTimeout = testConnectLimit;
        QElapsedTimer real;
        real.start();
        const auto response = net::send(request);
        const qint64 took = real.elapsed();
        QVERIFY(!response);
        QVERIFY2(response.error().message().contains(u"connexion trop longue (plus de 1.5 s)"_s),
                 qPrintable(response.error().message()));
        QVERIFY2(took >= 1400 && took < 6000, qPrintable(u"%1 ms"_s.arg(took)));
    }
};

QTEST_GUILESS_MAIN(TestBlockedLink)
#include "tst_blockedlink.moc"
