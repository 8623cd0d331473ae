// The process's count of background threads: each runs under its name, is counted until what it
// captured is gone, and is asked to stop when the process ends; one that does not stop holds the
// end for the bound only, and one that cannot be stopped is not waited for at all.
#include "core/loopthread.h"
#include "core/workers.h"

#include <QElapsedTimer>
#include <QtTest>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace velmorand::core;
using namespace std::chrono_literals;

namespace {

// A flag a worker waits on, shared with whoever raises it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;

    void raise() {
        {
            const std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return open; });
    }
};

// Notes whether it was destroyed, as a worker's capture.
struct Witness {
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    ~Witness() { *gone = true; }
};

// The name of the thread it runs on.
QByteArray threadName() {
    char buffer[16] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    return buffer;
}

// Notes the thread it is deleted on.
class Held final : public QObject {
public:
    explicit Held(std::shared_ptr<QByteArray> deletedOn) : deletedOn_(std::move(deletedOn)) {}
    ~Held() override { *deletedOn_ = threadName(); }

private:
    std::shared_ptr<QByteArray> deletedOn_;
};

}  // namespace

class TestWorkers final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The thread carries its name, and counts as running until its captures are destroyed.
    void namedAndCountedToTheEnd() {
        auto name = std::make_shared<QByteArray>();
        auto gone = std::make_shared<std::atomic<bool>>(false);
        auto goneAtEnd = std::make_shared<std::atomic<int>>(-1);
        auto witness = std::make_shared<Witness>();
        witness->gone = gone;
        QVERIFY(
            startWorker({"velmorand-test",
                         [name, witness = std::move(witness)]() mutable { *name = threadName(); },
                         {}}));
        QTRY_COMPARE(runningWorkers(), 0);
        QVERIFY(gone->load());
        QCOMPARE(*name, QByteArray("velmorand-test"));
    }

    // A joinable worker's owner waits for it as for a joined thread: join() returns once the
    // work has returned, and again at once.
    void joinWaitsForTheWork() {
        auto release = std::make_shared<Gate>();
        auto ran = std::make_shared<std::atomic<bool>>(false);
        JoinableWorker worker({"velmorand-join",
                               [release, ran] {
                                   release->wait();
                                   *ran = true;
                               },
                               {}});
        QVERIFY(worker.started());
        QVERIFY(!ran->load());
        release->raise();
        worker.join();
        QVERIFY(ran->load());
        worker.join();
        QTRY_COMPARE(runningWorkers(), 0);
    }

    // A loop thread is a counted worker: what it is given lives and runs there, and is deleted
    // there when the loop ends; afterwards nothing more is handed to it.
    void loopThreadHoldsItsObjectsToTheEnd() {
        auto deletedOn = std::make_shared<QByteArray>();
        auto ranOn = std::make_shared<QByteArray>();
        {
            LoopThread thread("velmorand-loop");
            QVERIFY(thread.running());
            QCOMPARE(runningWorkers(), 1);
            auto* held = new Held(deletedOn);
            thread.adopt(held);
            QCOMPARE(held->thread(), thread.thread());
            QVERIFY(thread.post([ranOn] { *ranOn = threadName(); }));
            QVERIFY(thread.end(5s));
            QCOMPARE(*ranOn, QByteArray("velmorand-loop"));
            QCOMPARE(*deletedOn, QByteArray("velmorand-loop"));
            QVERIFY(!thread.running());
            QVERIFY(!thread.post([ranOn] { *ranOn = "after the end"; }));
            thread.adopt(new Held(deletedOn = std::make_shared<QByteArray>()));
            QCOMPARE(*deletedOn, threadName());
        }
        QCOMPARE(*ranOn, QByteArray("velmorand-loop"));
        QTRY_COMPARE(runningWorkers(), 0);
    }

    // Asked to end from its own thread, a loop does not wait for itself: it ends once that call
    // has returned to it.
    void loopThreadEndedFromItself() {
        LoopThread thread("velmorand-self");
        auto fromItself = std::make_shared<std::atomic<int>>(-1);
        QVERIFY(thread.post([&thread, fromItself] { *fromItself = thread.end(5s) ? 1 : 0; }));
        QVERIFY(thread.end(5s));
        QCOMPARE(fromItself->load(), 0);
    }

    // A loop held up in a call of its own is left once the owner's bound has passed: its owner
    // goes on, and the thread ends by itself later.
    void loopThreadHeldUpIsLeft() {
        auto release = std::make_shared<Gate>();
        {
            LoopThread thread("velmorand-held");
            QVERIFY(thread.post([release] { release->wait(); }));
            QVERIFY(!thread.end(50ms));
            thread.leave();
        }
        QCOMPARE(runningWorkers(), 1);
        release->raise();
        QTRY_COMPARE(runningWorkers(), 0);
    }

    // Ending the process asks every worker to stop and waits for the awaited ones: one that
    // stops ends the wait's share of it, one that does not holds it for the bound and is counted,
    // and an abandoned one is neither waited for nor counted. Afterwards nothing starts.
    void endAsksStopsAndBoundsTheWait() {
        auto stoppable = std::make_shared<Gate>();
        auto stubborn = std::make_shared<Gate>();
        auto hung = std::make_shared<Gate>();
        QVERIFY(startWorker({"velmorand-t1", [stoppable] { stoppable->wait(); },
                             [stoppable] { stoppable->raise(); }}));
        QVERIFY(startWorker({"velmorand-t2", [stubborn] { stubborn->wait(); }, {}}));
        QVERIFY(startWorker({"velmorand-t3", [hung] { hung->wait(); }, {}, WorkerEnd::Abandoned}));
        auto deletedOn = std::make_shared<QByteArray>();
        LoopThread loop("velmorand-t6");
        loop.adopt(new Held(deletedOn));
        QCOMPARE(runningWorkers(), 4);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(endWorkers(400ms), 1);
        QVERIFY(clock.elapsed() >= 350);
        QCOMPARE(runningWorkers(), 2);
        QVERIFY(!loop.running());
        QCOMPARE(*deletedOn, QByteArray("velmorand-t6"));
        QVERIFY(!LoopThread("velmorand-t7").running());

        QVERIFY(!startWorker({"velmorand-t4", [] {}, {}}));
        QVERIFY(!JoinableWorker({"velmorand-t5", [] {}, {}}).started());
        stubborn->raise();
        hung->raise();
        QTRY_COMPARE(runningWorkers(), 0);
    }

    // Essential work (a package transaction) holds the end for as long as it runs; once the end
    // has begun, new essential work is refused.
    void essentialWorkFinishesBeforeTheEnd() {
        auto release = std::make_shared<Gate>();
        auto finished = std::make_shared<std::atomic<bool>>(false);
        EssentialWork held = beginEssentialWork();
        QVERIFY(held);
        std::thread transaction([held = std::move(held), release, finished]() mutable {
            release->wait();
            *finished = true;
            held.reset();
        });
        auto finishedAtEnd = std::make_shared<std::atomic<bool>>(false);
        std::thread ending([finishedAtEnd, finished] {
            endEssentialWork();
            *finishedAtEnd = finished->load();
        });
        // Once the end has begun (new work is refused), the transaction is let go: an end that
        // did not wait for it has returned before it finished.
        QTRY_VERIFY(!beginEssentialWork());
        release->raise();
        ending.join();
        QVERIFY(finishedAtEnd->load());
        transaction.join();
        QVERIFY(!beginEssentialWork());
    }
};

QTEST_GUILESS_MAIN(TestWorkers)
#include "tst_workers.moc"
