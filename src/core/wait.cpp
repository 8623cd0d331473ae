/*
 * Runs a local event loop that a handler or a single-shot timer ends.
 */
#include "core/wait.h"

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
    // finish() may come before exec(), and exit() on a loop not yet running has no effect, so the
    // flag must be checked.
    if (finished_) {
        return true;
    }
    timer_.start();
    loop_.exec(flags_);
    timer_.stop();
    return finished_;
}

}  // namespace velmorand::core
