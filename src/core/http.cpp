#include "core/http.h"

#include "core/httpreply.h"
#include "core/tlserrors.h"
#include "core/wait.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <optional>

using namespace Qt::StringLiterals;

namespace velmorand::core::http {
namespace {

QString reasonText(QNetworkReply::NetworkError code, const QString& qtText) {
    switch (code) {
        case QNetworkReply::ConnectionRefusedError:
            return u"connexion refusée"_s;
        case QNetworkReply::RemoteHostClosedError:
            return u"connexion fermée par le serveur"_s;
        case QNetworkReply::HostNotFoundError:
            return u"hôte introuvable"_s;
        case QNetworkReply::TimeoutError:
            return u"délai d'attente dépassé"_s;
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::TemporaryNetworkFailureError:
            return u"réseau indisponible"_s;
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyNotFoundError:
            return u"proxy injoignable"_s;
        case QNetworkReply::ProxyAuthenticationRequiredError:
            return u"le proxy demande une authentification, que le client ne sait pas fournir"_s;
        default:
            return qtText;
    }
}

QString describe(const Request& request, const QString& reason) {
    return u"%1 « %2 » : %3"_s.arg(QString::fromLatin1(request.method), request.url, reason);
}

QString tooLongText(qint64 bound) {
    constexpr qint64 mebibyte = 1 << 20;
    const QString size =
        bound % mebibyte == 0 ? u"%1 Mio"_s.arg(bound / mebibyte) : u"%1 octets"_s.arg(bound);
    return u"réponse trop volumineuse (plus de %1)"_s.arg(size);
}

QString timeoutText(std::chrono::milliseconds limit) {
    return u"délai d'attente dépassé (%1 s)"_s.arg(limit.count() / 1000.0);
}

// How far the HTTP client's own thread may read ahead of the handlers. With no more than one
// chunk in flight the two threads take turns, one chunk at a time, and a download runs at half
// speed; a few chunks let them work side by side while memory stays bounded.
constexpr qint64 streamReadAhead = 256 * 1024;

constexpr int maxRedirects = 10;

// One exchange on the calling thread, bounded by the request's total time limit.
class Exchange {
public:
    explicit Exchange(const Request& request)
        : request_(request), wait_(request.timeout, request.waitFlags) {}

    // Runs the exchange; `onReadyRead` (optional) is called whenever body bytes arrive.
    Result<QNetworkReply*> run(const std::function<void(QNetworkReply*)>& onMetaData,
                               const std::function<void(QNetworkReply*)>& onReadyRead,
                               qint64 readBufferSize) {
        QNetworkRequest netRequest{QUrl(request_.url)};
        if (!request_.contentType.isEmpty()) {
            netRequest.setHeader(QNetworkRequest::ContentTypeHeader, request_.contentType);
        }
        // Redirects are followed by `stream` itself, one exchange each.
        netRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                QNetworkRequest::ManualRedirectPolicy);
        if (request_.identityEncoding) {
            // A request that names its encodings is not decompressed by the HTTP client.
            netRequest.setRawHeader("Accept-Encoding", "identity");
        }
        if (request_.idleTimeout.count() > 0) {
            netRequest.setTransferTimeout(static_cast<int>(request_.idleTimeout.count()));
        }
        // Without a body the HTTP thread is asked to start at once, so the read-buffer limit
        // that follows reaches it before any of the answer is read. With a body (even an empty
        // QByteArray) the start is queued on this thread, and a limit set now arrives too early
        // and is dropped; so it is set once more behind the queued start, which is still before
        // the HTTP thread can have read anything.
        reply_ = request_.body.isEmpty()
                     ? nam_.sendCustomRequest(netRequest, request_.method)
                     : nam_.sendCustomRequest(netRequest, request_.method, request_.body);
        reply_->setReadBufferSize(readBufferSize);
        if (!request_.body.isEmpty()) {
            QMetaObject::invokeMethod(
                reply_,
                [reply = reply_, readBufferSize] { reply->setReadBufferSize(readBufferSize); },
                Qt::QueuedConnection);
        }
        QObject::connect(reply_, &QNetworkReply::metaDataChanged, reply_, [this, onMetaData] {
            if (onMetaData) {
                onMetaData(reply_);
            }
        });
        QObject::connect(reply_, &QNetworkReply::readyRead, reply_, [this, onReadyRead] {
            if (onReadyRead) {
                onReadyRead(reply_);
            }
        });
        QObject::connect(
            reply_, &QNetworkReply::sslErrors, reply_,
            [this](const QList<QSslError>& errors) { handshake_.certificateErrors = errors; });
        QObject::connect(reply_, &QNetworkReply::encrypted, reply_,
                         [this] { handshake_.encrypted = true; });
        QObject::connect(reply_, &QNetworkReply::finished, reply_, [this] { wait_.finish(); });
        if (!wait_.exec()) {
            reply_->disconnect();
            reply_->abort();
            return fail(describe(request_, timeoutText(request_.timeout)));
        }
        return reply_;
    }

    // Stops the transfer early, from a handler.
    void abort() {
        reply_->disconnect();
        reply_->abort();
        wait_.finish();
    }

    ~Exchange() {
        if (reply_) {
            reply_->disconnect();
            reply_->abort();
        }
    }

    // A reply counts when the server sent a status line, whatever the status.
    static bool hasStatus(QNetworkReply* reply) {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    }
    // No status line, or the connection broke after it: the body is not whole. Error statuses
    // (4xx, 5xx) are answers, not transport failures.
    static bool transportFailed(QNetworkReply* reply) {
        const auto error = reply->error();
        return !hasStatus(reply) ||
               (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied);
    }
    Error transportError(QNetworkReply* reply) const {
        return Error(describe(request_, failureReason(reply)));
    }

private:
    QString failureReason(QNetworkReply* reply) const {
        const QUrl url = reply->url();
        const auto tlsFailure = handshake_.failure(
            url.scheme() == u"https"_s, reply->error() == QNetworkReply::SslHandshakeFailedError,
            reply->error() == QNetworkReply::RemoteHostClosedError, url.host());
        return tlsFailure ? *tlsFailure : reasonText(reply->error(), reply->errorString());
    }

    const Request& request_;
    tls::Handshake handshake_;
    QNetworkAccessManager nam_;
    BoundedWait wait_;
    QNetworkReply* reply_ = nullptr;
};

qint64 announcedLength(QNetworkReply* reply) {
    const QVariant header = reply->header(QNetworkRequest::ContentLengthHeader);
    return header.isValid() ? header.toLongLong() : -1;
}

int statusOf(QNetworkReply* reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isRedirect(int status) {
    return status >= 300 && status < 400;
}

}  // namespace

namespace {

QString socketReason(QAbstractSocket::SocketError code, const QString& qtText) {
    switch (code) {
        case QAbstractSocket::ConnectionRefusedError:
            return reasonText(QNetworkReply::ConnectionRefusedError, qtText);
        case QAbstractSocket::RemoteHostClosedError:
            return reasonText(QNetworkReply::RemoteHostClosedError, qtText);
        case QAbstractSocket::HostNotFoundError:
            return reasonText(QNetworkReply::HostNotFoundError, qtText);
        case QAbstractSocket::SocketTimeoutError:
            return reasonText(QNetworkReply::TimeoutError, qtText);
        case QAbstractSocket::NetworkError:
            return reasonText(QNetworkReply::TemporaryNetworkFailureError, qtText);
        case QAbstractSocket::ProxyAuthenticationRequiredError:
            return reasonText(QNetworkReply::ProxyAuthenticationRequiredError, qtText);
        case QAbstractSocket::ProxyConnectionRefusedError:
        case QAbstractSocket::ProxyConnectionClosedError:
        case QAbstractSocket::ProxyConnectionTimeoutError:
        case QAbstractSocket::ProxyNotFoundError:
        case QAbstractSocket::ProxyProtocolError:
            return reasonText(QNetworkReply::ProxyNotFoundError, qtText);
        default:
            return qtText;
    }
}

QByteArray requestBytes(const Request& request, const QUrl& url) {
    // Path segments normalised, as Qt's HTTP client sends them ("//api" becomes "/api").
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority |
                                      QUrl::RemoveFragment | QUrl::NormalizePathSegments);
    if (target.isEmpty()) {
        target = "/";
    }
    QByteArray bytes = request.method + ' ' + target + " HTTP/1.1\r\nHost: " +
                       url.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toUtf8() +
                       "\r\nAccept-Encoding: identity\r\nConnection: close\r\n";
    if (!request.contentType.isEmpty()) {
        bytes += "Content-Type: " + request.contentType + "\r\n";
    }
    if (!request.body.isEmpty() || request.method == "POST" || request.method == "PUT") {
        bytes += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
    }
    return bytes + "\r\n" + request.body;
}

// One exchange on a socket of its own, the answer read here: the HTTP client holds the whole
// body of a 401 or 407 answer before it hands any of it over, out of reach of any bound.
Result<Response> sendOnce(const Request& request, const QUrl& url) {
    const bool secure = url.scheme() == u"https"_s;
    QSslSocket socket;
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    socket.setProxy(proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first());
    socket.setReadBufferSize(streamReadAhead);
    ReplyParser parser(request.maxBodySize, request.method == "HEAD");
    BoundedWait wait(request.timeout, request.waitFlags);
    std::optional<QString> socketError;

    const auto settleIfDone = [&] {
        if (parser.state() == ReplyParser::State::Head) {
            return;
        }
        if (parser.state() == ReplyParser::State::Body && request.readsBody &&
            !isRedirect(parser.status()) && !request.readsBody(parser.status())) {
            parser.skipBody();
        }
        if (parser.state() != ReplyParser::State::Body) {
            wait.finish();
        }
    };
    const auto take = [&] {
        parser.feed(socket.readAll());
        settleIfDone();
    };
    const auto end = [&] {
        parser.feed(socket.readAll());
        parser.closed();
        wait.finish();
    };
    QObject::connect(&socket, secure ? &QSslSocket::encrypted : &QSslSocket::connected, &socket,
                     [&] { socket.write(requestBytes(request, url)); });
    QObject::connect(&socket, &QSslSocket::readyRead, &socket, take);
    QObject::connect(&socket, &QSslSocket::disconnected, &socket, end);
    tls::Handshake handshake;
    QObject::connect(&socket, &QSslSocket::sslErrors, &socket,
                     [&](const QList<QSslError>& errors) { handshake.certificateErrors = errors; });
    QObject::connect(&socket, &QSslSocket::encrypted, &socket, [&] { handshake.encrypted = true; });
    QObject::connect(
        &socket, &QSslSocket::errorOccurred, &socket, [&](QAbstractSocket::SocketError code) {
            const auto tlsFailure =
                handshake.failure(secure, code == QAbstractSocket::SslHandshakeFailedError,
                                  code == QAbstractSocket::RemoteHostClosedError, url.host());
            if (tlsFailure) {
                socketError = tlsFailure;
            } else if (code != QAbstractSocket::RemoteHostClosedError) {
                socketError = socketReason(code, socket.errorString());
            }
            end();
        });
    const quint16 port = quint16(url.port(secure ? 443 : 80));
    if (secure) {
        socket.connectToHostEncrypted(url.host(), port);
    } else {
        socket.connectToHost(url.host(), port);
    }
    const bool inTime = wait.exec();
    socket.disconnect();
    socket.abort();
    if (parser.tooLong()) {
        return fail(describe(request, tooLongText(request.maxBodySize)));
    }
    if (parser.state() == ReplyParser::State::Done) {
        Response response;
        response.status = parser.status();
        response.contentLength = parser.contentLength();
        response.body = parser.takeBody();
        response.location = parser.header("location");
        return response;
    }
    if (!inTime) {
        return fail(describe(request, timeoutText(request.timeout)));
    }
    return fail(describe(request, socketError ? *socketError : parser.failure()));
}

}  // namespace

// Redirects are followed for GET, at most 10; one from https to anything less is refused
// whatever the method. The time limit covers every hop.
Result<Response> send(const Request& request) {
    Q_ASSERT(request.maxBodySize > 0);
    QElapsedTimer clock;
    clock.start();
    QUrl url(request.url);
    for (int redirects = 0;; ++redirects) {
        const QString scheme = url.scheme();
        if (scheme != u"http"_s && scheme != u"https"_s) {
            return fail(describe(request, u"adresse non prise en charge"_s));
        }
        Request hop = request;
        hop.timeout = request.timeout - std::chrono::milliseconds(clock.elapsed());
        if (hop.timeout.count() <= 0) {
            return fail(describe(request, timeoutText(request.timeout)));
        }
        auto response = sendOnce(hop, url);
        if (!response || !isRedirect(response->status) || response->location.isEmpty()) {
            return response;
        }
        const QUrl next = url.resolved(QUrl::fromEncoded(response->location));
        // Refused for every method, so that a person reads why rather than a bare 3xx.
        if (url.scheme() == u"https"_s && next.scheme() != u"https"_s) {
            return fail(describe(request, tls::insecureRedirect(next.toString())));
        }
        if (request.method != "GET") {
            return response;
        }
        if (redirects == maxRedirects) {
            return fail(describe(request, u"trop de redirections"_s));
        }
        url = next;
    }
}

namespace {

// Where a 3xx answer points, resolved against the URL asked for; empty for any other answer.
QUrl redirectTarget(QNetworkReply* reply) {
    if (!isRedirect(statusOf(reply)) || !reply->hasRawHeader("Location")) {
        return {};
    }
    return reply->url().resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
}

// One exchange of a stream. Returns where a redirect points (its own body dropped), or an
// empty URL once the answer went through the handlers.
Result<QUrl> streamOnce(const Request& request, QByteArray& buffer,
                        const StreamHandlers& handlers) {
    Exchange exchange(request);
    std::optional<Error> handlerError;
    bool headSeen = false;
    QUrl redirect;
    const qint64 chunkSize = buffer.size();

    auto head = [&](QNetworkReply* r) {
        if (headSeen || !redirect.isEmpty() || handlerError || !Exchange::hasStatus(r)) {
            return;
        }
        redirect = redirectTarget(r);
        if (!redirect.isEmpty()) {
            return;
        }
        headSeen = true;
        if (auto ok = handlers.onHead(statusOf(r), announcedLength(r)); !ok) {
            handlerError = ok.error();
            exchange.abort();
        }
    };
    auto drain = [&](QNetworkReply* r) {
        head(r);
        while (!handlerError && r->bytesAvailable() > 0) {
            const qint64 n = r->read(buffer.data(), chunkSize);
            if (n <= 0) {
                break;
            }
            if (!headSeen) {
                continue;  // the body of a redirect
            }
            if (auto ok = handlers.onData(QByteArrayView(buffer.constData(), n)); !ok) {
                handlerError = ok.error();
                exchange.abort();
            }
        }
    };

    const auto reply = exchange.run(head, drain, std::max(chunkSize, streamReadAhead));
    if (handlerError) {
        return fail(*handlerError);
    }
    if (!reply) {
        return fail(reply.error());
    }
    QNetworkReply* r = *reply;
    if (Exchange::transportFailed(r)) {
        return fail(exchange.transportError(r));
    }
    drain(r);
    if (handlerError) {
        return fail(*handlerError);
    }
    return headSeen ? QUrl() : redirect;
}

}  // namespace

// Redirects are followed here, one exchange each, rather than by the HTTP client: while it
// follows one, it can merge the redirect's headers (its Content-Length among them) into those
// of the answer that comes next.
Result<void> stream(const Request& request, qint64 chunkSize, const StreamHandlers& handlers) {
    QByteArray buffer(chunkSize, Qt::Uninitialized);
    QElapsedTimer clock;
    clock.start();
    Request hop = request;
    for (int redirects = 0;; ++redirects) {
        const auto next = streamOnce(hop, buffer, handlers);
        if (!next) {
            return fail(next.error());
        }
        if (next->isEmpty()) {
            return {};
        }
        if (redirects == maxRedirects) {
            return fail(describe(request, u"trop de redirections"_s));
        }
        // As the client does by itself: never from https to anything less.
        const QString scheme = next->scheme();
        if (QUrl(hop.url).scheme() == u"https"_s && scheme != u"https"_s) {
            return fail(describe(request, tls::insecureRedirect(next->toString())));
        }
        if (scheme != u"http"_s && scheme != u"https"_s) {
            return fail(
                describe(request, u"redirection refusée vers « %1 »"_s.arg(next->toString())));
        }
        hop.url = next->toString();
        hop.timeout = request.timeout - std::chrono::milliseconds(clock.elapsed());
        if (hop.timeout.count() <= 0) {
            return fail(describe(request, timeoutText(request.timeout)));
        }
    }
}

}  // namespace velmorand::core::http
