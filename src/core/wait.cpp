#include "core/wait.h"

#include "core/workers.h"

#include <QPointer>

#include <memory>
#include <mutex>

namespace velmorand::core {

BoundedWait::BoundedWait(std::chrono::milliseconds deadline, QEventLoop::ProcessEventsFlags flags)
    : flags_(flags) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);  // a coarse timer may end the wait up to 5 % early
    timer_.setInterval(deadline);
    QObject::connect(&timer_, &QTimer::timeout, &loop_, [this] {
        timedOut_ = true;
        loop_.exit(1);
    });
}

void BoundedWait::finish() {
    finished_ = true;
    loop_.exit(0);
}

bool BoundedWait::exec() {
    if (finished_) {
        return true;
    }
    timer_.start();
    loop_.exec(flags_);
    timer_.stop();
    return finished_;
}

bool runInBackgroundAndWait(std::function<void()> work, std::chrono::milliseconds deadline,
                            QEventLoop::ProcessEventsFlags flags) {
    BoundedWait wait(deadline, flags);
    // The hand-back goes to `context` while we wait; once we stop, the work ends alone.
    const auto context = std::make_unique<QObject>();
    auto receiver = std::make_shared<QPointer<QObject>>(context.get());
    auto receiverLock = std::make_shared<std::mutex>();
    auto run = [work = std::move(work), receiver, receiverLock, &wait] {
        work();
        const std::lock_guard lock(*receiverLock);
        if (*receiver) {
            QMetaObject::invokeMethod(
                receiver->data(), [&wait] { wait.finish(); }, Qt::QueuedConnection);
        }
    };
    if (!startWorker({"velmorand-wait", std::move(run), {}})) {
        return false;
    }
    const bool inTime = wait.exec();
    const std::lock_guard lock(*receiverLock);
    receiver->clear();
    return inTime;
}

}  // namespace velmorand::core
