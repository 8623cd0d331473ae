#pragma once

#include "models/wsmessages.h"

#include <QString>

#include <chrono>
#include <functional>

// The live channel's settings and callbacks, shared by the program (ws::Client) and the
// connection loop in the network module. Each limit is set here and nowhere else.
namespace velmorand::net {

// The longest the whole opening of a connection may take, from name lookup to the end of the
// opening handshake.
inline constexpr std::chrono::milliseconds channelOpenLimit{45'000};

// The longest the connection itself may take (name lookup, TCP, a proxy's tunnel and TLS), for
// the channel's dials and for every request. The opening needs some five round trips (lookup,
// TCP, tunnel, two for TLS): a 1 s round trip (a congested tethered phone, a satellite hop) with
// one lost packet fits, and so does one lost name query, which the resolver sends again after 5 s.
// A connect that the kernel still retries (its SYNs 1, 2, 4, 8… s apart) after this is given up,
// so that a fresh one goes out as soon as the link is back instead of the kernel's next retry.
inline constexpr std::chrono::milliseconds connectLimit{10'000};

// The longest message taken from the server. A longer one ends the connection with close code
// 1009 (message too big), and the loop opens a new one.
inline constexpr qint64 maxIncomingMessageSize = 1 << 20;

// Messages waiting to be sent, shared by every connection of a client.
inline constexpr qsizetype queueCapacity = 16;

// The pauses and the opening limit of the connection loop. The program uses these values;
// tests shorten them.
//
// Each pause is stretched by a random extra of up to its own length (3 s becomes 3 to 6 s), so
// that the clients of a server that cut them all at once come back spread out rather than in
// one wave.
struct Timings {
    // After a failed attempt to open the connection.
    std::chrono::milliseconds retryAfterDialError{3000};
    // After an open connection has ended.
    std::chrono::milliseconds retryAfterDisconnect{2000};
    // The longest wait a server's Retry-After can ask for, after it refused the upgrade.
    std::chrono::milliseconds retryAfterCap{std::chrono::minutes(10)};
    // For the whole opening, from name lookup to the end of the opening handshake.
    std::chrono::milliseconds openLimit = channelOpenLimit;
    // For the connection itself, within the opening: a dial past it has failed.
    std::chrono::milliseconds connectLimit = net::connectLimit;
    // Quiet time on an open connection (nothing received) before the client pings the server.
    std::chrono::milliseconds idleBeforePing{20000};
    // How long that ping may go without any frame in return before the connection counts as
    // dead: a silent server is noticed at most idleBeforePing + pingAnswerLimit after its last
    // frame.
    std::chrono::milliseconds pingAnswerLimit{20000};
    // The same limit for the ping sent at once when the system wakes from sleep or the network
    // changes, when a stale connection is likely.
    std::chrono::milliseconds checkAnswerLimit{5000};
};

using MsgCallback = std::function<void(const models::WSIn& message)>;
using StateCallback = std::function<void(bool connected, const QString& text)>;

}  // namespace velmorand::net
