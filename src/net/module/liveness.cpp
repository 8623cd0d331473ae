/*
 * Judges from one timer whether a connection still lives. The constructor arms it for the idle
 * period, and each expiry in onTimer re-arms it for the time left, sends a ping or reports the
 * failure. Incoming bytes only move lastHeard_, so an answer is noticed at the next expiry, by
 * comparing that time with the ping's. checkNow joins the same path early, with its own limit.
 */
#include "net/module/liveness.h"

using namespace Qt::StringLiterals;

namespace velmorand::net {
namespace {

// "40 s", or "300 ms" below a second.
QString spoken(std::chrono::steady_clock::duration d) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(d).count();
    // Rounds to the nearest second: 1499 ms reads "1 s", 1500 ms reads "2 s".
    return ms < 1000 ? u"%1 ms"_s.arg(ms) : u"%1 s"_s.arg((ms + 500) / 1000);
}

}  // namespace

Liveness::Liveness(SendPing ping, const Timings& timings, Dead dead, QObject* parent)
    : QObject(parent),
      sendPing_(std::move(ping)),
      timings_(timings),
      dead_(std::move(dead)),
      timer_(new core::ClockTimer(this)),
      lastHeard_(core::clock().steadyNow()) {
    connect(timer_, &core::ClockTimer::timeout, this, &Liveness::onTimer);
    arm(timings_.idleBeforePing);
}

void Liveness::checkNow(const QString& after) {
    if (ended_) {
        return;
    }
    const auto now = core::clock().steadyNow();
    if (ping_ && ping_->deadline - now <= timings_.checkAnswerLimit) {
        return;  // a ping already out is due as soon
    }
    ping(now, timings_.checkAnswerLimit, after);
}

void Liveness::onTimer() {
    if (ended_) {
        return;
    }
    const auto now = core::clock().steadyNow();
    if (ping_ && lastHeard_ >= ping_->sent) {
        ping_.reset();  // answered, or something else came
    }
    if (ping_) {
        if (now < ping_->deadline) {
            arm(ping_->deadline - now);
            return;
        }
        // Set before the callback, so a checkNow made from inside it returns without pinging.
        ended_ = true;
        dead_(failure(now));
        return;
    }
    // The last twentieth is not worth a wake-up of its own: it is pinged now.
    const auto left = timings_.idleBeforePing - (now - lastHeard_);
    // With an idle period of 40 s, 2 s or less left pings at once.
    if (left > timings_.idleBeforePing / 20) {
        arm(left);
        return;
    }
    ping(now, timings_.pingAnswerLimit, {});
}

void Liveness::ping(Clock::time_point now, Clock::duration limit, QString after) {
    // Recorded before sending, so a byte heard during sendPing_ already counts as the answer.
    ping_ = PendingPing{now, now + limit, std::move(after)};
    sendPing_();
    arm(limit);
}

void Liveness::arm(Clock::duration in) {
    // Rounded up: cut to whole milliseconds, the wait could end just before the deadline and cost
    // another wake-up.
    timer_->start(std::chrono::ceil<std::chrono::milliseconds>(in));
}

// Needs ping_ to be set, as onTimer ensures.
core::Error Liveness::failure(Clock::time_point now) const {
    if (ping_->after.isEmpty()) {
        return core::Error(u"le serveur ne répond plus (aucune réponse depuis %1)"_s.arg(
            spoken(now - lastHeard_)));
    }
    return core::Error(u"le serveur ne répond plus %1 (aucune réponse au ping en %2)"_s.arg(
        ping_->after, spoken(now - ping_->sent)));
}

}  // namespace velmorand::net
