/*
 * Keeps one process-wide clock and runs single-shot timers on it. ClockTimer::start hands its
 * deadline and a fresh generation to the clock in use, and fire lets through only a call that
 * carries the current one. On the system's clock a QTimer does the waiting, while a clock put in
 * its place calls fire itself.
 */
#include "core/clock.h"

#include <QTimer>

#include <atomic>

namespace velmorand::core {

class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point steadyNow() const override {
        return std::chrono::steady_clock::now();
    }
    std::chrono::system_clock::time_point wallNow() const override {
        return std::chrono::system_clock::now();
    }
    // Rounds up, since a QTimer counts whole milliseconds and rounding down would end before the
    // deadline: 1.2 ms left becomes 2. A deadline already past gives 0.
    void arm(ClockTimer* timer, std::chrono::steady_clock::time_point deadline, quint64) override {
        timer->timer_->start(std::chrono::ceil<std::chrono::milliseconds>(
            std::max(deadline - steadyNow(), std::chrono::steady_clock::duration::zero())));
    }
    void disarm(ClockTimer* timer) override { timer->timer_->stop(); }
};

namespace {

SystemClock systemClock;
std::atomic<Clock*> installed = nullptr;

}  // namespace

Clock& clock() {
    Clock* own = installed.load();
    return own ? *own : systemClock;
}

void useClock(Clock* clock) {
    installed = clock;
}

ClockTimer::ClockTimer(QObject* parent) : QObject(parent), timer_(new QTimer(this)) {
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    connect(timer_, &QTimer::timeout, this, [this] { fire(generation_); });
}

ClockTimer::~ClockTimer() {
    stop();
}

void ClockTimer::start(std::chrono::steady_clock::duration in) {
    Clock& now = clock();
    ++generation_;
    armed_ = true;
    now.arm(this, now.steadyNow() + in, generation_);
}

void ClockTimer::stop() {
    if (std::exchange(armed_, false)) {
        ++generation_;
        clock().disarm(this);
    }
}

void ClockTimer::fire(quint64 generation) {
    if (!armed_ || generation != generation_) {
        return;
    }
    // Cleared before the signal, so that a slot may call start again and leave the timer armed.
    armed_ = false;
    Q_EMIT timeout();
}

void callAfter(std::chrono::milliseconds in, QObject* context, std::function<void()> task) {
    // The context owns the timer, so destroying it drops the task too.
    auto* timer = new ClockTimer(context);
    QObject::connect(timer, &ClockTimer::timeout, context, [timer, task = std::move(task)] {
        timer->deleteLater();
        task();
    });
    timer->start(in);
}

}  // namespace velmorand::core
