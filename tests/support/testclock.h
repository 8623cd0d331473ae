#pragma once

#include "core/clock.h"

#include <QHash>
#include <QList>
#include <QMutex>

#include <optional>

namespace velmorand::testsupport {

// A clock whose time moves only when the test moves it, made the process's clock for the life
// of the object. Moving it fires, on their own threads, the timers whose deadline it passed.
class TestClock final : public core::Clock {
public:
    TestClock();
    ~TestClock() override;

    std::chrono::steady_clock::time_point steadyNow() const override;
    std::chrono::system_clock::time_point wallNow() const override;
    void arm(core::ClockTimer* timer, std::chrono::steady_clock::time_point deadline,
             quint64 generation) override;
    void disarm(core::ClockTimer* timer) override;

    // Moves both times on by `by` and fires what fell due.
    void advance(std::chrono::steady_clock::duration by);
    // How far ahead the nearest armed timer is due, among those due within `bound`; nothing
    // when none is.
    std::optional<std::chrono::steady_clock::duration> nextDueWithin(
        std::chrono::steady_clock::duration bound) const;

    // How far ahead each armed timer due within `bound` is, nearest first.
    QList<std::chrono::steady_clock::duration> dueWithin(
        std::chrono::steady_clock::duration bound) const;

private:
    struct Armed {
        std::chrono::steady_clock::time_point deadline;
        quint64 generation;
    };
    mutable QMutex mutex_;
    std::chrono::steady_clock::time_point steady_;
    std::chrono::system_clock::time_point wall_;
    QHash<core::ClockTimer*, Armed> armed_;
};

}  // namespace velmorand::testsupport
