#pragma once

#include "core/error.h"
#include "net/channel.h"

#include <QByteArray>
#include <QEventLoop>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

// The program's network half, behind this one header: HTTP requests and downloads, the SHA-256
// digest of what they bring, and the live channel's connection. All of it lives in the network
// module (velmorand-net.so, on libcurl, libwslay and OpenSSL), which the program opens the first
// time it needs it, once its window is on screen. Every request asks for the body as the server
// stores it (Accept-Encoding: identity): the bytes handed over are the bytes sent.
namespace velmorand::net {

using core::Error;
using core::Result;

// The longest body `send` reads by default: metadata and account replies are a few hundred
// bytes, so anything near this is not one of them.
inline constexpr qint64 defaultMaxBodySize = 1 << 20;

struct Request {
    QByteArray method = "GET";
    QString url;
    QByteArray body;
    QByteArray contentType;
    // Bound of the whole exchange: connecting, sending and reading the reply to its end.
    std::chrono::milliseconds timeout{10'000};
    // Bound of the connection itself (name lookup, TCP, the proxy's tunnel, TLS), within
    // `timeout`: a peer that never answers is named after this, not after the whole bound.
    std::chrono::milliseconds connectTimeout = connectLimit;
    // Further request headers, sent as given (Range, If-Range…). A header with an empty name or
    // value, or a control character, fails the request (ErrorKind::Invalid) before it is sent.
    QList<std::pair<QByteArray, QByteArray>> headers;
    // Longest silence allowed while the reply streams in (0: only the total bound applies).
    std::chrono::milliseconds idleTimeout{0};
    // How the calling thread waits; the UI thread passes core::uiWaitFlags.
    QEventLoop::ProcessEventsFlags waitFlags = QEventLoop::AllEvents;
    // `send` only: the longest body read. Past it the request fails and nothing is kept.
    qint64 maxBodySize = defaultMaxBodySize;
    // `send` only: whether the body of an answer with this status is wanted (unset: always).
    // For a status that says all, the reply is handed back as soon as its status line is in,
    // with an empty body, however slow or broken the body behind it.
    std::function<bool(int status)> readsBody;
};

// Fields of a reply that tell which version of a resource it carries, and which part of it.
struct ReplyFields {
    QByteArray etag;          // as sent, quotes and W/ included
    QByteArray lastModified;  // as sent
    QByteArray contentRange;  // of a 206, as sent
};

struct Response {
    int status = 0;
    qint64 contentLength = -1;  // -1 when the server announced none
    QByteArray body;
    QByteArray location;  // the Location header, for redirects
    // The wait a Retry-After header asked for (seconds or an HTTP date), for 429 and 503.
    std::optional<std::chrono::seconds> retryAfter;
    ReplyFields fields;
};

// Every exchange runs on the process's one HTTP thread (libcurl, HTTP/1.1, a connection of its
// own, the system's trust store, the proxy that net/module/proxy.h chooses) while the calling
// thread waits with the request's flags, up to the request's time limit; that limit and the
// silence limit are kept on the process's clock (core/clock.h). Every head is bounded (64 KiB, a
// proxy's CONNECT reply included) and its framing judged strictly: two different lengths, a length
// that is not a plain number, a transfer coding other than chunked, a folded header line or a
// broken chunk fail the request. A redirect from https to anything less fails; other redirects of a
// GET are followed (at most 10, within the one time limit), and other methods get the redirect
// itself. Nothing of the user's (credentials, cookies) is ever sent to the server.

// Sends the request and waits for the whole reply, whatever its status: the body is read up to
// `maxBodySize` whatever the status. Fails when no whole reply arrives in time, when the
// connection fails or breaks off, or when the body is longer than `maxBodySize` (French reasons).
Result<Response> send(const Request& request);

// Streams the reply in pieces of at most `chunkSize` bytes: `onHead` once with the status,
// announced length (-1 when none) and the wait a Retry-After header asked for, then `onData` for
// each piece, all on the calling thread. The transfer runs at most 256 KiB ahead of the handlers,
// whatever the body's size. A failure returned by a handler ends the transfer and is returned
// unchanged. A reply cut short fails. The handlers see only the final answer. `onFields`, when
// given, is called just before `onHead` with that answer's fields (each at most 256 bytes).
struct StreamHandlers {
    std::function<Result<void>(int status, qint64 contentLength,
                               std::optional<std::chrono::seconds> retryAfter)>
        onHead;
    std::function<Result<void>(QByteArrayView data)> onData;
    std::function<void(const ReplyFields& fields)> onFields = nullptr;
};
Result<void> stream(const Request& request, qint64 chunkSize, const StreamHandlers& handlers);

// A digest fed in pieces; its result is empty when it failed on the way.
class Digest {
public:
    virtual ~Digest() = default;
    virtual void add(QByteArrayView data) = 0;
    virtual QByteArray finish() = 0;
};

// SHA-256 fed in pieces, by OpenSSL with the processor's SHA instructions (Qt 6.4's own is
// portable C, about eight times slower, and made the digest the slowest step of a download).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void addData(QByteArrayView data);
    // The 32 bytes of the digest, or nothing when it failed on the way (or the network module
    // could not be opened); the object is spent afterwards.
    QByteArray result();
    // The digest as 64 lower-case hexadecimal digits (empty after a failure).
    QByteArray hexResult() { return result().toHex(); }

private:
    std::unique_ptr<Digest> digest_;
};

// The live channel's connection loop, behind ws::Client. Nothing dials before connect(), which
// starts the loop (later calls do nothing); messages sent before it wait in the queue for the
// first connection.
class Channel {
public:
    virtual ~Channel() = default;
    virtual void connect() = 0;
    virtual bool enqueue(const models::WSOut& message) = 0;
};

// What the network module implements.
class Network {
public:
    virtual ~Network() = default;
    virtual Result<Response> send(const Request& request) = 0;
    virtual Result<void> stream(const Request& request, qint64 chunkSize,
                                const StreamHandlers& handlers) = 0;
    virtual std::unique_ptr<Digest> newSha256() = 0;
    virtual std::unique_ptr<Channel> newChannel(QString url, MsgCallback onMsg,
                                                StateCallback onState, Timings timings) = 0;
};

// The network this process uses: one that a program linking the implementation installed (tests,
// benchmarks), or else the module's. The first call opens the module, from whichever thread
// makes it; a module that cannot be opened fails this call, and every later one, with the same
// error.
Result<Network*> network();
// Makes `network` the process's network; before the first use.
void useInProcess(Network* network);

}  // namespace velmorand::net
