#pragma once

#include "devserver/channel.h"
#include "devserver/server.h"
#include "net/module/impl.h"
#include "ws/client.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <memory>

namespace velmorand::testsupport {

// What a channel client reports, handed from the client's thread to the test's thread, in order,
// so that the test reads it on one thread only.
class ChannelEvents final : public QObject {
    Q_OBJECT
public:
    ws::MsgCallback onMsg();
    ws::StateCallback onState();
    // The types of the messages received, in order.
    QStringList types() const;

    QStringList states;  // "yes <text>" or "no <text>"
    QList<models::WSIn> messages;
    // When each was reported, in milliseconds since the recorder was made.
    QList<qint64> stateTimes;
    QList<qint64> messageTimes;
    std::atomic<bool> calledOnTestThread = false;
    const QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();

private:
    void noteThread();
};

// Whether a channel client, asked to connect while its first dial was held, has dialled since
// `before`: nothing dials without a live channel, and a live channel's loop has dialled, or not,
// by the time it has taken the Connect in. Waits for that, running none of this thread's events.
bool dialledSince(const net::ChannelActivity& before);

// The service's side: the dev server's channel on 127.0.0.1, recording what each connection
// received.
class ChannelService {
public:
    ChannelService();
    bool listen(quint16 port = 0) { return server_.listenLocal(port) != 0; }
    void stopListening();
    quint16 port() const { return server_.port(); }
    QString url() const { return server_.wsUrl(); }
    devserver::Channel& channel() { return *channel_; }
    QStringList receivedOn(int id) const { return received_.value(id); }

private:
    devserver::Server server_;
    devserver::Channel* channel_;
    QHash<int, QStringList> received_;
};

// A listening service, a recorder and a client of that service with `timings`, not yet
// connected: the set-up most channel tests begin with.
class ChannelRig {
public:
    explicit ChannelRig(const ws::Timings& timings);
    // Whether the service listens.
    bool listening() const { return listening_; }
    // Connects the client and waits for its greeting on the first connection.
    bool connectGreeted();

    ChannelService service;

private:
    bool listening_;  // made once the service is, before the client

public:
    ChannelEvents events;
    std::unique_ptr<ws::Client> client;
};

// The greeting the client sends on every connection.
inline const QString channelHello = QStringLiteral(R"({"type":"hello"})");

}  // namespace velmorand::testsupport
