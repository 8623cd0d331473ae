#pragma once

#include "core/error.h"

#include <QByteArray>
#include <QEventLoop>
#include <QString>

#include <chrono>
#include <functional>

namespace velmorand::core::http {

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
};

struct Response {
    int status = 0;
    qint64 contentLength = -1;  // -1 when the server announced none
    QByteArray body;
};

// Sends the request on the calling thread and waits for the whole reply, whatever its status.
// Fails only when no reply arrives in time (the HTTP client's error).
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
