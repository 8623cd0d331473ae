#pragma once

#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>

namespace velmorand::core {

// A bounded wait in a local event loop on the calling thread. On the UI thread it is used
// with ExcludeUserInputEvents: the windows keep painting but take no clicks or keys, so a
// second click cannot start a second request while the first one runs.
class BoundedWait {
public:
    explicit BoundedWait(std::chrono::milliseconds deadline,
                         QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents);

    // Ends the wait; call it from a handler running on the same thread.
    void finish();
    // Runs the loop until finish() or the deadline. Returns false when the deadline passed, or
    // when the application quit first (every event loop then ends).
    bool exec();
    bool finished() const { return finished_; }
    bool timedOut() const { return timedOut_; }

private:
    QEventLoop loop_;
    QTimer timer_;
    QEventLoop::ProcessEventsFlags flags_;
    bool finished_ = false;
    bool timedOut_ = false;
};

// Flags for a wait on the UI thread: paint, but take no user input.
inline constexpr QEventLoop::ProcessEventsFlags uiWaitFlags = QEventLoop::ExcludeUserInputEvents;

}  // namespace velmorand::core
