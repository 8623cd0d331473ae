#include "ws/client.h"

#include "core/proxy.h"
#include "core/tlserrors.h"
#include "debug/log.h"
#include "ws/liveness.h"
#include "ws/systemevents.h"

#include <QMutex>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <deque>

using namespace Qt::StringLiterals;

namespace velmorand::ws {

// The outgoing queue: bounded, first in first out, safe to use from any thread. Nobody ever
// waits on it: a full queue refuses the new message.
class SendQueue {
public:
    bool push(const models::WSOut& message) {
        const QMutexLocker lock(&mutex_);
        if (std::ssize(items_) >= queueCapacity) {
            return false;
        }
        items_.push_back(message);
        return true;
    }

    std::optional<models::WSOut> take() {
        const QMutexLocker lock(&mutex_);
        if (items_.empty()) {
            return std::nullopt;
        }
        models::WSOut message = std::move(items_.front());
        items_.pop_front();
        return message;
    }

private:
    QMutex mutex_;
    std::deque<models::WSOut> items_;
};

namespace {

// What the kernel holds for the channel before TCP makes the server wait. Left to grow, it
// reached megabytes under a flood, the socket read all of it at once and the heap kept that
// high-water mark. Whole messages of any size still pass: the socket's own buffer is not bounded.
constexpr int receiveWindow = 256 * 1024;

const QString dialFailedText = u"Connexion impossible — retry 3s"_s;
const QString connectedText = u"Connecté"_s;
const QString disconnectedText = u"Déconnecté"_s;

models::WSOut greeting() {
    models::WSOut hello;
    hello.Type = u"hello"_s;
    return hello;
}

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
constexpr auto socketError = &QWebSocket::errorOccurred;
#else
constexpr auto socketError = qOverload<QAbstractSocket::SocketError>(&QWebSocket::error);
#endif

QString errorText(const QWebSocket& conn, const QString& fallback) {
    if (const auto proxyFailure = core::proxy::channelFailure(conn.requestUrl(), conn.error())) {
        return *proxyFailure;
    }
    const QString text = conn.errorString();
    return text.isEmpty() ? fallback : text;
}

// Why opening failed. TLS failures and redirects (never followed) are told in the person's
// words; anything else in the WebSocket layer's.
QString dialErrorText(const QWebSocket& conn, const core::tls::Handshake& handshake) {
    const QUrl url = conn.requestUrl();
    if (const auto tlsFailure = handshake.failure(
            url.scheme() == u"wss"_s, conn.error() == QAbstractSocket::SslHandshakeFailedError,
            conn.error() == QAbstractSocket::RemoteHostClosedError, url.host())) {
        return *tlsFailure;
    }
    static const QRegularExpression redirect(u"status code: (3\\d\\d)"_s);
    if (const auto found = redirect.match(conn.errorString()); found.hasMatch()) {
        return u"redirection refusée (HTTP %1) : le canal ne suit pas les redirections"_s.arg(
            found.captured(1));
    }
    return errorText(conn, u"connexion impossible"_s);
}

// Why reading ended: the network's error, or else the close the server sent.
core::Error readError(const QWebSocket& conn) {
    if (conn.error() != QAbstractSocket::UnknownSocketError && !conn.errorString().isEmpty()) {
        return core::Error(conn.errorString());
    }
    QString text = u"connexion fermée (code %1)"_s.arg(int(conn.closeCode()));
    if (!conn.closeReason().isEmpty()) {
        text += u" : "_s + conn.closeReason();
    }
    return core::Error(text);
}

// The disconnect signal of one connection: raised once, by its reading side, and watched by
// the connection loop and by the connection's writer.
class DoneSignal : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool isRaised() const { return raised_; }
    void raise() {
        if (!raised_) {
            raised_ = true;
            Q_EMIT raised();
        }
    }

Q_SIGNALS:
    void raised();

private:
    bool raised_ = false;
};

// The writing side of one connection. It takes a message from the queue only to write it,
// writes only on its own connection and stops for good at the disconnect signal or at the
// first failed write, so it never touches a later connection.
class Writer : public QObject {
public:
    Writer(QWebSocket* conn, DoneSignal* done, SendQueue& send)
        : QObject(done), conn_(conn), done_(done), send_(send) {}

    // Takes the next message only once the socket has handed the previous one to the system, so
    // that a peer that stops reading leaves the messages in the bounded queue.
    void pump() {
        while (!ended_ && !done_->isRaised() && conn_->bytesToWrite() == 0) {
            const auto message = send_.take();
            if (!message) {
                return;
            }
            write(models::encodeWSOut(*message));
        }
    }

private:
    void write(const QByteArray& text) {
        const QString message = QString::fromUtf8(text);
        debug::Log("WS send: %s", message);
        if (conn_->state() != QAbstractSocket::ConnectedState) {
            fail(u"la connexion n'est plus ouverte"_s);
            return;
        }
        if (conn_->sendTextMessage(message) != text.size()) {
            fail(errorText(*conn_, u"écriture incomplète"_s));
        }
    }

    // The message is lost; ending the connection is left to the reading side.
    void fail(const QString& error) {
        debug::StandardLog(u"ws write: "_s + error);
        ended_ = true;
    }

    QWebSocket* conn_;
    DoneSignal* done_;
    SendQueue& send_;
    bool ended_ = false;
};

}  // namespace

// The connection loop. It lives on the client's thread and so do its sockets: every handler
// below runs there, one at a time.
class Loop : public QObject {
    Q_OBJECT
public:
    Loop(QString url, std::shared_ptr<SendQueue> send, MsgCallback onMsg, StateCallback onState,
         Timings timings)
        : send(std::move(send)),
          onMsg(std::move(onMsg)),
          onState(std::move(onState)),
          url(std::move(url)),
          timings_(timings) {}

    void Connect() {
        debug::Log("WS Connect -> %s", url);
        if (held_) {
            dialOnRelease_ = true;
            return;
        }
        dial();
    }

    // Before the thread runs only.
    void hold() { held_ = true; }

    void release() {
        held_ = false;
        if (std::exchange(dialOnRelease_, false)) {
            dial();
        }
    }

    // A message was queued: the open connection's writer, if any, takes it.
    void wake() {
        if (writer_) {
            writer_->pump();
        }
    }

    void stop() {
        stopped_ = true;
        const auto sockets = findChildren<QWebSocket*>(Qt::FindDirectChildrenOnly);
        for (QWebSocket* socket : sockets) {
            socket->disconnect();  // no handler runs while the connection goes
            delete socket;
        }
        conn = nullptr;
        done = nullptr;
    }

private:
    void dial() {
        if (stopped_) {
            return;
        }
        auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        // A frame longer than this is refused from its header, before its payload is read.
        socket->setMaxAllowedIncomingFrameSize(maxIncomingMessageSize);
        socket->setMaxAllowedIncomingMessageSize(maxIncomingMessageSize);
        auto* limit = new QTimer(socket);
        limit->setSingleShot(true);
        limit->setTimerType(Qt::PreciseTimer);
        auto settled = std::make_shared<bool>(false);
        auto tls = std::make_shared<core::tls::Handshake>();
        connect(socket, &QWebSocket::sslErrors, this,
                [tls](const QList<QSslError>& errors) { tls->certificateErrors = errors; });

        const auto failed = [this, socket, limit, settled](const core::Error& error) {
            if (!std::exchange(*settled, true)) {
                limit->stop();
                dialFailed(socket, error);
            }
        };
        connect(socket, &QWebSocket::connected, this, [this, socket, limit, settled] {
            if (!std::exchange(*settled, true)) {
                limit->stop();
                opened(socket);
            }
        });
        connect(socket, socketError, this,
                [socket, failed, tls] { failed(core::Error(dialErrorText(*socket, *tls))); });
        connect(socket, &QWebSocket::disconnected, this, [socket, failed] {
            failed(core::Error(errorText(*socket, u"connexion fermée pendant l'ouverture"_s)));
        });
        connect(limit, &QTimer::timeout, this, [this, failed] {
            failed(core::Error(
                u"ouverture trop longue (plus de %1 ms)"_s.arg(timings_.openLimit.count())));
        });
        limit->start(timings_.openLimit);
        socket->setProxy(core::proxy::forChannel(QUrl(url)));
        socket->open(QNetworkRequest(QUrl(url)));
        // The TLS socket underneath exists once opening has begun.
        if (auto* tcp = socket->findChild<QSslSocket*>()) {
            connect(tcp, &QSslSocket::encrypted, this, [tls] { tls->encrypted = true; });
        }
    }

    void dialFailed(QWebSocket* socket, const core::Error& error) {
        debug::Log("WS Dial error: %v", error);
        onState(false, dialFailedText);
        socket->abort();
        socket->deleteLater();
        QTimer::singleShot(timings_.retryAfterDialError, Qt::PreciseTimer, this, &Loop::dial);
    }

    void opened(QWebSocket* socket) {
        // QWebSocket keeps its TCP (or TLS) socket as its child.
        if (auto* tcp = socket->findChild<QAbstractSocket*>()) {
            tcp->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, receiveWindow);
        }
        conn = socket;
        done = new DoneSignal(socket);
        debug::Log("WS Connected");
        onState(true, connectedText);
        // Queued behind whatever an earlier connection left unsent.
        send->push(greeting());
        readLoop(socket, done);
        writeLoop(socket, done);
        watch(socket, done);
        connect(done, &DoneSignal::raised, this, [this, socket] { closeAndRetry(socket); });
    }

    // A connection that has gone silent ends as a failed read does.
    void watch(QWebSocket* socket, DoneSignal* done) {
        liveness_ = new Liveness(
            socket, timings_, [this, done](const core::Error& reason) { readFailed(done, reason); },
            done);
        if (!listening_) {
            listening_ = true;
            const SystemEvents& events = SystemEvents::instance();
            connect(&events, &SystemEvents::resumed, this,
                    [this] { checkNow(u"après la sortie de veille"_s); });
            connect(&events, &SystemEvents::networkChanged, this,
                    [this] { checkNow(u"après un changement de réseau"_s); });
        }
    }

    void checkNow(const QString& after) {
        if (liveness_) {
            liveness_->checkNow(after);
        }
    }

    void readLoop(QWebSocket* socket, DoneSignal* done) {
        // Text and binary messages are treated alike; pings are answered by QWebSocket.
        connect(socket, &QWebSocket::textMessageReceived, done, [this](const QString& text) {
            debug::Log("WS recv: %s", text);
            decodeAndHandOver(text.toUtf8());
        });
        connect(socket, &QWebSocket::binaryMessageReceived, done, [this](const QByteArray& bytes) {
            if (debug::enabled()) {  // the text is made only for the log
                debug::Log("WS recv: %s", QString::fromUtf8(bytes));
            }
            decodeAndHandOver(bytes);
        });
        connect(socket, &QWebSocket::disconnected, done,
                [this, socket, done] { readFailed(done, readError(*socket)); });
    }

    void decodeAndHandOver(const QByteArray& text) {
        const auto message = models::decodeWSIn(text);
        if (message) {
            onMsg(*message);
        }
    }

    void readFailed(DoneSignal* done, const core::Error& error) {
        if (done->isRaised()) {
            return;
        }
        debug::Log("WS read error: %v", error);
        onState(false, disconnectedText);
        done->raise();
    }

    void writeLoop(QWebSocket* socket, DoneSignal* done) {
        writer_ = new Writer(socket, done, *send);
        connect(socket, &QWebSocket::bytesWritten, writer_, &Writer::pump);
        writer_->pump();
    }

    void closeAndRetry(QWebSocket* socket) {
        writer_.clear();
        liveness_.clear();
        conn = nullptr;
        done = nullptr;
        socket->abort();
        debug::Log("WS disconnected, retry in 2s");
        socket->deleteLater();
        QTimer::singleShot(timings_.retryAfterDisconnect, Qt::PreciseTimer, this, &Loop::dial);
    }

    QWebSocket* conn = nullptr;  // the open connection, if any
    std::shared_ptr<SendQueue> send;
    MsgCallback onMsg;
    StateCallback onState;
    DoneSignal* done = nullptr;  // the open connection's disconnect signal
    QString url;

    Timings timings_;
    QPointer<Writer> writer_;
    QPointer<Liveness> liveness_;  // the open connection's
    bool listening_ = false;       // to the system's sleep and network events
    bool stopped_ = false;
    bool held_ = false;
    bool dialOnRelease_ = false;
};

// The connection loop on its own thread, and the queue it sends from.
class Client::Impl {
public:
    Impl(QString url, MsgCallback onMsg, StateCallback onState, Timings timings)
        : send(std::make_shared<SendQueue>()), thread(std::make_unique<QThread>()) {
        thread->setObjectName(u"velmorand-ws"_s);
        loop = new Loop(std::move(url), send, std::move(onMsg), std::move(onState), timings);
        loop->moveToThread(thread.get());
        QObject::connect(thread.get(), &QThread::finished, loop, &QObject::deleteLater);
    }

    ~Impl() {
        if (!started) {
            delete loop;
            return;
        }
        QMetaObject::invokeMethod(loop, &Loop::stop, Qt::BlockingQueuedConnection);
        thread->quit();
        thread->wait();
    }

    const std::shared_ptr<SendQueue> send;
    const std::unique_ptr<QThread> thread;
    Loop* loop = nullptr;  // lives on thread
    bool started = false;
};

std::unique_ptr<Client> Client::New(QString url, MsgCallback onMsg, StateCallback onState,
                                    Timings timings) {
    return std::unique_ptr<Client>(new Client(
        std::make_unique<Impl>(std::move(url), std::move(onMsg), std::move(onState), timings)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() = default;

void Client::Connect() {
    if (std::exchange(impl_->started, true)) {
        return;
    }
    impl_->thread->start();
    QMetaObject::invokeMethod(impl_->loop, &Loop::Connect, Qt::QueuedConnection);
}

void Client::HoldFirstDial() {
    if (!impl_->started) {
        impl_->loop->hold();
    }
}

void Client::ReleaseFirstDial() {
    QMetaObject::invokeMethod(impl_->loop, &Loop::release, Qt::QueuedConnection);
}

bool Client::SendMsg(const models::WSOut& message) {
    if (!impl_->send->push(message)) {
        return false;
    }
    QMetaObject::invokeMethod(impl_->loop, &Loop::wake, Qt::QueuedConnection);
    return true;
}

}  // namespace velmorand::ws

#include "client.moc"
