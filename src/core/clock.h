#pragma once

#include <QObject>

#include <chrono>
#include <functional>

class QTimer;

namespace velmorand::core {

class ClockTimer;

// The time the program reads: steady time for pauses and deadlines, wall time for dates. The
// process's clock is the system's; a test may install one whose time it moves itself, which
// then also fires the timers made with ClockTimer.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
    virtual std::chrono::system_clock::time_point wallNow() const = 0;

    // Has `timer` fire (ClockTimer::fire with `generation`, on the timer's thread) once steady
    // time reaches `deadline`; the system's clock leaves that to the timer's own QTimer.
    virtual void arm(ClockTimer* timer, std::chrono::steady_clock::time_point deadline,
                     quint64 generation) = 0;
    virtual void disarm(ClockTimer* timer) = 0;
};

// The process's clock.
Clock& clock();
// Makes `clock` the process's clock (null: the system's again); before anything reads it.
void useClock(Clock* clock);

// A single-shot timer on the process's clock, used from the thread it lives on.
class ClockTimer : public QObject {
    Q_OBJECT
public:
    explicit ClockTimer(QObject* parent = nullptr);
    ~ClockTimer() override;

    // Fires timeout() once `in` has passed, unless started again or stopped first.
    void start(std::chrono::steady_clock::duration in);
    void stop();

    // The clock's call: fires, unless the timer was started again or stopped since.
    void fire(quint64 generation);

Q_SIGNALS:
    void timeout();

private:
    friend class SystemClock;

    QTimer* timer_;
    quint64 generation_ = 0;
    bool armed_ = false;
};

// Calls `task` on the thread of `context` once `in` has passed on the process's clock, unless
// `context` is gone by then.
void callAfter(std::chrono::milliseconds in, QObject* context, std::function<void()> task);

}  // namespace velmorand::core
