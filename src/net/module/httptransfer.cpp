#include "net/module/httptransfer.h"

#include "core/clock.h"
#include "net/module/httpverdict.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace velmorand::net::http {
namespace {

// A stream has no size bound of its own, but curl checks an announced length against a bound
// only when there is one: this one lets it refuse a length that does not fit in 64 bits.
constexpr curl_off_t streamSizeBound = curl_off_t(1) << 50;

// The most kept of a validator or a range field: real ones are a few dozen bytes.
constexpr qsizetype maxFieldKept = 256;

// The whole exchange ends at the request's time limit on the loop; curl's own limit, a little
// later, only backs it up.
constexpr long curlLimitMargin = 1000;

}  // namespace

Transfer::Transfer(Order order, std::shared_ptr<Delivery> delivery)
    : order_(std::move(order)), delivery_(std::move(delivery)) {
    // Path segments normalised ("//api" becomes "/api"), as the client has always sent them.
    url_ = order_.target.adjusted(QUrl::NormalizePathSegments).toEncoded();
}

Transfer::~Transfer() {
    if (easy_ != nullptr) {
        curl_easy_cleanup(easy_);
    }
    curl_slist_free_all(headers_);
}

core::Result<void> Transfer::prepare(proxy::Choice proxy) {
    proxy_ = std::move(proxy);
    easy_ = curl_easy_init();
    if (easy_ == nullptr) {
        return core::fail(u"mémoire insuffisante"_s);
    }
    headers_ = curl_slist_append(nullptr, "Expect:");
    headers_ = curl_slist_append(headers_, "Accept-Encoding: identity");
    if (!order_.contentType.isEmpty()) {
        headers_ = curl_slist_append(headers_,
                                     QByteArray("Content-Type: " + order_.contentType).constData());
    }
    for (const auto& [name, value] : order_.headers) {
        const QByteArray line = name + ": " + value;
        // A line break would start another header, or end the request's head, and curl reads an
        // empty value as "leave this header out". Such a header fails the request rather than go
        // missing: Range and If-Range only mean something together.
        const bool control =
            std::ranges::any_of(line, [](char c) { return (c >= 0 && c < 0x20) || c == 0x7f; });
        if (name.isEmpty() || value.isEmpty() || control) {
            return core::fail(core::ErrorKind::Invalid, u"en-tête de requête invalide"_s);
        }
        headers_ = curl_slist_append(headers_, line.constData());
    }
    curl_easy_setopt(easy_, CURLOPT_URL, url_.constData());
    prepareConnection(easy_, proxy_, verdict_);
    // A connection of its own, as each request has always had: the loop's transfers share curl's
    // pool of connections, and one kept from an earlier request would skip this one's proxy and
    // certificate checks.
    curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, curlText_);
    if (order_.method == "HEAD") {
        curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (order_.method != "GET" || !order_.body.isEmpty()) {
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(order_.body.size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, order_.body.constData());
        if (order_.method != "POST") {
            curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, order_.method.constData());
        }
    }
    const long limit = long(order_.timeout.count()) + curlLimitMargin;
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, limit);
    // The connection itself has a shorter bound of its own (0 for curl would mean its default).
    const long connectLimit = order_.connectTimeout.count() > 0
                                  ? std::min(limit, long(order_.connectTimeout.count()))
                                  : limit;
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, connectLimit);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (order_.streaming) {
        curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, long(order_.chunkSize));
        curl_easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE, streamSizeBound);
    } else {
        curl_easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(order_.maxBodySize));
    }
    return {};
}

void Transfer::resume() {
    if (easy_ != nullptr && std::exchange(paused_, false)) {
        if (heard_) {
            heard_(false);
        }
        curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
}

void Transfer::settle(CURLcode code) {
    delivery_->finish(outcome(code));
}

core::Result<Answer> Transfer::outcome(CURLcode code) const {
    if (failure_) {
        return core::fail(*failure_);
    }
    if (stoppedAtHead_) {
        return Answer{*head_, {}};
    }
    if (code != CURLE_OK) {
        // A proxy that refused the credentials may break the exchange off after its 407.
        if (proxyRefused_ && !head_) {
            return core::fail(core::ErrorKind::Refused, proxy::refusedCredentials());
        }
        const QString text =
            QString::fromUtf8(curlText_[0] != '\0' ? curlText_ : curl_easy_strerror(code));
        return core::fail(curlFailure({.code = code,
                                       .curlText = text,
                                       .easy = easy_,
                                       .proxy = &proxy_,
                                       .target = order_.target,
                                       .verdict = &verdict_,
                                       .streaming = order_.streaming,
                                       .maxBodySize = order_.maxBodySize,
                                       .timeout = order_.fullTimeout,
                                       .connectTimeout = order_.connectTimeout}));
    }
    if (!head_) {
        return core::fail(malformedReply(u"aucun statut"_s));
    }
    if (pendingProxyRefusal_) {
        return core::fail(core::ErrorKind::Refused, proxy::refusedCredentials());
    }
    return Answer{*head_, body_};
}

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->header(QByteArrayView(data, qsizetype(size * count)));
}

size_t Transfer::onBody(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->bodyPiece(QByteArrayView(data, qsizetype(size * count)));
}

size_t Transfer::header(QByteArrayView line) {
    headBytes_ += line.size();
    if (heard_) {
        heard_(false);
    }
    if (headBytes_ > maxHeadSize) {
        failure_ = core::Error(core::ErrorKind::Invalid, headTooLong());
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

void Transfer::startHead(QByteArrayView statusLine) {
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

void Transfer::field(const HeaderField& field) {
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
void Transfer::contentLength(const QByteArray& value) {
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
bool Transfer::endOfHead() {
    if (status_ >= 100 && status_ < 200) {
        return true;  // an interim answer; the real one follows
    }
    long answered = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &answered);
    if (answered == 0) {
        return true;  // the proxy's answer to CONNECT, which curl judges itself
    }
    if (!broken_.isEmpty()) {
        failure_ = malformedReply(broken_);
        return false;
    }
    if (status_ == 407 && !proxy_.direct()) {
        if (!proxy_.hasCredentials()) {
            failure_ = core::Error(core::ErrorKind::Refused, proxy::wantsCredentials());
            return false;
        }
        // curl may answer with the credentials; a 407 with a body is the last word.
        pendingProxyRefusal_ = true;
        proxyRefused_ = true;
        return true;
    }
    head_ = Head{status_, chunked_ ? -1 : length_.value_or(-1), location_,
                 parseRetryAfter(retryAfter_, core::clock().wallNow()), fields_};
    const bool wanted = order_.streaming || !order_.readsBody || order_.readsBody(status_);
    if (order_.streaming) {
        delivery_->offerHead(*head_);
    }
    if (head_->redirects() || !wanted) {
        stoppedAtHead_ = true;
        return false;
    }
    return true;
}

size_t Transfer::bodyPiece(QByteArrayView data) {
    if (pendingProxyRefusal_) {
        failure_ = core::Error(core::ErrorKind::Refused, proxy::refusedCredentials());
        return 0;
    }
    // Heard before it is kept or handed over: the caller may act on the piece (and on the time)
    // at once.
    if (heard_) {
        heard_(false);
    }
    if (!order_.streaming) {
        if (body_.size() + data.size() > order_.maxBodySize) {
            failure_ = core::Error(core::ErrorKind::Invalid, tooLongText(order_.maxBodySize));
            return 0;
        }
        body_.append(data);
        return data.size();
    }
    if (!delivery_->offer(data)) {
        // curl hands the same bytes again once resumed.
        paused_ = true;
        if (heard_) {
            heard_(true);
        }
        return CURL_WRITEFUNC_PAUSE;
    }
    return data.size();
}

}  // namespace velmorand::net::http
