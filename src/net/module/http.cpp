#include "core/clock.h"
#include "core/wait.h"
#include "net/module/httpexchange.h"
#include "net/module/httploop.h"
#include "net/module/httpverdict.h"
#include "net/module/impl.h"
#include "net/module/tlserrors.h"

#include <QUrl>

#include <optional>

using namespace Qt::StringLiterals;

namespace velmorand::net::impl {
namespace {

using core::BoundedWait;
using core::fail;
using http::Answer;
using http::Delivery;
using http::Head;

constexpr int maxRedirects = 10;
// How much longer than the request's bound the calling thread waits for the loop's verdict, in
// case the loop cannot give it (the loop's bounds are on the process's clock, which a test may
// hold still).
constexpr std::chrono::milliseconds waitMargin{2000};

QString describe(const Request& request, const QString& reason) {
    return u"%1 « %2 » : %3"_s.arg(QString::fromLatin1(request.method), request.url, reason);
}

core::Error described(const Request& request, const core::Error& reason) {
    return core::Error(reason.kind(), describe(request, reason.message()));
}

// Hands a head to the handlers: its fields, then its status.
Result<void> handHead(const StreamHandlers& handlers, const Head& head) {
    if (handlers.onFields) {
        handlers.onFields(head.fields);
    }
    return handlers.onHead(head.status, head.contentLength, head.retryAfter);
}

// Hands a stream's head and pieces to its handlers, in pieces of at most `chunkSize`; the first
// failure of a handler is kept and ends the stream.
class Handing {
public:
    Handing(const StreamHandlers* handlers, qint64 chunkSize)
        : handlers_(handlers), chunkSize_(chunkSize) {}

    // False once a handler has failed.
    bool hand(const Delivery::Batch& batch) {
        if (handlers_ == nullptr) {
            return true;
        }
        if (batch.head && !batch.head->redirects()) {
            keep(handHead(*handlers_, *batch.head));
        }
        for (const QByteArray& piece : batch.pieces) {
            for (qsizetype at = 0; !failure_ && at < piece.size(); at += chunkSize_) {
                keep(handlers_->onData(QByteArrayView(piece).sliced(
                    at, std::min<qsizetype>(chunkSize_, piece.size() - at))));
            }
        }
        return !failure_;
    }

    const std::optional<core::Error>& failure() const { return failure_; }

private:
    void keep(const Result<void>& handled) {
        if (!handled && !failure_) {
            failure_ = handled.error();
        }
    }

    const StreamHandlers* handlers_;
    qint64 chunkSize_;
    std::optional<core::Error> failure_;
};

// One exchange: run on the HTTP loop, while the calling thread waits with the request's flags
// and hands a stream's pieces to its handlers as they come.
Result<Answer> exchange(const Request& request, const QUrl& url, std::chrono::milliseconds left,
                        qint64 chunkSize, const StreamHandlers* handlers) {
    http::Order order{.method = request.method,
                      .target = url,
                      .body = request.body,
                      .contentType = request.contentType,
                      .timeout = left,
                      .fullTimeout = request.timeout,
                      .idleTimeout = request.idleTimeout,
                      .connectTimeout = std::min(request.connectTimeout, left),
                      .headers = request.headers,
                      .streaming = handlers != nullptr,
                      .chunkSize = chunkSize,
                      .maxBodySize = request.maxBodySize,
                      .readsBody = request.readsBody};
    auto delivery = std::make_shared<Delivery>();
    BoundedWait wait(left + waitMargin, request.waitFlags);
    Handing handing(handlers, chunkSize);
    std::optional<Result<Answer>> end;
    QObject waker;
    delivery->watch(&waker, [&] {
        const Delivery::Batch batch = delivery->take();
        if (!handing.hand(batch) || batch.end) {
            end = batch.end;
            wait.finish();
        }
    });
    if (!http::start(std::move(order), delivery)) {
        return fail(described(request, http::ending()));
    }
    const bool inTime = wait.exec();
    delivery->abandon();  // nothing more is delivered, whatever the loop has under way
    if (handing.failure()) {
        return fail(*handing.failure());
    }
    if (!inTime && !wait.timedOut()) {
        return fail(described(request, http::ending()));  // the application quits
    }
    if (!end) {
        return fail(described(request, http::timedOut(request.timeout, delivery->findingProxy())));
    }
    if (!*end) {
        return fail(described(request, end->error()));
    }
    return std::move(**end);
}

// Follows redirects for GET, at most 10, within one time limit; one from https to anything
// less is refused whatever the method.
Result<Answer> withRedirects(const Request& request, qint64 chunkSize,
                             const StreamHandlers* handlers) {
    const auto started = core::clock().steadyNow();
    QUrl url(request.url);
    for (int redirects = 0;; ++redirects) {
        const QString scheme = url.scheme();
        if (scheme != u"http"_s && scheme != u"https"_s) {
            return fail(core::ErrorKind::Invalid,
                        describe(request, redirects == 0 ? u"adresse non prise en charge"_s
                                                         : u"redirection refusée vers « %1 »"_s.arg(
                                                               url.toString())));
        }
        const auto left = request.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                core::clock().steadyNow() - started);
        if (left.count() <= 0) {
            return fail(described(request, http::timedOut(request.timeout, false)));
        }
        auto hop = exchange(request, url, left, chunkSize, handlers);
        if (!hop || !hop->head.redirects()) {
            return hop;
        }
        const QUrl next = url.resolved(QUrl::fromEncoded(hop->head.location));
        // Refused for every method, so that a person reads why rather than a bare 3xx.
        if (url.scheme() == u"https"_s && next.scheme() != u"https"_s) {
            return fail(core::ErrorKind::Refused,
                        describe(request, tls::insecureRedirect(next.toString())));
        }
        if (request.method != "GET") {
            return hop;
        }
        if (redirects == maxRedirects) {
            return fail(core::ErrorKind::Invalid, describe(request, u"trop de redirections"_s));
        }
        url = next;
    }
}

}  // namespace

}  // namespace velmorand::net::impl

namespace velmorand::net::impl {

Result<Response> send(const Request& request) {
    Q_ASSERT(request.maxBodySize > 0);
    auto answer = withRedirects(request, 0, nullptr);
    if (!answer) {
        return fail(answer.error());
    }
    Response response;
    response.status = answer->head.status;
    response.contentLength = answer->head.contentLength;
    response.body = std::move(answer->body);
    response.location = answer->head.location;
    response.retryAfter = answer->head.retryAfter;
    response.fields = answer->head.fields;
    return response;
}

Result<void> stream(const Request& request, qint64 chunkSize, const StreamHandlers& handlers) {
    auto answer = withRedirects(request, chunkSize, &handlers);
    if (!answer) {
        return fail(answer.error());
    }
    if (answer->head.redirects()) {
        // A redirect that was not followed: the handlers have seen nothing of it.
        if (auto ok = handHead(handlers, answer->head); !ok) {
            return fail(ok.error());
        }
    }
    return {};
}

}  // namespace velmorand::net::impl
