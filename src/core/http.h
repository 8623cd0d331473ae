#pragma once

#include "core/error.h"

#include <QByteArray>
#include <QEventLoop>
#include <QString>

#include <chrono>
#include <functional>

namespace velmorand::core::http {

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
    // `stream` only: asks for the body as the server stores it (Accept-Encoding: identity):
    // nothing is decompressed on the way, so the bytes handed over are the bytes sent. (`send`
    // always asks so, and never decompresses.)
    bool identityEncoding = false;
};

struct Response {
    int status = 0;
    qint64 contentLength = -1;  // -1 when the server announced none
    QByteArray body;
    QByteArray location;  // the Location header, for redirects
};

// Sends the request on the calling thread and waits for the whole reply, whatever its status.
// For small answers (metadata, account replies): HTTP/1.1 on a socket of its own (TLS for
// https, the proxy of the URL as a tunnel), the body read up to `maxBodySize` whatever the
// status. Fails when no whole reply arrives in time, when the connection fails or breaks off,
// or when the body is longer than `maxBodySize` (French reasons). A redirect from https to
// anything less fails; other redirects of a GET are followed (at most 10), and other methods
// get the redirect itself.
Result<Response> send(const Request& request);

// Streams the reply through one buffer of `chunkSize` bytes: `onHead` once with the status and
// announced length (-1 when none), then `onData` for each piece read. The HTTP client reads at
// most 256 KiB (or one chunk, if larger) ahead of the handlers, whatever the body's size. A failure
// returned by a handler ends the transfer and is returned unchanged. A reply cut short fails with
// the client's read error. Redirects are followed (at most 10, never from https to http); the
// handlers see only the final answer, and the time limit covers every hop.
struct StreamHandlers {
    std::function<Result<void>(int status, qint64 contentLength)> onHead;
    std::function<Result<void>(QByteArrayView data)> onData;
};
Result<void> stream(const Request& request, qint64 chunkSize, const StreamHandlers& handlers);

}  // namespace velmorand::core::http
