#include "core/clock.h"
#include "core/wait.h"
#include "core/workers.h"
#include "net/module/curlsupport.h"
#include "net/module/httphead.h"
#include "net/module/impl.h"
#include "net/module/proxy.h"
#include "net/module/tlserrors.h"

#include <QElapsedTimer>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

using namespace Qt::StringLiterals;

namespace velmorand::net::impl {
namespace {

using core::BoundedWait;
using core::fail;

// How far the transfer may run ahead of a stream's handlers: enough for the network and the
// handlers to work side by side, little enough for memory.
constexpr qint64 streamReadAhead = 256 * 1024;
constexpr int maxRedirects = 10;
// A stream has no size bound of its own, but curl checks an announced length against a bound
// only when there is one: this one lets it refuse a length that does not fit in 64 bits.
constexpr curl_off_t streamSizeBound = curl_off_t(1) << 50;
// The most kept of a validator or a range field: real ones are a few dozen bytes.
constexpr qsizetype maxFieldKept = 256;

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

QString endingText() {
    return u"abandonné : le programme se termine"_s;
}

// curl's own refusals of a reply's framing. curl 7.88 gives a bad chunk the code of a reset
// connection (CURLE_RECV_ERROR) or of a misused call, and a bad length the code of any odd reply;
// within those codes only its text tells them apart.
std::optional<QString> framingRefusal(CURLcode code, const QString& curlText) {
    if (code != CURLE_RECV_ERROR && code != CURLE_BAD_FUNCTION_ARGUMENT &&
        code != CURLE_WEIRD_SERVER_REPLY) {
        return std::nullopt;
    }
    if (curlText.contains(u"chunk"_s, Qt::CaseInsensitive)) {
        return u"découpage en morceaux invalide"_s;
    }
    if (curlText.contains(u"Content-Length"_s, Qt::CaseInsensitive)) {
        return u"longueur annoncée invalide"_s;
    }
    return std::nullopt;
}

bool isRedirect(int status) {
    return status >= 300 && status < 400;
}

// The status, announced length and redirect target of the answer that counts.
struct Head {
    int status = 0;
    qint64 contentLength = -1;
    QByteArray location;
    std::optional<std::chrono::seconds> retryAfter;
    ReplyFields fields;

    bool redirects() const { return isRedirect(status) && !location.isEmpty(); }
};

// What one exchange shares between the worker that runs curl and the thread that waits for it.
struct Transfer {
    // Set before the worker starts, read-only afterwards.
    QByteArray url;
    QByteArray method;
    QByteArray body;
    QByteArray contentType;
    QUrl target;
    proxy::Clock::time_point deadline;
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds idleTimeout{0};
    std::chrono::milliseconds connectTimeout{0};
    QList<std::pair<QByteArray, QByteArray>> headers;
    bool streaming = false;
    qint64 chunkSize = 0;
    qint64 maxBodySize = 0;
    std::function<bool(int status)> readsBody;

    // The worker's, found on it before the transfer starts.
    proxy::Choice proxy;

    std::mutex mutex;
    std::condition_variable room;  // the waiting thread took pieces, or gave up
    // Worker to waiting thread, under `mutex`.
    std::optional<Head> head;
    bool headTaken = false;
    std::deque<QByteArray> pieces;
    qint64 queued = 0;
    bool done = false;
    std::optional<QString> failure;
    QByteArray wholeBody;
    // Waiting thread to worker, under `mutex`: it stopped waiting, the transfer ends.
    bool abandoned = false;
    // Under `mutex`: the worker still waits for the desktop's proxy settings.
    bool findingProxy = true;
    // Where the worker posts "something arrived"; null once nobody waits.
    QObject* waker = nullptr;
    std::function<void()> wake;
    bool wakePosted = false;

    bool isAbandoned() {
        const std::lock_guard lock(mutex);
        return abandoned;
    }

    void abandon() {
        {
            const std::lock_guard lock(mutex);
            abandoned = true;
        }
        room.notify_all();
    }

    // Under `mutex`.
    void fail(const QString& reason) {
        failure = reason;
        done = true;
        postWake();
    }

    // Under `mutex`.
    void postWake() {
        if (waker != nullptr && !wakePosted) {
            wakePosted = true;
            QMetaObject::invokeMethod(waker, wake, Qt::QueuedConnection);
        }
    }
};

// The worker's view of one curl transfer: reads each head as it arrives and judges the answer
// that counts.
class Reader {
public:
    Reader(Transfer& transfer, CURL* easy) : t_(transfer), easy_(easy) { sinceData_.start(); }

    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        return static_cast<Reader*>(self)->header(QByteArrayView(data, qsizetype(size * count)));
    }
    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        return static_cast<Reader*>(self)->bodyPiece(QByteArrayView(data, qsizetype(size * count)));
    }
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Reader*>(self)->keepGoing() ? 0 : 1;
    }

    // The outcome once curl returned `code`.
    void settle(CURLcode code, const char* curlText) {
        std::optional<QString> failure = failure_;
        if (!stoppedAtHead_ && !failure && code != CURLE_OK) {
            // A proxy that refused the credentials may break the exchange off after its 407.
            failure = proxyRefused_ && !head_ ? proxy::refusedCredentials()
                                              : reason(code, QString::fromUtf8(curlText));
        } else if (!stoppedAtHead_ && !failure) {
            if (!head_) {
                failure = malformed(u"aucun statut"_s);
            } else if (pendingProxyRefusal_) {
                failure = proxy::refusedCredentials();
            }
        }
        const std::lock_guard lock(t_.mutex);
        if (failure) {
            t_.failure = failure;
        } else if (!t_.head) {
            t_.head = head_;
        }
        t_.wholeBody = std::move(body_);
        t_.done = true;
        t_.postWake();
    }

private:
    size_t header(QByteArrayView line) {
        headBytes_ += line.size();
        sinceData_.restart();
        if (headBytes_ > maxHeadSize) {
            failure_ = headTooLong();
            return 0;
        }
        if (line.startsWith("HTTP/")) {
            startHead(line);
        } else if (line == "\r\n" || line == "\n") {
            return endOfHead() ? line.size() : 0;
        } else if (auto parsed = parseFieldLine(line); !parsed) {
            broken_ = parsed.error();
        } else {
            field(*parsed);
        }
        return line.size();
    }

    void startHead(QByteArrayView statusLine) {
        const QList<QByteArray> words = statusLine.toByteArray().simplified().split(' ');
        status_ = words.size() >= 2 && words[1].size() == 3 ? words[1].toInt() : 0;
        length_.reset();
        chunked_ = false;
        location_.clear();
        retryAfter_.clear();
        fields_ = {};
        broken_.clear();
        pendingProxyRefusal_ = false;
    }

    void field(const HeaderField& field) {
        const QByteArray& name = field.name;
        const QByteArray& value = field.value;
        if (name == "content-length") {
            contentLength(value);
        } else if (name == "transfer-encoding") {
            if (value.compare("chunked", Qt::CaseInsensitive) != 0) {
                broken_ = u"codage de transfert « %1 » non pris en charge"_s.arg(
                    QString::fromLatin1(value).toHtmlEscaped().left(40));
            }
            chunked_ = true;
        } else if (name == "location") {
            location_ = value;
        } else if (name == "retry-after") {
            // Seconds or a date: anything longer is not a wait worth reading.
            retryAfter_ = value.left(64);
        } else if (name == "etag") {
            fields_.etag = value.left(maxFieldKept);
        } else if (name == "last-modified") {
            fields_.lastModified = value.left(maxFieldKept);
        } else if (name == "content-range") {
            fields_.contentRange = value.left(maxFieldKept);
        }
    }

    // Only a plain decimal number counts; two different ones make the body's end ambiguous.
    void contentLength(const QByteArray& value) {
        const bool digits = !value.isEmpty() && value.size() <= 18 &&
                            std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) {
            broken_ = u"longueur annoncée invalide"_s;
            return;
        }
        const qint64 length = value.toLongLong();
        if (length_ && *length_ != length) {
            broken_ = u"deux longueurs annoncées différentes"_s;
        }
        length_ = length;
    }

    // Whether the transfer goes on past this head.
    bool endOfHead() {
        if (status_ >= 100 && status_ < 200) {
            return true;  // an interim answer; the real one follows
        }
        long answered = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &answered);
        if (answered == 0) {
            return true;  // the proxy's answer to CONNECT, which curl judges itself
        }
        if (!broken_.isEmpty()) {
            failure_ = malformed(broken_);
            return false;
        }
        if (status_ == 407 && !t_.proxy.direct()) {
            if (!t_.proxy.hasCredentials()) {
                failure_ = proxy::wantsCredentials();
                return false;
            }
            // curl may answer with the credentials; a 407 with a body is the last word.
            pendingProxyRefusal_ = true;
            proxyRefused_ = true;
            return true;
        }
        head_ = Head{status_, chunked_ ? -1 : length_.value_or(-1), location_,
                     parseRetryAfter(retryAfter_, core::clock().wallNow()), fields_};
        const bool redirect = head_->redirects();
        const bool wanted = t_.streaming || !t_.readsBody || t_.readsBody(status_);
        const std::lock_guard lock(t_.mutex);
        t_.head = head_;
        if (redirect || !wanted) {
            stoppedAtHead_ = true;
            return false;
        }
        t_.postWake();
        return true;
    }

    size_t bodyPiece(QByteArrayView data) {
        if (pendingProxyRefusal_) {
            failure_ = proxy::refusedCredentials();
            return 0;
        }
        if (!t_.streaming) {
            if (body_.size() + data.size() > t_.maxBodySize) {
                failure_ = tooLongText(t_.maxBodySize);
                return 0;
            }
            body_.append(data);
            sinceData_.restart();
            return data.size();
        }
        std::unique_lock lock(t_.mutex);
        t_.room.wait(lock, [this] { return t_.abandoned || t_.queued < streamReadAhead; });
        if (t_.abandoned) {
            return 0;
        }
        t_.pieces.emplace_back(data.toByteArray());
        t_.queued += data.size();
        t_.postWake();
        sinceData_.restart();
        return data.size();
    }

    bool keepGoing() {
        {
            const std::lock_guard lock(t_.mutex);
            if (t_.abandoned) {
                return false;
            }
        }
        if (t_.idleTimeout.count() > 0 && sinceData_.elapsed() > t_.idleTimeout.count()) {
            failure_ = u"plus rien reçu depuis %1 s"_s.arg(t_.idleTimeout.count() / 1000.0);
            return false;
        }
        return true;
    }

    QString reason(CURLcode code, const QString& curlText) const {
        if (auto failure = connectionFailure(code, easy_, t_.proxy, t_.target, verdict_)) {
            return *failure;
        }
        if (connectTimedOut(code, easy_)) {
            return connectTooLong(t_.connectTimeout);
        }
        if (const auto framing = framingRefusal(code, curlText)) {
            return malformed(*framing);
        }
        switch (code) {
            case CURLE_OPERATION_TIMEDOUT:
                return timeoutText(t_.timeout);
            case CURLE_GOT_NOTHING:
            case CURLE_SEND_ERROR:
                return u"connexion fermée par le serveur"_s;
            case CURLE_RECV_ERROR:
                return u"connexion fermée par le serveur"_s;
            case CURLE_PARTIAL_FILE:
                return u"réponse coupée avant sa fin"_s;
            case CURLE_FILESIZE_EXCEEDED:
                // A stream's bound only catches lengths past 64 bits.
                return t_.streaming ? malformed(u"longueur annoncée invalide"_s)
                                    : tooLongText(t_.maxBodySize);
            case CURLE_WEIRD_SERVER_REPLY:
            case CURLE_UNSUPPORTED_PROTOCOL:
            case CURLE_BAD_CONTENT_ENCODING:
            case CURLE_HTTP2:
                return malformed(u"le serveur ne répond pas en HTTP valable"_s);
            default:
                return u"échec du transfert (%1)"_s.arg(curlText);
        }
    }

public:
    CertificateVerdict verdict_;

private:
    Transfer& t_;
    CURL* easy_;
    QElapsedTimer sinceData_;
    qint64 headBytes_ = 0;
    int status_ = 0;
    QByteArray retryAfter_;
    ReplyFields fields_;
    std::optional<qint64> length_;
    bool chunked_ = false;
    QByteArray location_;
    QString broken_;
    bool pendingProxyRefusal_ = false;  // the answer being read is the proxy's 407
    bool proxyRefused_ = false;         // the proxy answered 407 in this transfer
    std::optional<Head> head_;
    bool stoppedAtHead_ = false;
    std::optional<QString> failure_;
    QByteArray body_;
};

// The proxy for the transfer, found within its time limit; false when there is none to use
// (the transfer has then failed).
bool findProxy(const std::shared_ptr<Transfer>& t) {
    proxy::Choice choice = proxy::forUrl(t->target, t->deadline, [&t] { return t->isAbandoned(); });
    const std::lock_guard lock(t->mutex);
    t->findingProxy = false;
    if (!choice.unusable.isEmpty()) {
        t->fail(choice.unusable);
        return false;
    }
    t->proxy = std::move(choice);
    return true;
}

// Runs one exchange with curl; on the worker thread.
void perform(const std::shared_ptr<Transfer>& t) {
    if (!findProxy(t)) {
        return;
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        const std::lock_guard lock(t->mutex);
        t->fail(u"mémoire insuffisante"_s);
        return;
    }
    Reader reader(*t, easy);
    char curlText[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    headers = curl_slist_append(headers, "Accept-Encoding: identity");
    if (!t->contentType.isEmpty()) {
        headers =
            curl_slist_append(headers, QByteArray("Content-Type: " + t->contentType).constData());
    }
    for (const auto& [name, value] : t->headers) {
        const QByteArray line = name + ": " + value;
        // A line break would start another header, or end the request's head.
        if (std::ranges::none_of(line, [](char c) { return (c >= 0 && c < 0x20) || c == 0x7f; })) {
            headers = curl_slist_append(headers, line.constData());
        }
    }
    curl_easy_setopt(easy, CURLOPT_URL, t->url.constData());
    prepareConnection(easy, t->proxy);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, curlText);
    if (t->method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (t->method != "GET" || !t->body.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t->body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.constData());
        if (t->method != "POST") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t->method.constData());
        }
    }
    // The waiting thread ends the wait at the time limit; curl's own limit, a little later, only
    // ends the worker.
    const long limit = long(t->timeout.count()) + 1000;
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limit);
    // The connection itself has a shorter bound of its own (0 for curl would mean its default).
    const long connectLimit =
        t->connectTimeout.count() > 0 ? std::min(limit, long(t->connectTimeout.count())) : limit;
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectLimit);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Reader::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reader);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Reader::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reader);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Reader::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &reader);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    if (t->streaming) {
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, long(t->chunkSize));
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, streamSizeBound);
    } else {
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(t->maxBodySize));
    }
    CURLcode code = CURLE_OK;
    {
        const VerdictScope verdict(reader.verdict_);
        code = curl_easy_perform(easy);
    }
    reader.settle(code, curlText[0] != '\0' ? curlText : curl_easy_strerror(code));
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
}

struct HopResult {
    Head head;
    QByteArray body;
};

// One exchange: curl on a worker thread, the calling thread waiting with the request's flags
// and handing a stream's pieces to its handlers as they come.
Result<HopResult> exchange(const Request& request, const QUrl& url,
                           std::chrono::milliseconds timeout, qint64 chunkSize,
                           const StreamHandlers* handlers) {
    initializeCurl();
    auto t = std::make_shared<Transfer>();
    t->deadline = proxy::Clock::now() + timeout;
    // Path segments normalised ("//api" becomes "/api"), as the client has always sent them.
    t->url = url.adjusted(QUrl::NormalizePathSegments).toEncoded();
    t->target = url;
    t->method = request.method;
    t->body = request.body;
    t->contentType = request.contentType;
    t->timeout = timeout;
    t->idleTimeout = request.idleTimeout;
    t->connectTimeout = std::min(request.connectTimeout, timeout);
    t->headers = request.headers;
    t->streaming = handlers != nullptr;
    t->chunkSize = chunkSize;
    t->maxBodySize = request.maxBodySize;
    t->readsBody = request.readsBody;

    BoundedWait wait(timeout, request.waitFlags);
    QObject waker;
    std::optional<Error> handlerError;
    const auto drain = [&] {
        for (;;) {
            std::unique_lock lock(t->mutex);
            t->wakePosted = false;
            std::optional<Head> head;
            if (t->head && !t->headTaken) {
                t->headTaken = true;
                head = t->head;
            }
            std::deque<QByteArray> pieces;
            pieces.swap(t->pieces);
            t->queued = 0;
            const bool done = t->done;
            lock.unlock();
            t->room.notify_all();
            if (handlers != nullptr) {
                if (head && !head->redirects()) {
                    if (handlers->onFields) {
                        handlers->onFields(head->fields);
                    }
                    if (auto ok =
                            handlers->onHead(head->status, head->contentLength, head->retryAfter);
                        !ok) {
                        handlerError = ok.error();
                    }
                }
                for (const QByteArray& piece : pieces) {
                    for (qsizetype at = 0; !handlerError && at < piece.size(); at += chunkSize) {
                        const QByteArrayView part = QByteArrayView(piece).sliced(
                            at, std::min<qsizetype>(chunkSize, piece.size() - at));
                        if (auto ok = handlers->onData(part); !ok) {
                            handlerError = ok.error();
                        }
                    }
                }
            }
            if (handlerError || done) {
                wait.finish();
                return;
            }
            if (!head && pieces.empty()) {
                return;
            }
        }
    };
    {
        const std::lock_guard lock(t->mutex);
        t->waker = &waker;
        t->wake = drain;
    }
    if (!core::startWorker({"velmorand-http", [t] { perform(t); }, [t] { t->abandon(); }})) {
        return fail(describe(request, endingText()));
    }
    const bool inTime = wait.exec();
    bool findingProxy = false;
    std::optional<QString> failure;  // the worker's, once it has ended
    {
        const std::lock_guard lock(t->mutex);
        t->waker = nullptr;
        t->abandoned = !t->done;
        findingProxy = t->findingProxy;
        failure = t->done ? t->failure : std::nullopt;
    }
    t->room.notify_all();
    if (handlerError) {
        return fail(*handlerError);
    }
    if (!inTime && !wait.timedOut()) {
        return fail(describe(request, endingText()));  // the application quits
    }
    // A worker that failed just as the time ran out knows the better reason.
    if (!inTime && !failure) {
        return fail(describe(
            request, findingProxy ? proxy::lookupTimedOut() : timeoutText(request.timeout)));
    }
    if (failure) {
        return fail(describe(request, *failure));
    }
    return HopResult{*t->head, std::move(t->wholeBody)};
}

// Follows redirects for GET, at most 10, within one time limit; one from https to anything
// less is refused whatever the method.
Result<HopResult> withRedirects(const Request& request, qint64 chunkSize,
                                const StreamHandlers* handlers) {
    QElapsedTimer clock;
    clock.start();
    QUrl url(request.url);
    for (int redirects = 0;; ++redirects) {
        const QString scheme = url.scheme();
        if (scheme != u"http"_s && scheme != u"https"_s) {
            return fail(describe(request, redirects == 0 ? u"adresse non prise en charge"_s
                                                         : u"redirection refusée vers « %1 »"_s.arg(
                                                               url.toString())));
        }
        const auto left = request.timeout - std::chrono::milliseconds(clock.elapsed());
        if (left.count() <= 0) {
            return fail(describe(request, timeoutText(request.timeout)));
        }
        auto hop = exchange(request, url, left, chunkSize, handlers);
        if (!hop || !hop->head.redirects()) {
            return hop;
        }
        const QUrl next = url.resolved(QUrl::fromEncoded(hop->head.location));
        // Refused for every method, so that a person reads why rather than a bare 3xx.
        if (url.scheme() == u"https"_s && next.scheme() != u"https"_s) {
            return fail(describe(request, tls::insecureRedirect(next.toString())));
        }
        if (request.method != "GET") {
            return hop;
        }
        if (redirects == maxRedirects) {
            return fail(describe(request, u"trop de redirections"_s));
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
        if (handlers.onFields) {
            handlers.onFields(answer->head.fields);
        }
        if (auto ok = handlers.onHead(answer->head.status, answer->head.contentLength,
                                      answer->head.retryAfter);
            !ok) {
            return fail(ok.error());
        }
    }
    return {};
}

}  // namespace velmorand::net::impl
