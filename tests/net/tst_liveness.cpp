// The channel's watch over an open connection, on a test clock: every wait below is test time,
// moved by the test, so the real figures (20 s, 20 s, 5 s) are checked as they are.
#include "net/module/liveness.h"

#include <QtTest>

#include "testclock.h"

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace velmorand;

class TestLiveness final : public QObject {
    Q_OBJECT

    // A watch with the program's own figures on the test clock, counting its pings and noting
    // why it gave up.
    struct Watch {
        testsupport::TestClock clock;
        int pings = 0;
        QStringList deaths;
        net::Liveness liveness{
            [this] { ++pings; }, net::Timings{},
            [this](const core::Error& reason) { deaths.append(reason.message()); }, nullptr};

        // Moves test time on and runs what fell due.
        void advance(std::chrono::steady_clock::duration by) {
            clock.advance(by);
            QCoreApplication::processEvents();
        }
    };

private Q_SLOTS:
    // Quiet for the quiet time: one ping; unanswered for the answer limit: given up, once.
    void quietConnectionIsPingedThenGivenUp() {
        Watch watch;
        watch.advance(19s);
        QCOMPARE(watch.pings, 0);
        watch.advance(1s);
        QCOMPARE(watch.pings, 1);
        watch.advance(19s);
        QVERIFY(watch.deaths.isEmpty());
        watch.advance(1s);
        QCOMPARE(watch.deaths,
                 QStringList{u"le serveur ne répond plus (aucune réponse depuis 40 s)"_s});
        watch.advance(60s);
        QCOMPARE(watch.pings, 1);
        QCOMPARE(watch.deaths.size(), 1);
    }

    // Bytes heard put the ping off by as long; an answered ping keeps the connection.
    void heardBytesKeepItAlive() {
        Watch watch;
        watch.advance(10s);
        watch.liveness.heard();
        watch.advance(10s);
        QCOMPARE(watch.pings, 0);
        watch.advance(10s);
        QCOMPARE(watch.pings, 1);
        watch.liveness.heard();  // the answer
        watch.advance(60s);
        QVERIFY(watch.deaths.isEmpty());
        QVERIFY(watch.pings >= 2);  // quiet again: pinged again
    }

    // A check (waking from sleep) pings at once and gives up after the short limit, naming it.
    void checkGivesUpSooner() {
        Watch watch;
        watch.advance(1s);
        watch.liveness.checkNow(u"après la mise en veille"_s);
        QCOMPARE(watch.pings, 1);
        watch.advance(4900ms);
        QVERIFY(watch.deaths.isEmpty());
        watch.advance(100ms);
        QCOMPARE(watch.deaths, QStringList{u"le serveur ne répond plus après la mise en veille "
                                           u"(aucune réponse au ping en 5 s)"_s});
    }
};

QTEST_GUILESS_MAIN(TestLiveness)
#include "tst_liveness.moc"
