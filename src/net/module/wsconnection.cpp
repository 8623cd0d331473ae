/*
 * Opens a WebSocket client connection and then carries its frames. dial() runs one Opening, whose
 * steps depend on each other: choose the proxy, let curl connect, send the upgrade request, read
 * the reply's head, judge it, then hand the curl handle and the bytes behind the head to a
 * CurlConnection. From there wslay does the framing: its callbacks land in WslayConnection, which
 * moves bytes through the virtual readSome() and writeSome(). A read failure is kept in failure_
 * and a write failure in sendError_, and ended() works out from this state whether the connection
 * is over.
 */
#include "net/module/wsconnection.h"

#include "core/clock.h"
#include "net/module/curlsupport.h"
#include "net/module/proxy.h"

#include <QList>

#include <curl/curl.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <ctime>

using namespace Qt::StringLiterals;

namespace velmorand::net {
namespace {

using Clock = std::chrono::steady_clock;

// What one call of receive() reads at most, so that a flood never keeps the connection's
// thread from its timers and its writer.
constexpr qint64 readBudget = 256 * 1024;
// How often a wait inside the opening looks whether it was abandoned.
constexpr std::chrono::milliseconds cancelCheck{100};

// The unexpected value converts to the result of run() as well as to the std::expected<void,
// DialFailure> of the steps, so one helper serves them all.
std::unexpected<DialFailure> refused(QString reason,
                                     std::optional<std::chrono::seconds> retryAfter = {}) {
    return std::unexpected(DialFailure{std::move(reason), retryAfter});
}

QString invalidOpening(const QString& why) {
    return u"réponse d'ouverture du canal invalide : %1"_s.arg(why);
}

QString openingTooLong(std::chrono::milliseconds limit) {
    return u"ouverture trop longue (plus de %1 ms)"_s.arg(limit.count());
}

// The reply's status line and fields, read strictly.
struct ReplyHead {
    int status = 0;
    QList<HeaderField> fields;

    // Gives each occurrence in order, so that a caller can tell a repeated field from a single
    // one. Names are compared byte for byte, and the lookups here use lower case.
    QList<QByteArray> values(QByteArrayView name) const {
        QList<QByteArray> found;
        for (const HeaderField& field : fields) {
            if (field.name == name) {
                found.append(field.value);
            }
        }
        return found;
    }
};

std::expected<ReplyHead, QString> parseHead(QByteArrayView head) {
    // Splitting at LF and then dropping one trailing CR accepts both line endings. A head
    // "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n\r\n" gives four pieces, the last two empty once
    // chopped; the loop below removes them and leaves the status line and one field.
    QList<QByteArray> lines = head.toByteArray().split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r')) {
            line.chop(1);
        }
    }
    while (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    ReplyHead reply;
    const QByteArray statusLine = lines.value(0);
    const QList<QByteArray> words = statusLine.split(' ');
    const bool versionOk = words.value(0) == "HTTP/1.1" || words.value(0) == "HTTP/1.0";
    const QByteArray code = words.value(1);
    // The code must be exactly three digits after a single space: "HTTP/1.1 1010" is refused, and
    // so is a double space, which makes the second word empty. value() returns an empty array past
    // the end, so an empty head is refused here too.
    if (!versionOk || code.size() != 3 ||
        !std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected(malformed(u"aucun statut"_s));
    }
    reply.status = code.toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        auto field = parseFieldLine(lines[i]);
        if (!field) {
            return std::unexpected(malformed(field.error()));
        }
        reply.fields.append(std::move(*field));
    }
    return reply;
}

// Compares whole tokens over all the lines of a field: "keep-alive, Upgrade" holds "upgrade",
// while "upgrade-x" does not.
bool hasToken(const QList<QByteArray>& values, QByteArrayView token) {
    for (const QByteArray& value : values) {
        for (const QByteArray& part : value.split(',')) {
            if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0) {
                return true;
            }
        }
    }
    return false;
}

// The bytes under the frames: curl's connection, or bytes given by a test.
class WslayConnection : public WsConnection {
public:
    // wslay keeps `this` as the callbacks' argument, so the object must stay at its address. No
    // callback runs during construction, when the derived readSome() and writeSome() do not exist
    // yet. If wslay cannot allocate, ctx_ stays null and failure_ is set: the object can still be
    // used, and ended() reports the reason.
    explicit WslayConnection(qint64 maxMessageSize, QByteArray leftover = {})
        : leftover_(std::move(leftover)) {
        wslay_event_callbacks callbacks{};
        callbacks.recv_callback = &WslayConnection::onRecv;
        callbacks.send_callback = &WslayConnection::onSend;
        callbacks.genmask_callback = &WslayConnection::onGenmask;
        callbacks.on_msg_recv_callback = &WslayConnection::onMessage;
        if (wslay_event_context_client_init(&ctx_, &callbacks, this) != 0) {
            ctx_ = nullptr;
            failure_ = u"mémoire insuffisante"_s;
            return;
        }
        wslay_event_config_set_max_recv_msg_length(ctx_, quint64(maxMessageSize));
        maxMessageSize_ = maxMessageSize;
    }

    ~WslayConnection() override {
        if (ctx_ != nullptr) {
            wslay_event_context_free(ctx_);
        }
    }

    void setHandlers(Handlers handlers) override { handlers_ = std::move(handlers); }

    // One call lets wslay read until the transport has nothing left, the budget is spent or
    // reading is disabled; the message handler runs inside it. The result says whether bytes
    // arrived, not whether a message was completed.
    bool receive() override {
        heard_ = false;
        more_ = false;
        budget_ = readBudget;
        if (ctx_ == nullptr || failure_ || !wslay_event_get_read_enabled(ctx_)) {
            return false;
        }
        // When onRecv failed, failure_ already holds the transport's reason and must not be
        // overwritten; the memory text is for an error that left none.
        if (wslay_event_recv(ctx_) != 0 && !failure_) {
            failure_ = u"mémoire insuffisante"_s;
        }
        flush();  // pongs and close replies go at once
        return heard_;
    }

    // True when the last receive() stopped at its budget and not on an empty transport. The bytes
    // left may already sit in curl's or TLS's buffers, where polling the socket does not show
    // them, so receive() has to be called again without waiting for the socket.
    bool more() const override { return more_ && !ended(); }

    bool reading() const override {
        return ctx_ != nullptr && !failure_ && wslay_event_get_read_enabled(ctx_);
    }

    bool sendText(const QByteArray& text) override { return queue(WSLAY_TEXT_FRAME, text); }

    void ping() override { queue(WSLAY_PING, {}); }

    void flush() override {
        if (ctx_ == nullptr || writeFailed_ || !wslay_event_want_write(ctx_)) {
            return;
        }
        // sendError_ is still empty when the failure did not come from writeSome(), for example
        // when no mask could be drawn; the general text then stands in. writeFailed_ is never
        // cleared, so nothing is written after this.
        if (wslay_event_send(ctx_) != 0) {
            writeFailed_ = true;
            if (sendError_.isEmpty()) {
                sendError_ = u"écriture impossible"_s;
            }
        }
    }

    bool wantsWrite() const override {
        return ctx_ != nullptr && !writeFailed_ && wslay_event_want_write(ctx_);
    }

    // A read failure ends the connection at once. A WebSocket close ends it only when reading is
    // disabled and nothing is left to write, so that the close frame goes out first. After a write
    // failure wantsWrite() is false, so a frame that can no longer leave does not hold up the end.
    std::optional<QString> ended() const override {
        if (failure_) {
            return failure_;
        }
        if (ctx_ == nullptr || wslay_event_get_read_enabled(ctx_) || wantsWrite()) {
            return std::nullopt;
        }
        return closedText();
    }

    QString sendError() const override { return sendError_; }

protected:
    // The transport's side: > 0 bytes moved, 0 nothing now, -1 failed (with `error`).
    virtual ssize_t readSome(quint8* buffer, size_t length, QString& error) = 0;
    // A failure here does not stop the reading, so a close frame that the server sent before can
    // still be received and reported.
    virtual ssize_t writeSome(const quint8* data, size_t length, QString& error) = 0;

private:
    // True means that the message was accepted and no write has failed, not that it has left: a
    // full socket keeps it in wslay's queue until a later flush(), and wantsWrite() tells so.
    // wslay copies the payload, so the caller's array is free on return. Once a close is queued
    // wslay takes no more messages, which gives the error below.
    bool queue(quint8 opcode, const QByteArray& payload) {
        if (ctx_ == nullptr || writeFailed_) {
            return false;
        }
        const wslay_event_msg message{opcode, reinterpret_cast<const quint8*>(payload.constData()),
                                      size_t(payload.size())};
        if (wslay_event_queue_msg(ctx_, &message) != 0) {
            sendError_ = u"la connexion n'est plus ouverte"_s;
            return false;
        }
        flush();
        return !writeFailed_;
    }

    // Why a connection that wslay closed ended: the server's close, or the close the client
    // sent because of what the server sent.
    QString closedText() const {
        QString why;
        quint16 code = closeCode_;
        // Without a close from the server, the code is the one the client sent, and it tells what
        // was wrong with the server's data. A message over the limit gives code 1009 and the text
        // "message du serveur trop long (…) : connexion fermée (code 1009)".
        if (!wslay_event_get_close_received(ctx_)) {
            code = wslay_event_get_status_code_sent(ctx_);
            switch (code) {
                case WSLAY_CODE_MESSAGE_TOO_BIG:
                    why =
                        u"message du serveur trop long (plus de %1 octets)"_s.arg(maxMessageSize_);
                    break;
                case WSLAY_CODE_INVALID_FRAME_PAYLOAD_DATA:
                    why = u"message texte du serveur en UTF-8 invalide"_s;
                    break;
                default:
                    why = u"trame WebSocket invalide"_s;
            }
        }
        QString text = u"connexion fermée (code %1)"_s.arg(code);
        if (!why.isEmpty()) {
            return why + u" : "_s + text;
        }
        // The server's own reason goes behind the code: a close with 1000 and "bye" reads
        // "connexion fermée (code 1000) : bye".
        if (!closeReason_.isEmpty()) {
            text += u" : "_s + closeReason_;
        }
        return text;
    }

    void handle(const wslay_event_on_msg_recv_arg& arg) {
        const QByteArrayView payload(arg.msg, qsizetype(arg.msg_length));
        switch (arg.opcode) {
            case WSLAY_TEXT_FRAME:
                // The close is only queued here; receive() flushes it after wslay returns.
                // Disabling the read keeps wslay from delivering what follows the bad message, and
                // lets ended() become true once the close has left.
                if (!payload.isValidUtf8()) {
                    wslay_event_queue_close(ctx_, WSLAY_CODE_INVALID_FRAME_PAYLOAD_DATA, nullptr,
                                            0);
                    wslay_event_shutdown_read(ctx_);
                    return;
                }
                // Text and binary messages reach the same handler, which is not told which kind it
                // got.
                [[fallthrough]];
            case WSLAY_BINARY_FRAME:
                if (handlers_.message) {
                    handlers_.message(payload.toByteArray());
                }
                return;
            case WSLAY_CONNECTION_CLOSE:
                closeCode_ = arg.status_code;
                // The payload of a close frame starts with its two-byte code, the reason following
                // as UTF-8. Five bytes thus carry a reason of three, and a payload of two carries
                // none.
                if (payload.size() > 2) {
                    closeReason_ = QString::fromUtf8(payload.sliced(2));
                }
                return;
            default:
                return;  // pings are answered by wslay; any frame counts as heard
        }
    }

    static ssize_t onRecv(wslay_event_context_ptr ctx, quint8* buffer, size_t length, int,
                          void* self) {
        auto& c = *static_cast<WslayConnection*>(self);
        // These bytes came before anything still in the transport, so they must be handed over
        // first or the frames would be out of order. They do not count against the budget, but
        // they do count as heard.
        if (!c.leftover_.isEmpty()) {
            const size_t n = std::min(length, size_t(c.leftover_.size()));
            std::memcpy(buffer, c.leftover_.constData(), n);
            c.leftover_.remove(0, qsizetype(n));
            c.heard_ = true;
            return ssize_t(n);
        }
        // Reporting "would block" makes wslay return normally and keep a half-read frame for the
        // next call; more_ records that the stop was the budget's and not the transport's.
        if (c.budget_ <= 0) {
            c.more_ = true;
            wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
            return -1;
        }
        QString error;
        // Capping the read at what is left keeps the budget from going below zero: with 1000 bytes
        // left, a 4096-byte buffer is filled with 1000 at most.
        const ssize_t n = c.readSome(buffer, std::min(length, size_t(c.budget_)), error);
        if (n > 0) {
            c.budget_ -= n;
            c.heard_ = true;
            return n;
        }
        return notDone(ctx, n, std::move(error), c.failure_);
    }

    static ssize_t onSend(wslay_event_context_ptr ctx, const quint8* data, size_t length, int,
                          void* self) {
        auto& c = *static_cast<WslayConnection*>(self);
        QString error;
        const ssize_t n = c.writeSome(data, length, error);
        if (n > 0) {
            return n;
        }
        return notDone(ctx, n, std::move(error), c.sendError_);
    }

    // What a read or a write that moved nothing tells wslay: try again later (n == 0), or stop,
    // with `error` kept in `failure` as the reason.
    template <class Reason>
    static ssize_t notDone(wslay_event_context_ptr ctx, ssize_t n, QString error, Reason& failure) {
        if (n == 0) {
            wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        } else {
            failure = std::move(error);
            wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
        }
        return -1;
    }

    // Masks from the system's CSPRNG, as the protocol asks of a client.
    static int onGenmask(wslay_event_context_ptr, quint8* buffer, size_t length, void*) {
        return RAND_bytes(buffer, int(length)) == 1 ? 0 : -1;
    }

    static void onMessage(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg,
                          void* self) {
        static_cast<WslayConnection*>(self)->handle(*arg);
    }

    wslay_event_context_ptr ctx_ = nullptr;
    Handlers handlers_;
    QByteArray leftover_;  // bytes that came behind the handshake's reply
    qint64 maxMessageSize_ = 0;
    qint64 budget_ = 0;
    bool heard_ = false;
    bool more_ = false;
    bool writeFailed_ = false;
    // Once set, receive() reads no more and ended() returns this text, so the first reason is the
    // one kept.
    std::optional<QString> failure_;
    QString sendError_;
    quint16 closeCode_ = 0;
    QString closeReason_;
};

// The connection that curl opened: its bytes move with curl_easy_recv and curl_easy_send, which
// go through TLS when there is some.
class CurlConnection final : public WslayConnection {
public:
    // Takes ownership of `easy`. The socket belongs to that handle: it is for polling only, and
    // must not be closed by whoever gets it from socket().
    CurlConnection(CURL* easy, int socket, qint64 maxMessageSize, QByteArray leftover)
        : WslayConnection(maxMessageSize, std::move(leftover)), easy_(easy), socket_(socket) {}

    // Cleaning up the handle closes the connection. Nothing is flushed first, so frames still
    // queued are lost.
    ~CurlConnection() override { curl_easy_cleanup(easy_); }

    int socket() const override { return socket_; }

protected:
    ssize_t readSome(quint8* buffer, size_t length, QString& error) override {
        size_t n = 0;
        const CURLcode code = curl_easy_recv(easy_, buffer, length, &n);
        if (code == CURLE_AGAIN) {
            return 0;
        }
        if (code == CURLE_OK && n > 0) {
            return ssize_t(n);
        }
        // CURLE_OK with no bytes is the peer's orderly end of the stream, not "nothing now", which
        // curl reports as CURLE_AGAIN.
        error = code == CURLE_OK
                    ? u"connexion fermée par le serveur"_s
                    : u"connexion coupée (%1)"_s.arg(QString::fromUtf8(curl_easy_strerror(code)));
        return -1;
    }

    ssize_t writeSome(const quint8* data, size_t length, QString& error) override {
        size_t n = 0;
        const CURLcode code = curl_easy_send(easy_, data, length, &n);
        if (code == CURLE_AGAIN) {
            return 0;
        }
        if (code == CURLE_OK) {
            return ssize_t(n);
        }
        error = u"connexion coupée (%1)"_s.arg(QString::fromUtf8(curl_easy_strerror(code)));
        return -1;
    }

private:
    CURL* easy_;
    int socket_;
};

// Runs the framing without a network. `read` is called whenever the previous chunk is used up, and
// an empty chunk means the end of the stream; a chunk longer than wslay's buffer is handed over in
// pieces. What is written is dropped and reported as sent.
class BytesConnection final : public WslayConnection {
public:
    BytesConnection(std::function<QByteArray()> read, qint64 maxMessageSize)
        : WslayConnection(maxMessageSize), read_(std::move(read)) {}

    int socket() const override { return -1; }

protected:
    ssize_t readSome(quint8* buffer, size_t length, QString& error) override {
        if (pending_.isEmpty()) {
            pending_ = read_();
        }
        if (pending_.isEmpty()) {
            error = u"connexion fermée par le serveur"_s;
            return -1;
        }
        const size_t n = std::min(length, size_t(pending_.size()));
        std::memcpy(buffer, pending_.constData(), n);
        pending_.remove(0, qsizetype(n));
        return ssize_t(n);
    }

    ssize_t writeSome(const quint8*, size_t length, QString&) override { return ssize_t(length); }

private:
    std::function<QByteArray()> read_;
    QByteArray pending_;
};

// What curl reports while it opens the way: the proxy's CONNECT reply, counted against the bound,
// and whether the opening was abandoned.
struct OpeningWatch {
    const std::atomic<bool>& cancelled;
    qint64 headBytes = 0;
    bool headTooLong = false;

    static size_t onHeader(char*, size_t size, size_t count, void* self) {
        auto& watch = *static_cast<OpeningWatch*>(self);
        watch.headBytes += qint64(size * count);
        // Returning anything but the size given makes curl abort the transfer with a plain write
        // error, so the flag is what lets failureText() name the real cause. The count is not
        // reset between replies: a 407 and the 200 after it add up.
        if (watch.headBytes > maxHeadSize) {
            watch.headTooLong = true;
            return 0;
        }
        return size * count;
    }
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<OpeningWatch*>(self)->cancelled.load() ? 1 : 0;
    }
};

// Waits until the socket can be read or written, the deadline passes (false) or the opening is
// abandoned (false).
bool waitFor(int socket, short events, Clock::time_point deadline,
             const std::atomic<bool>& cancelled) {
    for (;;) {
        if (cancelled.load()) {
            return false;
        }
        // Rounded up, so that a remaining 0.3 ms becomes a poll of 1 ms and not an early timeout.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{socket, events, 0};
        // The wait goes in slices so that the flag is seen: 250 ms left are waited as 100, 100 and
        // 50. An interrupted poll just goes round again. An error or hang-up on the socket also
        // counts as ready, and the curl call that follows reports it.
        const int ready = ::poll(&entry, 1, int(std::min(left, cancelCheck).count()));
        if (ready > 0) {
            return true;
        }
    }
}

QByteArray randomKey() {
    QByteArray key(16, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), int(key.size()));
    return key.toBase64();
}

// The path and query are sent encoded, an empty path as "/", and the fragment stays out. No
// extension or subprotocol is asked for, which judgeUpgradeReply() relies on.
QByteArray upgradeRequest(const QUrl& url, const QByteArray& key) {
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty()) {
        target = "/";
    }
    if (url.hasQuery()) {
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    }
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    // QUrl gives an IPv6 host without its brackets; they are needed to tell its colons from the
    // port's. port() is -1 when the URL names none, and Host then leaves it out.
    if (host.contains(':')) {
        host = '[' + host + ']';
    }
    if (url.port() >= 0) {
        host += ':' + QByteArray::number(url.port());
    }
    return "GET " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
           "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// One attempt, for a single call of run(). It owns easy_ until the connection takes it over, and
// keeps a reference to the caller's flag, which must outlive it.
class Opening {
public:
    // The deadline starts here and bounds the proxy lookup and the waits of sendAll() and
    // readHead(); curl gets its own timeouts in connect().
    Opening(const QUrl& url, const DialOptions& options, const std::atomic<bool>& cancelled)
        : url_(url),
          options_(options),
          cancelled_(cancelled),
          deadline_(Clock::now() + options.limit),
          watch_{cancelled} {}

    ~Opening() {
        // Null after a successful run(), which gave the handle away; otherwise this closes
        // whatever a failed step left open.
        if (easy_ != nullptr) {
            curl_easy_cleanup(easy_);
        }
    }

    DialResult run() {
        const net::proxy::Choice proxy =
            net::proxy::forUrl(url_, deadline_, [this] { return cancelled_.load(); });
        if (!proxy.unusable.isEmpty()) {
            return refused(proxy.unusable);
        }
        if (auto connected = connect(proxy); !connected) {
            return std::unexpected(connected.error());
        }
        const QByteArray key = randomKey();
        if (auto sent = sendAll(upgradeRequest(url_, key)); !sent) {
            return std::unexpected(sent.error());
        }
        auto received = readHead();
        if (!received) {
            return std::unexpected(received.error());
        }
        // Not negative, since readHead() succeeds only once the end of the head is there.
        const qsizetype end = endOfHead(*received);
        if (auto judged = judgeUpgradeReply(QByteArrayView(*received).first(end), key,
                                            core::clock().wallNow());
            !judged) {
            return std::unexpected(judged.error());
        }
        // exchange() leaves easy_ null so that the destructor does not free the handle too. If a
        // reply of 139 bytes has a head of 129, the other 10 are the start of the server's first
        // frames and go along as leftover; dropping them would break the framing.
        auto connection = std::make_unique<CurlConnection>(
            std::exchange(easy_, nullptr), socket_, options_.maxMessageSize, received->sliced(end));
        return connection;
    }

private:
    // Lookup, the proxy's tunnel and TLS, as curl does them for every request.
    std::expected<void, DialFailure> connect(const net::proxy::Choice& proxy) {
        initializeCurl();
        easy_ = curl_easy_init();
        if (easy_ == nullptr) {
            return refused(u"mémoire insuffisante"_s);
        }
        QUrl asHttp = url_;
        // http and https have the same default ports as ws and wss, so curl reaches the same
        // server, with TLS for wss; the upgrade itself is done by this class.
        asHttp.setScheme(url_.scheme() == u"wss"_s ? u"https"_s : u"http"_s);
        const QByteArray address = asHttp.toEncoded();
        curl_easy_setopt(easy_, CURLOPT_URL, address.constData());
        prepareConnection(easy_, proxy, verdict_);
        // curl stops once the connection, tunnel and TLS are up, without sending a request;
        // curl_easy_send and curl_easy_recv work only on such a handle.
        curl_easy_setopt(easy_, CURLOPT_CONNECT_ONLY, 1L);
        // A connect the kernel is still retrying is given up at its own limit, so that the next
        // dial starts afresh as soon as the way is open again.
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                         long(std::min(options_.connectLimit, options_.limit).count()));
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, long(options_.limit.count()));
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &OpeningWatch::onHeader);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &watch_);
        curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &OpeningWatch::onProgress);
        curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, &watch_);
        // curl calls the progress function only with this off; without it a cancellation would go
        // unseen during curl_easy_perform.
        curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
        const CURLcode code = curl_easy_perform(easy_);
        if (code != CURLE_OK) {
            return refused(failureText(code, proxy, asHttp, verdict_));
        }
        curl_socket_t socket = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
            socket == CURL_SOCKET_BAD) {
            return refused(u"connexion impossible (aucune socket ouverte)"_s);
        }
        socket_ = socket;
        // verdict_ ends with this Opening, while easy_ lives on in the CurlConnection.
        forgetVerdict(easy_);
        // What the kernel holds for the channel before TCP makes the server wait: left to grow,
        // it reached megabytes under a flood.
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &options_.receiveWindow,
                     sizeof options_.receiveWindow);
        return {};
    }

    // The order matters: an oversized head and a cancellation both reach curl as a callback's
    // refusal, whose code says little, so the flags are looked at first. The connect limit is
    // named only when it is shorter than the whole limit; when they are equal, the general timeout
    // text is used.
    QString failureText(CURLcode code, const net::proxy::Choice& proxy, const QUrl& asHttp,
                        const CertificateVerdict& verdict) const {
        if (watch_.headTooLong) {
            return headTooLong();
        }
        if (cancelled_.load()) {
            return u"ouverture abandonnée"_s;
        }
        if (auto failure = connectionFailure(code, easy_, proxy, asHttp, verdict)) {
            return *failure;
        }
        if (connectTimedOut(code, easy_) && options_.connectLimit < options_.limit) {
            return connectTooLong(options_.connectLimit);
        }
        if (code == CURLE_OPERATION_TIMEDOUT) {
            return openingTooLong(options_.limit);
        }
        return u"connexion impossible (%1)"_s.arg(QString::fromUtf8(curl_easy_strerror(code)));
    }

    std::expected<void, DialFailure> sendAll(const QByteArray& request) {
        qsizetype sent = 0;
        // curl may take only part of the request: if 150 of 200 bytes go, the next call starts at
        // offset 150 with 50 left. After CURLE_AGAIN the same bytes are offered again once the
        // socket is writable.
        while (sent < request.size()) {
            size_t n = 0;
            const CURLcode code = curl_easy_send(easy_, request.constData() + sent,
                                                 size_t(request.size() - sent), &n);
            if (code == CURLE_AGAIN) {
                if (!waitFor(socket_, POLLOUT, deadline_, cancelled_)) {
                    return refused(stopText());
                }
                continue;
            }
            if (code != CURLE_OK) {
                return refused(u"connexion fermée pendant l'ouverture"_s);
            }
            sent += qsizetype(n);
        }
        return {};
    }

    // The reply's head and whatever came behind it in the same reads.
    std::expected<QByteArray, DialFailure> readHead() {
        QByteArray received;
        char buffer[16 * 1024];
        while (endOfHead(received) < 0) {
            // Checked before each read and only while the blank line is missing, so the buffer can
            // pass the bound by at most one read of 16 KiB.
            if (received.size() > maxHeadSize) {
                return refused(headTooLong());
            }
            size_t n = 0;
            const CURLcode code = curl_easy_recv(easy_, buffer, sizeof buffer, &n);
            if (code == CURLE_AGAIN) {
                if (!waitFor(socket_, POLLIN, deadline_, cancelled_)) {
                    return refused(stopText());
                }
                continue;
            }
            if (code != CURLE_OK || n == 0) {
                return refused(received.isEmpty()
                                   ? u"connexion fermée pendant l'ouverture"_s
                                   : malformed(u"réponse coupée avant la fin de l'en-tête"_s));
            }
            received.append(buffer, qsizetype(n));
        }
        return received;  // a head past the bound is refused when it is judged
    }

    // waitFor() returns false both for a cancellation and for the deadline; the flag tells them
    // apart.
    QString stopText() const {
        return cancelled_.load() ? u"ouverture abandonnée"_s : openingTooLong(options_.limit);
    }

    QUrl url_;
    DialOptions options_;
    const std::atomic<bool>& cancelled_;
    Clock::time_point deadline_;
    OpeningWatch watch_;
    CertificateVerdict verdict_;  // read by OpenSSL while easy_ opens the connection
    CURL* easy_ = nullptr;
    int socket_ = -1;
};

}  // namespace

qsizetype endOfHead(QByteArrayView received) {
    const qsizetype crlf = received.indexOf("\r\n\r\n");
    const qsizetype lf = received.indexOf("\n\n");
    // Takes whichever blank line ends first: crlf + 4 <= lf + 2 is the test, shortened. In
    // "A\n\nB\r\n\r\n" lf is 1 and crlf is 4, so the head ends at 3 and the rest belongs to what
    // follows. The result is the offset just past the blank line, or -1 when there is none yet.
    if (crlf >= 0 && (lf < 0 || crlf + 2 <= lf)) {
        return crlf + 4;
    }
    return lf >= 0 ? lf + 2 : -1;
}

// The key is hashed as the base64 text that was sent, not decoded first. The 20-byte digest
// becomes 28 characters.
QByteArray expectedAccept(QByteArrayView key) {
    const QByteArray input = key.toByteArray() + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.constData()), size_t(input.size()), digest);
    return QByteArray(reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH).toBase64();
}

// `head` runs up to and including the blank line, and `key` must be the one sent in the request.
// `now` is passed in for reading Retry-After, so the result depends on the arguments alone.
std::expected<void, DialFailure> judgeUpgradeReply(QByteArrayView head, QByteArrayView key,
                                                   std::chrono::system_clock::time_point now) {
    if (head.size() > maxHeadSize) {
        return refused(headTooLong());
    }
    const auto reply = parseHead(head);
    if (!reply) {
        return refused(reply.error());
    }
    if (reply->status != 101) {
        const auto retryAfter = parseRetryAfter(reply->values("retry-after").value(0), now);
        if (reply->status >= 300 && reply->status < 400) {
            return refused(
                u"redirection refusée (HTTP %1) : le canal ne suit pas les redirections"_s.arg(
                    reply->status),
                retryAfter);
        }
        return refused(u"le serveur refuse le canal (HTTP %1)"_s.arg(reply->status), retryAfter);
    }
    const QList<QByteArray> upgrade = reply->values("upgrade");
    if (upgrade.size() != 1 || upgrade[0].compare("websocket", Qt::CaseInsensitive) != 0) {
        return refused(invalidOpening(u"« Upgrade: websocket » manque"_s));
    }
    if (!hasToken(reply->values("connection"), "upgrade")) {
        return refused(invalidOpening(u"« Connection: Upgrade » manque"_s));
    }
    const QList<QByteArray> accept = reply->values("sec-websocket-accept");
    // Base64 is case-sensitive, so this comparison is exact, unlike those of the two fields above.
    // Exactly one value is accepted; a repeated field is refused even if one of them matches.
    if (accept.size() != 1 || accept[0] != expectedAccept(key)) {
        return refused(invalidOpening(u"Sec-WebSocket-Accept ne correspond pas à la clé"_s));
    }
    // The request offered neither, so a server that answers with one would speak a form of the
    // protocol this client did not agree to, such as compressed frames.
    for (const char* unasked : {"sec-websocket-extensions", "sec-websocket-protocol"}) {
        if (!reply->values(unasked).isEmpty()) {
            return refused(invalidOpening(u"le serveur impose un en-tête non demandé"_s));
        }
    }
    return {};
}

// Blocks the calling thread until the channel is open or refused; `cancelled` may be set from
// another thread meanwhile and must outlive the call.
DialResult dial(const QUrl& url, const DialOptions& options, const std::atomic<bool>& cancelled) {
    return Opening(url, options, cancelled).run();
}

std::unique_ptr<WsConnection> connectionOverBytes(std::function<QByteArray()> read,
                                                  qint64 maxMessageSize) {
    return std::make_unique<BytesConnection>(std::move(read), maxMessageSize);
}

}  // namespace velmorand::net
