#pragma once

#include "ws/types.h"

#include <QString>

#include <memory>

namespace velmorand::ws {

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
    // nobody sees (the network module, the socket and, for wss://, the TLS set-up) can wait until
    // the window is on screen. Connect() is then only noted, and carried out at the release.
    // Call before Connect().
    void HoldFirstDial();
    void ReleaseFirstDial();

    // Queues a message for the current or next connection without waiting. When 16 messages
    // already wait, the new one is dropped and false returned. Callable from any thread.
    bool SendMsg(const models::WSOut& message);

    // Until the connection is needed the client only notes what it was asked; the connection
    // loop itself lives in the network module (net::Channel).
    class Impl;

private:
    explicit Client(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

}  // namespace velmorand::ws
