#include "core/loopthread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QThread>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace velmorand::core {

struct LoopThread::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;  // the loop can take objects, or the thread never ran
    bool quitAsked = false;
    bool ended = false;
    QThread* thread = nullptr;   // while the loop runs
    QEventLoop* loop = nullptr;  // the same
    std::vector<QObject*> held;  // the objects to delete with the loop

    // From any thread, before, during or after the loop.
    void quit() {
        const std::lock_guard lock(mutex);
        quitAsked = true;
        if (loop) {
            // Queued behind what is already posted, so that a request made before the end is
            // carried out.
            QMetaObject::invokeMethod(loop, &QEventLoop::quit, Qt::QueuedConnection);
        }
    }

    void run() {
        QEventLoop eventLoop;
        {
            const std::lock_guard lock(mutex);
            thread = QThread::currentThread();
            loop = &eventLoop;
            ready = true;
            if (quitAsked) {
                QMetaObject::invokeMethod(loop, &QEventLoop::quit, Qt::QueuedConnection);
            }
        }
        changed.notify_all();
        eventLoop.exec();
        std::vector<QObject*> objects;
        {
            const std::lock_guard lock(mutex);
            loop = nullptr;
            objects.swap(held);
        }
        for (QObject* object : objects) {
            delete object;
        }
        // What was handed to deleteLater on this thread goes too.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        {
            const std::lock_guard lock(mutex);
            thread = nullptr;
            ended = true;
        }
        changed.notify_all();
    }
};

LoopThread::LoopThread(const char* name, WorkerEnd end) : state_(std::make_shared<State>()) {
    const bool started = startWorker(
        {name, [state = state_] { state->run(); }, [state = state_] { state->quit(); }, end});
    std::unique_lock lock(state_->mutex);
    if (!started) {
        state_->ready = state_->ended = true;
        return;
    }
    state_->changed.wait(lock, [this] { return state_->ready; });
}

LoopThread::~LoopThread() {
    if (!left_) {
        end();
    }
}

bool LoopThread::running() const {
    const std::lock_guard lock(state_->mutex);
    return state_->loop != nullptr;
}

QThread* LoopThread::thread() const {
    const std::lock_guard lock(state_->mutex);
    return state_->thread;
}

void LoopThread::adopt(QObject* object) {
    std::unique_lock lock(state_->mutex);
    if (!state_->loop) {
        lock.unlock();
        delete object;
        return;
    }
    object->moveToThread(state_->thread);
    state_->held.push_back(object);
}

bool LoopThread::end(std::chrono::milliseconds bound) {
    state_->quit();
    std::unique_lock lock(state_->mutex);
    if (state_->thread == QThread::currentThread()) {
        return false;  // from the loop itself, which ends once this call returns to it
    }
    const auto ended = [this] { return state_->ended; };
    if (bound == std::chrono::milliseconds::max()) {
        state_->changed.wait(lock, ended);
        return true;
    }
    return state_->changed.wait_for(lock, bound, ended);
}

bool LoopThread::post(std::function<void()> fn) {
    const std::lock_guard lock(state_->mutex);
    if (!state_->loop || state_->quitAsked) {
        return false;
    }
    QMetaObject::invokeMethod(state_->loop, std::move(fn), Qt::QueuedConnection);
    return true;
}

void LoopThread::leave() {
    left_ = true;
    state_->quit();
}

}  // namespace velmorand::core
