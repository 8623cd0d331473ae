#pragma once

#include "models/wsmessages.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace velmorand::ws {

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
    std::chrono::milliseconds openLimit{45000};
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

// Messages waiting to be sent, shared by every connection of a client.
inline constexpr qsizetype queueCapacity = 16;

// The longest message taken from the server. A longer one ends the connection with close code
// 1009 (message too big), and the loop opens a new one.
inline constexpr qint64 maxIncomingMessageSize = 1 << 20;

using MsgCallback = std::function<void(const models::WSIn& message)>;
using StateCallback = std::function<void(bool connected, const QString& text)>;

// The live channel: keeps one WebSocket connection open to `url` for as long as it lives,
// re-opening it whenever opening or reading fails, greets the server on every connection and
// reports each received message and each change of state.
//
// An open connection is watched: after idleBeforePing without a frame the client pings, and a
// ping left unanswered ends the connection as a failed read would. Waking from sleep (logind, on
// the system bus) and a change of network (NetworkManager, on the system bus) ping at once, where
// the system offers them.
//
// The connection runs on a thread of its own; onMsg and onState are called on that thread,
// never on the UI thread. onMsg is called for each decoded message, in order, and the next
// message is read only after it returns.
class Client {
public:
    static std::unique_ptr<Client> New(QString url, MsgCallback onMsg, StateCallback onState,
                                       Timings timings = {});
    // The program keeps its client for the life of the process; tests end theirs, which stops
    // the connection thread and closes the connection.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts the connection loop on the client's thread and returns at once. Later calls do
    // nothing.
    void Connect();

    // Holds the first opening of the connection back until ReleaseFirstDial(), so that work
    // nobody sees (the socket and, for wss://, the TLS set-up) can wait until the window is on
    // screen. Connect() still starts the loop. Call before Connect().
    void HoldFirstDial();
    void ReleaseFirstDial();

    // Queues a message for the current or next connection without waiting. When 16 messages
    // already wait, the new one is dropped and false returned. Callable from any thread.
    bool SendMsg(const models::WSOut& message);

    // The client's working half. The client program has its own, which hands every call to
    // the network module (src/netmodule) once it is loaded.
    class Impl;

private:
    explicit Client(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

}  // namespace velmorand::ws
