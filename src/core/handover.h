#pragma once

#include "core/uithread.h"

#include <QMutex>
#include <QWaitCondition>

#include <memory>
#include <utility>

namespace velmorand::core {

// Bounds the hand-overs of one background producer that the UI thread has not run yet. When
// `limit` are pending, the producer waits until the UI thread has run half of them: a flood from
// outside then slows the producer (and the peer behind it) instead of growing the UI thread's
// queue without end, and the UI thread gets to timers and painting between batches. Nothing is
// dropped and the order is kept.
class HandOverLimit {
public:
    explicit HandOverLimit(int limit) : state_(std::make_shared<State>(limit)) {}

    // Waits for room and returns the ticket of one hand-over: it counts as pending until the
    // ticket and every copy of it are gone, so the hand-over that carries it (and runs, or is
    // dropped with its context) ends it.
    using Ticket = std::shared_ptr<void>;
    Ticket reserve() {
        state_->waitForRoom();
        return Ticket(nullptr, [state = state_](void*) { state->done(); });
    }

    // Like core::runOnUiThread, after waiting for room. Never call it on the UI thread itself.
    template <class F>
    void runOnUiThread(QObject* context, F&& fn) {
        core::runOnUiThread(context, [ticket = reserve(), fn = std::forward<F>(fn)] { fn(); });
    }

    // Lets every producer through without waiting from now on: the UI side is going away and
    // may itself wait for the producer.
    void close() { state_->close(); }

    int pending() const { return state_->pending(); }

private:
    struct State {
        explicit State(int limit) : limit(limit) {}

        void waitForRoom() {
            QMutexLocker lock(&mutex);
            if (count >= limit) {
                while (!closed && count > limit / 2) {
                    room.wait(&mutex);
                }
            }
            ++count;
        }
        void done() {
            const QMutexLocker lock(&mutex);
            if (--count <= limit / 2) {
                room.wakeAll();
            }
        }
        void close() {
            const QMutexLocker lock(&mutex);
            closed = true;
            room.wakeAll();
        }
        int pending() {
            const QMutexLocker lock(&mutex);
            return count;
        }

        const int limit;
        QMutex mutex;
        QWaitCondition room;
        int count = 0;
        bool closed = false;
    };

    std::shared_ptr<State> state_;
};

}  // namespace velmorand::core
