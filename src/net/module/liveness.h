#pragma once

#include "core/clock.h"
#include "core/error.h"
#include "net/channel.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace velmorand::net {

// Watches one open connection for signs of life: any byte from the server counts (its owner
// calls heard()). After
// `idleBeforePing` of silence it pings; when no byte follows within `pingAnswerLimit`, it calls
// `dead` once with the reason. A connection that keeps receiving is never pinged.
//
// Time is the process's clock (core/clock.h). Quiet costs one wake-up per ping: a single
// single-shot timer is re-armed only when it fires, from the time of the last byte, never on each
// byte.
class Liveness : public QObject {
public:
    using Clock = std::chrono::steady_clock;
    using Dead = std::function<void(const core::Error& reason)>;
    using SendPing = std::function<void()>;

    Liveness(SendPing ping, const Timings& timings, Dead dead, QObject* parent);

    // Bytes came from the server.
    void heard() { lastHeard_ = core::clock().steadyNow(); }

    // Pings now and gives the answer `checkAnswerLimit` (or less, if a ping is already due
    // sooner). `after` says what prompted the check, for the reason of a failure.
    void checkNow(const QString& after);

private:
    void onTimer();
    void ping(Clock::time_point now, Clock::duration limit, QString after);
    void arm(Clock::duration in);
    core::Error failure(Clock::time_point now) const;

    SendPing sendPing_;
    Timings timings_;
    Dead dead_;
    core::ClockTimer* timer_;
    Clock::time_point lastHeard_;
    // The unanswered ping, when one is out.
    struct PendingPing {
        Clock::time_point sent;
        Clock::time_point deadline;
        QString after;  // empty for the ping of a quiet connection
    };
    std::optional<PendingPing> ping_;
    bool ended_ = false;
};

}  // namespace velmorand::net
