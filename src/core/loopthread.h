#pragma once

#include "core/workers.h"

#include <chrono>
#include <functional>
#include <memory>

class QObject;
class QThread;

namespace velmorand::core {

// A thread that runs an event loop for the objects it is given, started and counted as a worker,
// so that the end of the process ends its loop as it stops every other worker. The objects live
// on it and are deleted there once the loop ends, whoever ends it.
class LoopThread {
public:
    // Starts the thread and returns once its loop can take objects. running() is false when no
    // thread could be started (the process is ending).
    explicit LoopThread(const char* name, WorkerEnd end = WorkerEnd::Awaited);
    // Ends the loop and waits for it, unless it has been left with leave().
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    bool running() const;
    // Moves `object`, which has no parent, to the thread; deleted there once the loop ends. Not
    // started, the thread has no loop, and the object is deleted at once.
    void adopt(QObject* object);
    // Runs `fn` on the thread, after what is already queued there. Dropped, returning false, once
    // the loop has ended or been asked to: nothing it held is there any more.
    bool post(std::function<void()> fn);
    // The thread, for connections and invokeMethod on what it holds; null when not started.
    QThread* thread() const;

    // Asks the loop to end after what is already queued for it and waits at most `bound`.
    // True once it has ended and what it held is deleted; false at once on the loop's own thread.
    bool end(std::chrono::milliseconds bound = std::chrono::milliseconds::max());
    // Asks the loop to end and does not wait: a thread held up in a call that has no bound is left
    // to end by itself, or with the process.
    void leave();

private:
    struct State;
    std::shared_ptr<State> state_;
    bool left_ = false;
};

}  // namespace velmorand::core
