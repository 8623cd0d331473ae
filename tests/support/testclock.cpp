/*
 * Holds a steady and a wall time that stand still until advance() moves both, and a table of armed
 * timers judged by the steady one alone. One mutex guards the times and the table, so timers can
 * arm and disarm on their own threads while a test moves the time.
 */
#include "testclock.h"

#include <algorithm>

namespace velmorand::testsupport {

TestClock::TestClock()
    : steady_(std::chrono::steady_clock::now()), wall_(std::chrono::system_clock::now()) {
    core::useClock(this);
}

TestClock::~TestClock() {
    core::useClock(nullptr);
}

std::chrono::steady_clock::time_point TestClock::steadyNow() const {
    const QMutexLocker lock(&mutex_);
    return steady_;
}

std::chrono::system_clock::time_point TestClock::wallNow() const {
    const QMutexLocker lock(&mutex_);
    return wall_;
}

void TestClock::arm(core::ClockTimer* timer, std::chrono::steady_clock::time_point deadline,
                    quint64 generation) {
    const QMutexLocker lock(&mutex_);
    // insert() replaces an earlier entry of the same timer, so a timer armed again has only its
    // newest deadline and generation.
    armed_.insert(timer, {deadline, generation});
}

void TestClock::disarm(core::ClockTimer* timer) {
    const QMutexLocker lock(&mutex_);
    armed_.remove(timer);
}

void TestClock::advance(std::chrono::steady_clock::duration by) {
    const QMutexLocker lock(&mutex_);
    steady_ += by;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    // Under the lock: a timer being destroyed waits in disarm, so the call is queued on a live
    // object (and dropped with it).
    for (auto it = armed_.begin(); it != armed_.end();) {
        if (it->deadline > steady_) {
            ++it;
            continue;
        }
        core::ClockTimer* timer = it.key();
        const quint64 generation = it->generation;
        QMetaObject::invokeMethod(
            timer, [timer, generation] { timer->fire(generation); }, Qt::QueuedConnection);
        // The entry goes as soon as its call is queued, so a later advance() cannot queue the same
        // arming twice.
        it = armed_.erase(it);
    }
}

std::optional<std::chrono::steady_clock::duration> TestClock::nextDueWithin(
    std::chrono::steady_clock::duration bound) const {
    const QList<std::chrono::steady_clock::duration> due = dueWithin(bound);
    return due.isEmpty() ? std::nullopt : std::optional(due.first());
}

QList<std::chrono::steady_clock::duration> TestClock::dueWithin(
    std::chrono::steady_clock::duration bound) const {
    const QMutexLocker lock(&mutex_);
    QList<std::chrono::steady_clock::duration> due;
    for (const Armed& armed : armed_) {
        // A deadline armed at or before the present gives zero or less and is listed too: arming
        // fires nothing, only advance() does.
        if (const auto in = armed.deadline - steady_; in <= bound) {
            due.append(in);
        }
    }
    std::ranges::sort(due);
    return due;
}

}  // namespace velmorand::testsupport
