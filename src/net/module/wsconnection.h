#pragma once

#include "net/channel.h"
#include "net/module/httphead.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

// The live channel's transport: libcurl opens the way to the server (name lookup with both
// address families raced, the proxy of the one rule, TLS as for every request), the client
// speaks the opening handshake itself, and libwslay frames the messages.
namespace velmorand::net {

struct DialFailure {
    QString reason;
    // How long a server that refused the upgrade asked to be left alone (Retry-After).
    std::optional<std::chrono::seconds> retryAfter;
};

// The reply to the upgrade request, judged: only 101 with the right Sec-WebSocket-Accept,
// "Upgrade: websocket" and "Connection: Upgrade", and no extension or sub-protocol that was not
// asked for, opens the channel. `head` runs up to and including its blank line.
std::expected<void, DialFailure> judgeUpgradeReply(QByteArrayView head, QByteArrayView key,
                                                   std::chrono::system_clock::time_point now);

// Where the head of a reply ends (just past its blank line), or -1 while it has not.
qsizetype endOfHead(QByteArrayView received);

// The Sec-WebSocket-Accept a server must answer to `key`.
QByteArray expectedAccept(QByteArrayView key);

// One open WebSocket connection. Driven by one thread at a time: the owner calls receive() when
// the socket is readable (and once right after the dial, for bytes that came with the
// handshake's reply), and flush() when it is writable while wantsWrite().
class WsConnection {
public:
    struct Handlers {
        // A whole data message, text or binary; the next one is read only after it returns.
        std::function<void(const QByteArray& data)> message;
    };

    virtual ~WsConnection() = default;

    virtual int socket() const = 0;
    virtual void setHandlers(Handlers handlers) = 0;

    // Reads what has arrived, up to a budget per call, and hands each whole message over.
    // Returns whether any byte came. Check ended() afterwards; when more() is true, call again
    // soon without waiting for the socket (the budget ran out, or TLS holds decrypted bytes).
    virtual bool receive() = 0;
    virtual bool more() const = 0;
    // Whether reading goes on: not after the close handshake began or a frame broke the rules
    // (only the close may still have to be sent).
    virtual bool reading() const = 0;

    // Queues a text message, or a ping, and sends what the socket takes now.
    virtual bool sendText(const QByteArray& text) = 0;
    virtual void ping() = 0;
    // Sends what is queued; the frames that wslay queues itself (pongs, the close reply)
    // included.
    virtual void flush() = 0;
    // Whether queued bytes wait for the socket to take them.
    virtual bool wantsWrite() const = 0;

    // Why the connection ended (the server closed it, the network failed, a frame broke the
    // rules), once it has.
    virtual std::optional<QString> ended() const = 0;
    // Why the last send failed, if it did.
    virtual QString sendError() const = 0;
};

using DialResult = std::expected<std::unique_ptr<WsConnection>, DialFailure>;

struct DialOptions {
    std::chrono::milliseconds limit = channelOpenLimit;          // the whole opening
    std::chrono::milliseconds connectLimit = net::connectLimit;  // lookup, TCP, tunnel and TLS
    qint64 maxMessageSize = maxIncomingMessageSize;  // a longer one ends the connection (1009)
    int receiveWindow = 256 * 1024;                  // the socket's receive buffer
};

// Opens a connection to the ws:// or wss:// `url`, blocking the calling thread for at most the
// limit; gives up soon after `cancelled` turns true.
DialResult dial(const QUrl& url, const DialOptions& options, const std::atomic<bool>& cancelled);

// A connection over bytes already received, for the frame reader's fuzz target: what `read`
// returns is what arrives (empty: the peer closed), and what is sent is dropped.
std::unique_ptr<WsConnection> connectionOverBytes(std::function<QByteArray()> read,
                                                  qint64 maxMessageSize);

}  // namespace velmorand::net
