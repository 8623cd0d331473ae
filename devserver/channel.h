#pragma once

#include "devserver/server.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class QTcpSocket;
class QWebSocket;

namespace velmorand::devserver {

// The service's live channel: WebSocket connections on "/ws" of the server's port (an upgrade
// on any other path gets 404). Every greeting ({"type":"hello"}) is logged on standard output
// and answered with the greeting reply, a "profile" message by default. The greeting carries
// no token, so the channel cannot tell who is signed in: it answers every greeting.
//
// For a person watching the client recover, two routes on the same port:
//   POST /dev/auth_error?reason=TEXT  sends {"type":"auth_error","reason":TEXT} to every client
//   POST /dev/drop                    closes every open connection
//   POST /dev/freeze                  freezes every open connection (see freeze())
//   POST /dev/flood?count=N           pushes N small "profile" messages on every connection, as
//                                     fast as each connection drains (a load test; N <= 10^8)
class Channel : public QObject {
    Q_OBJECT
public:
    explicit Channel(Server& server);
    ~Channel() override;

    // What answers each greeting; an empty text sends nothing.
    void setGreetingReply(QByteArray text) { greetingReply_ = std::move(text); }
    // The default reply: a "profile" message of a demonstration account.
    static QByteArray defaultGreetingReply();

    // Sends one text message on every open connection; returns how many were sent.
    int broadcast(const QByteArray& text);
    // Sends one message on connection `id` (numbered from 1 in order of opening).
    bool sendTo(int id, const QByteArray& text, bool binary = false);
    // Closes every open connection, with a close message ("going away") or, when `abrupt`, by
    // cutting the TCP connection; returns how many were closed.
    int dropAll(bool abrupt = false);
    // Freezes connection `id` as a hung server or a dead network would: it reads and writes no
    // more, answers no ping, and stays open. The client is left to notice. A frozen connection
    // is cut after frozenLimit, so that connections the client has given up do not pile up.
    bool freeze(int id);
    // Freezes every open connection; returns how many were frozen now.
    int freezeAll();
    static constexpr int frozenLimitMs = 10 * 60 * 1000;
    // Pushes `count` numbered "profile" messages on every open connection, keeping about 1 MiB
    // queued on each socket; returns how many connections it floods.
    int flood(qint64 count);
    // Message `n` of a flood: its establishment reads "flood N".
    static QByteArray floodMessage(qint64 n);
    int openCount() const { return int(connections_.size()); }
    // One line on standard output, unless logging is off (as tests turn it).
    void log(const QString& line) const;
    void setLogging(bool on) { logging_ = on; }

Q_SIGNALS:
    void opened(int id);
    // Every data message a client sent, in order.
    void received(int id, const QString& text);
    void closed(int id);

private:
    struct Connection {
        int id;
        QWebSocket* socket;
        bool frozen = false;
    };

    void accept(std::unique_ptr<QWebSocket> socket);
    // The accepted TCP socket that `socket` reads and writes through.
    QTcpSocket* tcpOf(const QWebSocket& socket) const;
    void onText(int id, const QString& text);
    void forget(int id);

    Server& server_;
    QList<Connection> connections_;
    QByteArray greetingReply_ = defaultGreetingReply();
    int lastId_ = 0;
    bool logging_ = true;
};

// Adds the live channel and its /dev routes to `server`; the channel belongs to the server.
Channel* installChannel(Server& server);

}  // namespace velmorand::devserver
