/*
 * Keeps the open WebSocket clients of "/ws" in a list under numeric ids and lets plain HTTP routes
 * disturb them: send an error, drop, freeze or flood. An upgrade that the "/ws" route takes
 * reaches accept() through the server's signal; from then on the socket's signals drive onText()
 * for messages and forget() for the end. forget() is the one place that removes an entry, so each
 * way of closing a connection counts on the disconnected signal arriving. Sending and freezing
 * find a connection by its id and pass over frozen ones.
 */
#include "devserver/channel.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTextStream>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

using namespace Qt::StringLiterals;

namespace velmorand::devserver {
namespace {

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The type of a client's message, never its other members: those can hold secrets.
QString typeOf(const QString& text) {
    // Text that is not JSON, and an object whose type is absent or not a string, give an empty
    // type, so neither is taken for a greeting.
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isObject() ? doc.object().value(u"type"_s).toString() : QString();
}

// A frozen connection cannot close cleanly: it is cut, with its signals back so that it is
// forgotten as any closed connection is.
void cutFrozen(QWebSocket* socket, QTcpSocket* tcp) {
    if (tcp != nullptr) {
        tcp->blockSignals(false);
    }
    socket->abort();
}

}  // namespace

Channel::Channel(Server& server) : QObject(&server), server_(server) {
    connect(&server, &Server::newWebSocketConnection, this, [this] {
        while (server_.hasPendingWebSocketConnections()) {
            accept(server_.nextPendingWebSocketConnection());
        }
    });
}

Channel::~Channel() {
    // After this no socket signal reaches the channel, whose members are destroyed before the
    // QObject base deletes the sockets, its children.
    for (const Connection& connection : std::as_const(connections_)) {
        connection.socket->disconnect(this);
    }
}

QByteArray Channel::defaultGreetingReply() {
    const QJsonObject profile{{u"login"_s, u"demo"_s},
                              {u"role"_s, u"eleve"_s},
                              {u"etablissement"_s, u"Lycée Velmorand (démo)"_s},
                              {u"modules"_s, QJsonValue(QJsonValue::Null)}};
    return compact(QJsonObject{{u"type"_s, u"profile"_s}, {u"profile"_s, profile}});
}

void Channel::accept(std::unique_ptr<QWebSocket> owned) {
    QWebSocket* socket = owned.release();
    socket->setParent(this);
    socket->setOutgoingFrameSize(QWebSocket::maxOutgoingFrameSize());  // one frame per message
    // Ids are not reused, and the handlers capture the id rather than a position, which shifts
    // when an earlier entry is removed.
    const int id = ++lastId_;
    connections_.append({id, socket});
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, id](const QString& text) { onText(id, text); });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this, id](const QByteArray& bytes) { onText(id, QString::fromUtf8(bytes)); });
    connect(socket, &QWebSocket::disconnected, this, [this, id] { forget(id); });
    log(u"ws: connection %1 opened"_s.arg(id));
    Q_EMIT opened(id);
}

void Channel::log(const QString& line) const {
    if (logging_) {
        QTextStream(stdout) << "devserver: " << line << '\n' << Qt::flush;
    }
}

void Channel::onText(int id, const QString& text) {
    Q_EMIT received(id, text);
    const QString type = typeOf(text);
    if (type != u"hello"_s) {
        log(u"ws: connection %1 sent a message of type \"%2\""_s.arg(id).arg(type));
        return;
    }
    log(u"ws: greeting on connection %1"_s.arg(id));
    if (!greetingReply_.isEmpty()) {
        sendTo(id, greetingReply_);
    }
}

void Channel::forget(int id) {
    for (qsizetype i = 0; i < connections_.size(); ++i) {
        if (connections_[i].id == id) {
            QWebSocket* socket = connections_[i].socket;
            log(u"ws: connection %1 closed (code %2)"_s.arg(id).arg(int(socket->closeCode())));
            // The socket is still emitting the signal that led here, so its deletion waits for the
            // event loop. The entry goes before closed() is emitted, so a listener finds
            // openCount() already lowered.
            socket->deleteLater();
            connections_.removeAt(i);
            Q_EMIT closed(id);
            return;
        }
    }
}

int Channel::broadcast(const QByteArray& text) {
    int sent = 0;
    for (const Connection& connection : std::as_const(connections_)) {
        sent += sendTo(connection.id, text) ? 1 : 0;
    }
    return sent;
}

bool Channel::sendTo(int id, const QByteArray& text, bool binary) {
    for (const Connection& connection : std::as_const(connections_)) {
        if (connection.id == id && !connection.frozen) {
            // The return value counts payload bytes, so a message sent whole equals the size of
            // the text. Text messages must be valid UTF-8: a replaced byte would change the
            // length, and the comparison would fail.
            const qint64 n = binary ? connection.socket->sendBinaryMessage(text)
                                    : connection.socket->sendTextMessage(QString::fromUtf8(text));
            return n == text.size();
        }
    }
    return false;
}

bool Channel::freeze(int id) {
    for (Connection& connection : connections_) {
        if (connection.id != id || connection.frozen) {
            continue;
        }
        // Qt's WebSocket reads through the TCP socket the HTTP server accepted: without that
        // socket's signals it sees no frame, and a full one-byte read buffer leaves the rest in
        // the kernel, whose window then closes. What was already written still goes out.
        QTcpSocket* tcp = tcpOf(*connection.socket);
        // Checked before anything is changed, so a connection whose TCP socket is not found goes
        // on as before.
        if (tcp == nullptr) {
            return false;
        }
        connection.frozen = true;
        tcp->setReadBufferSize(1);
        tcp->blockSignals(true);
        // The WebSocket is the timer's context, so a connection deleted within the ten minutes
        // takes its timer with it. The TCP socket has a life of its own, hence the QPointer.
        QTimer::singleShot(frozenLimitMs, connection.socket,
                           [socket = connection.socket, tcp = QPointer<QTcpSocket>(tcp)] {
                               cutFrozen(socket, tcp);
                           });
        log(u"ws: connection %1 frozen"_s.arg(id));
        return true;
    }
    return false;
}

QTcpSocket* Channel::tcpOf(const QWebSocket& socket) const {
    // Both objects describe the same TCP connection, so the ports and the peer address identify
    // it; two clients on one host still differ in peer port.
    const auto candidates = server_.findChildren<QTcpSocket*>();
    for (QTcpSocket* tcp : candidates) {
        if (tcp->peerPort() == socket.peerPort() && tcp->localPort() == socket.localPort() &&
            tcp->peerAddress() == socket.peerAddress()) {
            return tcp;
        }
    }
    return nullptr;
}

int Channel::freezeAll() {
    int frozen = 0;
    for (const Connection& connection : QList<Connection>(connections_)) {
        frozen += freeze(connection.id) ? 1 : 0;
    }
    return frozen;
}

int Channel::dropAll(bool abrupt) {
    // The loop runs over a copy because abort() can emit disconnected at once, and forget() then
    // removes the entry from connections_. The sockets stay valid meanwhile, as forget() only
    // schedules their deletion.
    const QList<Connection> open = connections_;
    for (const Connection& connection : open) {
        if (connection.frozen) {
            cutFrozen(connection.socket, tcpOf(*connection.socket));
        } else if (abrupt) {
            connection.socket->abort();
        } else {
            connection.socket->close(QWebSocketProtocol::CloseCodeGoingAway, u"dropped"_s);
        }
    }
    return int(open.size());
}

QByteArray Channel::floodMessage(qint64 n) {
    return R"({"type":"profile","profile":{"role":"eleve","etablissement":"flood )" +
           QByteArray::number(n) + R"("}})";
}

int Channel::flood(qint64 count) {
    constexpr qint64 queued = 1 << 20;
    for (const Connection& connection : std::as_const(connections_)) {
        if (connection.frozen) {
            continue;
        }
        QWebSocket* socket = connection.socket;
        // Shared, because the signal connection stores a copy of the lambda: the direct call below
        // and the later calls must advance one counter.
        auto next = std::make_shared<qint64>(1);
        auto pushed = std::make_shared<QMetaObject::Connection>();
        const auto push = [this, socket, next, count, pushed, id = connection.id] {
            // Each bytesWritten signal refills the queue up to 1 MiB, so the length of a flood
            // does not decide how much is queued; the limit can be passed by one message.
            while (*next <= count && socket->bytesToWrite() < queued) {
                socket->sendTextMessage(QString::fromLatin1(floodMessage((*next)++)));
            }
            // With count 3, the first push() writes messages 1 to 3, next becomes 4, and the
            // signal is disconnected at once. That works only because the handle is stored before
            // push() is first called. Clearing the handle keeps the log line to one.
            if (*next > count && *pushed) {
                disconnect(*pushed);
                *pushed = {};
                log(u"ws: flood of %1 messages written on connection %2"_s.arg(count).arg(id));
            }
        };
        *pushed = connect(socket, &QWebSocket::bytesWritten, this, push);
        push();
    }
    return int(connections_.size());
}

Channel* installChannel(Server& server) {
    auto* channel = new Channel(server);
    // The HTTP server hands an upgrade to the WebSocket side only when a route took it, so
    // this route is what opens "/ws" (and only it) to WebSocket clients.
    server.route("GET", u"/ws"_s, [](const QHttpServerRequest& request, QTcpSocket* socket) {
        // An upgrade request gets no reply here: the WebSocket side answers it with the handshake.
        if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) != 0) {
            writeReply(socket, jsonReply(426, R"({"detail":"websocket only"})"));
        }
    });
    server.route("POST", u"/dev/auth_error"_s,
                 [channel](const QHttpServerRequest& request, QTcpSocket* socket) {
                     const QString reason =
                         QUrlQuery(request.url()).queryItemValue(u"reason"_s, QUrl::FullyDecoded);
                     const int sent = channel->broadcast(
                         compact(QJsonObject{{u"type"_s, u"auth_error"_s}, {u"reason"_s, reason}}));
                     channel->log(u"ws: auth_error sent to %1 client(s)"_s.arg(sent));
                     writeReply(socket, jsonReply(200, compact({{u"sent"_s, sent}})));
                 });
    server.route("POST", u"/dev/drop"_s, [channel](const QHttpServerRequest&, QTcpSocket* socket) {
        const int dropped = channel->dropAll();
        channel->log(u"ws: %1 connection(s) dropped"_s.arg(dropped));
        writeReply(socket, jsonReply(200, compact({{u"dropped"_s, dropped}})));
    });
    server.route("POST", u"/dev/freeze"_s,
                 [channel](const QHttpServerRequest&, QTcpSocket* socket) {
                     const int frozen = channel->freezeAll();
                     writeReply(socket, jsonReply(200, compact({{u"frozen"_s, frozen}})));
                 });
    server.route(
        "POST", u"/dev/flood"_s, [channel](const QHttpServerRequest& request, QTcpSocket* socket) {
            // A count that is absent or not a number converts to 0, which the check below answers
            // with 400.
            const qint64 count = QUrlQuery(request.url()).queryItemValue(u"count"_s).toLongLong();
            if (count < 1 || count > 100'000'000) {
                writeReply(socket, jsonReply(400, R"({"detail":"count: 1 to 10^8"})"));
                return;
            }
            const int flooded = channel->flood(count);
            channel->log(
                u"ws: flooding %1 connection(s) with %2 messages"_s.arg(flooded).arg(count));
            // Sent once the first batches are queued; the rest follows as the sockets drain.
            writeReply(socket, jsonReply(200, compact({{u"flooded"_s, flooded}})));
        });
    return channel;
}

}  // namespace velmorand::devserver
