// The bounded hand-over to the UI thread: a producer that outruns the UI thread waits instead of
// growing its queue, every change still runs, in order, and closing lets a waiting producer go.
#include "core/handover.h"

#include <QThread>
#include <QtTest>

#include <atomic>

using namespace velmorand::core;

class TestHandOver final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void producerWaitsAndOrderHolds() {
        constexpr int limit = 8;
        constexpr int total = 1000;
        HandOverLimit handOvers(limit);
        QObject context;
        QList<int> ran;
        int mostPending = 0;
        std::atomic<int> handed{0};
        QThread* producer = QThread::create([&] {
            for (int i = 0; i < total; ++i) {
                handOvers.runOnUiThread(&context, [&ran, &mostPending, &handOvers, i] {
                    ran.append(i);
                    mostPending = std::max(mostPending, handOvers.pending());
                });
                ++handed;
            }
        });
        producer->start();
        // This thread runs no event yet, so the producer must stop at the limit.
        QDeadlineTimer deadline(10000);
        while (handed < limit && !deadline.hasExpired()) {
            QThread::msleep(1);
        }
        QCOMPARE(handed.load(), limit);
        QVERIFY(!producer->wait(50));
        QCOMPARE(handed.load(), limit);
        QCOMPARE(handOvers.pending(), limit);

        QTRY_COMPARE_WITH_TIMEOUT(ran.size(), total, 20000);
        QVERIFY(producer->wait(10000));
        QVERIFY(mostPending <= limit);
        for (int i = 0; i < total; ++i) {
            QCOMPARE(ran[i], i);
        }
        QCOMPARE(handOvers.pending(), 0);
        delete producer;
    }

    // Changes dropped with their context count as done; closing frees a waiting producer.
    void droppedAndClosed() {
        HandOverLimit handOvers(2);
        auto* context = new QObject;
        handOvers.runOnUiThread(context, [] {});
        handOvers.runOnUiThread(context, [] {});
        QCOMPARE(handOvers.pending(), 2);
        delete context;
        QCOMPARE(handOvers.pending(), 0);

        QObject kept;
        handOvers.runOnUiThread(&kept, [] {});
        handOvers.runOnUiThread(&kept, [] {});
        std::atomic<bool> through{false};
        QThread* producer = QThread::create([&] {
            handOvers.runOnUiThread(&kept, [] {});
            through = true;
        });
        producer->start();
        QVERIFY(!producer->wait(50));
        QVERIFY(!through);
        handOvers.close();  // without running anything on this thread
        QVERIFY(producer->wait(10000));
        QVERIFY(through);
        delete producer;
    }
};

QTEST_GUILESS_MAIN(TestHandOver)
#include "tst_handover.moc"
