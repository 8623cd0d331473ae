// The live channel's connection loop: opens, greets, reads, writes and watches one connection at
// a time on a thread of its own, and opens the next when it ends. It runs inside the network
// module, behind ws::Client.
#include "core/clock.h"
#include "core/loopthread.h"
#include "core/workers.h"
#include "debug/log.h"
#include "net/module/impl.h"
#include "net/module/liveness.h"
#include "net/module/systemevents.h"
#include "net/module/wsconnection.h"

#include <QMutex>
#include <QPointer>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QUrl>

#include <atomic>
#include <deque>
#include <mutex>

using namespace Qt::StringLiterals;

namespace velmorand::net {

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

std::atomic<quint64> channelsMade = 0;
std::atomic<quint64> connectsTakenIn = 0;
std::atomic<quint64> dialsStarted = 0;
std::atomic<quint64> readsTakenIn = 0;

const QString dialFailedText = u"Connexion impossible — retry 3s"_s;
const QString connectedText = u"Connecté"_s;
const QString disconnectedText = u"Déconnecté"_s;

models::WSOut greeting() {
    models::WSOut hello;
    hello.Type = u"hello"_s;
    return hello;
}

// A random wait between nothing and `bound`.
std::chrono::milliseconds randomUpTo(std::chrono::milliseconds bound) {
    return std::chrono::milliseconds(
        QRandomGenerator::global()->bounded(qint64(bound.count()) + 1));
}

// A pause stretched by a random extra of up to its own length.
std::chrono::milliseconds spread(std::chrono::milliseconds pause) {
    return pause + randomUpTo(pause);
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

// One open connection on the loop's thread: its transport, and the socket's readiness that
// drives it.
class Link : public QObject {
public:
    Link(std::unique_ptr<net::WsConnection> conn, QObject* parent)
        : QObject(parent),
          conn_(std::move(conn)),
          readable_(new QSocketNotifier(conn_->socket(), QSocketNotifier::Read, this)),
          writable_(new QSocketNotifier(conn_->socket(), QSocketNotifier::Write, this)) {
        writable_->setEnabled(false);
    }

    ~Link() override {
        // The notifiers go before the socket they watch.
        delete readable_;
        delete writable_;
    }

    net::WsConnection& conn() { return *conn_; }
    QSocketNotifier* readable() const { return readable_; }
    QSocketNotifier* writable() const { return writable_; }

    // Watches for room in the socket only while queued bytes wait for it.
    void watchWrites() { writable_->setEnabled(conn_->wantsWrite()); }

private:
    std::unique_ptr<net::WsConnection> conn_;
    QSocketNotifier* readable_;
    QSocketNotifier* writable_;
};

// The writing side of one connection. It takes a message from the queue only to write it,
// writes only on its own connection and stops for good at the disconnect signal or at the
// first failed write, so it never touches a later connection.
class Writer : public QObject {
public:
    Writer(Link* link, DoneSignal* done, SendQueue& send)
        : QObject(done), link_(link), done_(done), send_(send) {}

    // Takes the next message only once the socket has taken the previous one, so that a peer
    // that stops reading leaves the messages in the bounded queue.
    void pump() {
        while (!ended_ && !done_->isRaised() && !link_->conn().wantsWrite()) {
            const auto message = send_.take();
            if (!message) {
                return;
            }
            write(models::encodeWSOut(*message));
        }
        link_->watchWrites();
    }

private:
    void write(const QByteArray& text) {
        debug::Log("WS send: %s", QString::fromUtf8(text));
        if (!link_->conn().sendText(text)) {
            fail(link_->conn().sendError());
        }
    }

    // The message is lost; ending the connection is left to the reading side.
    void fail(const QString& error) {
        debug::StandardLog(u"ws write: "_s + error);
        ended_ = true;
    }

    Link* link_;
    DoneSignal* done_;
    SendQueue& send_;
    bool ended_ = false;
};

// One attempt to open the connection, run on a thread of its own (curl blocks for the lookup,
// the proxy and TLS). The loop hears of its outcome, unless it gave up on it first.
struct Attempt {
    std::atomic<bool> cancelled = false;
    std::mutex mutex;
    QObject* receiver = nullptr;  // under `mutex`; null once nobody waits
};

}  // namespace

// The connection loop. It lives on the client's thread and so does every open connection: each
// handler below runs there, one at a time, so one thread drives each connection's framing.
class Loop : public QObject {
    Q_OBJECT
public:
    Loop(QString url, std::shared_ptr<SendQueue> send, MsgCallback onMsg, StateCallback onState,
         Timings timings)
        : send(std::move(send)),
          onMsg(std::move(onMsg)),
          onState(std::move(onState)),
          url(std::move(url)),
          timings_(timings),
          pause_(new core::ClockTimer(this)) {
        QObject::connect(pause_, &core::ClockTimer::timeout, this, [this] {
            pausing_ = false;
            dial();
        });
    }

    void Connect() {
        debug::Log("WS Connect -> %s", url);
        dial();
        connectsTakenIn.fetch_add(1);
    }

    // A message was queued: the open connection's writer, if any, takes it.
    void wake() {
        if (writer_) {
            writer_->pump();
        }
    }

    // Also when the thread ends under it: an opening still under way must no longer report here.
    ~Loop() override { stop(); }

    void stop() {
        stopped_ = true;
        abandonAttempt();
        delete std::exchange(link_, nullptr);
        conn = nullptr;
        done = nullptr;
    }

private:
    void dial() {
        if (stopped_) {
            return;
        }
        pause_->stop();
        listenToSystem();
        dialsStarted.fetch_add(1);
        auto attempt = std::make_shared<Attempt>();
        attempt->receiver = this;
        attempt_ = attempt;
        net::DialOptions options;
        options.limit = timings_.openLimit;
        options.connectLimit = timings_.connectLimit;
        options.maxMessageSize = maxIncomingMessageSize;
        const auto run = [attempt, options, target = QUrl(url)] {
            auto result =
                std::make_shared<net::DialResult>(net::dial(target, options, attempt->cancelled));
            const std::lock_guard lock(attempt->mutex);
            if (attempt->receiver != nullptr) {
                auto* loop = static_cast<Loop*>(attempt->receiver);
                QMetaObject::invokeMethod(
                    loop, [loop, attempt, result] { loop->dialed(attempt, std::move(*result)); },
                    Qt::QueuedConnection);
            }
        };
        if (!core::startWorker({"velmorand-dial", run, [attempt] { attempt->cancelled = true; }})) {
            attempt_.reset();  // the process is ending
        }
    }

    void abandonAttempt() {
        if (attempt_) {
            attempt_->cancelled = true;
            const std::lock_guard lock(attempt_->mutex);
            attempt_->receiver = nullptr;
        }
        attempt_.reset();
    }

    void dialed(const std::shared_ptr<Attempt>& attempt, net::DialResult result) {
        if (attempt != attempt_ || stopped_) {
            return;
        }
        attempt_.reset();
        if (result) {
            opened(std::move(*result));
        } else {
            dialFailed(result.error());
        }
    }

    void dialFailed(const net::DialFailure& failure) {
        debug::Log("WS Dial error: %v", core::Error(failure.reason));
        std::chrono::milliseconds wait = spread(timings_.retryAfterDialError);
        QString text = dialFailedText;
        if (failure.retryAfter && *failure.retryAfter > timings_.retryAfterDialError) {
            // The server said when to come back: that wait, within reason, instead of ours, with
            // a little spread of our own so that its clients do not all come back at once.
            const auto asked =
                std::min<std::chrono::milliseconds>(*failure.retryAfter, timings_.retryAfterCap);
            wait = asked + randomUpTo(timings_.retryAfterDialError);
            text = u"Connexion impossible — retry %1s"_s.arg((asked.count() + 999) / 1000);
        }
        onState(false, text);
        pauseThenDial(wait);
    }

    void pauseThenDial(std::chrono::milliseconds wait) {
        pausing_ = true;
        pause_->start(wait);
    }

    void opened(std::unique_ptr<net::WsConnection> connection) {
        auto* link = new Link(std::move(connection), this);
        link_ = link;
        conn = &link->conn();
        done = new DoneSignal(link);
        debug::Log("WS Connected");
        onState(true, connectedText);
        // Queued behind whatever an earlier connection left unsent.
        send->push(greeting());
        readLoop(link, done);
        writeLoop(link, done);
        watch(link, done);
        connect(done, &DoneSignal::raised, this, [this, link] { closeAndRetry(link); });
    }

    // A connection that has gone silent ends as a failed read does.
    void watch(Link* link, DoneSignal* linkDone) {
        liveness_ = new Liveness(
            [this, link] {
                link->conn().ping();
                link->watchWrites();
            },
            timings_, [this, linkDone](const core::Error& reason) { readFailed(linkDone, reason); },
            linkDone);
    }

    // From the first dial on: waking from sleep and a change of network are the moments a link
    // comes back, or an open connection goes stale.
    void listenToSystem() {
        if (listening_) {
            return;
        }
        listening_ = true;
        const SystemEvents& events = SystemEvents::instance();
        connect(&events, &SystemEvents::resumed, this,
                [this] { checkNow(u"après la sortie de veille"_s); });
        connect(&events, &SystemEvents::networkChanged, this,
                [this] { checkNow(u"après un changement de réseau"_s); });
    }

    // An open connection is pinged; a pause between attempts ends, and the next dial goes now.
    // A dial under way is left to end within its own limit.
    void checkNow(const QString& after) {
        if (liveness_) {
            liveness_->checkNow(after);
        } else if (pausing_) {
            debug::Log("WS dialling now, %s", after);
            pausing_ = false;
            dial();
        }
    }

    void readLoop(Link* link, DoneSignal* linkDone) {
        // Text and binary messages are treated alike; wslay answers pings and closes.
        link->conn().setHandlers({.message = [this](const QByteArray& data) {
            if (debug::enabled()) {  // the text is made only for the log
                debug::Log("WS recv: %s", QString::fromUtf8(data));
            }
            decodeAndHandOver(data);
        }});
        connect(link->readable(), &QSocketNotifier::activated, linkDone,
                [this, link, linkDone] { receive(link, linkDone); });
        // Bytes that came with the handshake's reply, and any TLS already holds, are read
        // without waiting for the socket.
        QMetaObject::invokeMethod(
            linkDone, [this, link, linkDone] { receive(link, linkDone); }, Qt::QueuedConnection);
    }

    void receive(Link* link, DoneSignal* linkDone) {
        if (linkDone->isRaised()) {
            return;
        }
        if (link->conn().receive()) {
            if (liveness_) {
                liveness_->heard();
            }
            readsTakenIn.fetch_add(1);  // once the watch has heard them
        }
        if (endedNow(link, linkDone)) {
            return;
        }
        // A connection that stopped reading (its close under way) is not woken by its socket.
        link->readable()->setEnabled(link->conn().reading());
        link->watchWrites();
        if (link->conn().more()) {
            QMetaObject::invokeMethod(
                linkDone, [this, link, linkDone] { receive(link, linkDone); },
                Qt::QueuedConnection);
        }
        if (writer_) {
            writer_->pump();
        }
    }

    // Whether the connection has ended (the close handshake done, or a failure), which then ends
    // as a failed read does.
    bool endedNow(Link* link, DoneSignal* linkDone) {
        if (const auto ended = link->conn().ended()) {
            readFailed(linkDone, core::Error(*ended));
            return true;
        }
        return false;
    }

    void decodeAndHandOver(const QByteArray& text) {
        const auto message = models::decodeWSIn(text);
        if (message) {
            onMsg(*message);
        }
    }

    void readFailed(DoneSignal* linkDone, const core::Error& error) {
        if (linkDone->isRaised()) {
            return;
        }
        debug::Log("WS read error: %v", error);
        onState(false, disconnectedText);
        linkDone->raise();
    }

    void writeLoop(Link* link, DoneSignal* linkDone) {
        writer_ = new Writer(link, linkDone, *send);
        connect(link->writable(), &QSocketNotifier::activated, writer_,
                [this, link, linkDone, writer = writer_] {
                    link->conn().flush();
                    if (!endedNow(link, linkDone)) {
                        writer->pump();
                    }
                });
        writer_->pump();
    }

    void closeAndRetry(Link* link) {
        writer_.clear();
        liveness_.clear();
        conn = nullptr;
        done = nullptr;
        link->readable()->setEnabled(false);
        link->writable()->setEnabled(false);
        link->deleteLater();
        link_ = nullptr;
        debug::Log("WS disconnected, retry in 2s");
        pauseThenDial(spread(timings_.retryAfterDisconnect));
    }

    net::WsConnection* conn = nullptr;  // the open connection, if any
    std::shared_ptr<SendQueue> send;
    MsgCallback onMsg;
    StateCallback onState;
    DoneSignal* done = nullptr;  // the open connection's disconnect signal
    QString url;

    Timings timings_;
    Link* link_ = nullptr;
    std::shared_ptr<Attempt> attempt_;  // the opening under way, if any
    QPointer<Writer> writer_;
    QPointer<Liveness> liveness_;  // the open connection's
    core::ClockTimer* pause_;      // between two attempts
    bool pausing_ = false;
    bool listening_ = false;  // to the system's sleep and network events
    bool stopped_ = false;
};

// The connection loop on its own thread, and the queue it sends from.
class LiveChannel final : public net::Channel {
public:
    LiveChannel(QString url, MsgCallback onMsg, StateCallback onState, Timings timings)
        : send_(std::make_shared<SendQueue>()),
          loop_(new Loop(std::move(url), send_, std::move(onMsg), std::move(onState), timings)) {
        channelsMade.fetch_add(1);
    }

    // Ends the thread, which closes the connection there as the loop goes.
    ~LiveChannel() override {
        if (!thread_) {
            delete loop_;
            return;
        }
        thread_->end();
    }

    void connect() override {
        if (thread_) {
            return;
        }
        // Inside libcurl while it runs: the end of the process waits for it.
        thread_ = std::make_unique<core::LoopThread>("velmorand-ws");
        thread_->adopt(loop_);
        invoke(&Loop::Connect);
    }

    bool enqueue(const models::WSOut& message) override {
        if (!send_->push(message)) {
            return false;
        }
        invoke(&Loop::wake);
        return true;
    }

private:
    // Once the thread has ended (the process is ending), the loop is gone and nothing is handed.
    void invoke(void (Loop::*method)()) {
        if (thread_) {
            thread_->post([loop = loop_, method] { (loop->*method)(); });
        }
    }

    const std::shared_ptr<SendQueue> send_;
    Loop* const loop_;  // lives on thread_ once connected
    std::unique_ptr<core::LoopThread> thread_;
};

ChannelActivity channelActivity() {
    return {channelsMade.load(), connectsTakenIn.load(), dialsStarted.load(), readsTakenIn.load()};
}

std::unique_ptr<net::Channel> newLiveChannel(QString url, MsgCallback onMsg, StateCallback onState,
                                             Timings timings) {
    return std::make_unique<LiveChannel>(std::move(url), std::move(onMsg), std::move(onState),
                                         timings);
}

}  // namespace velmorand::net

#include "livechannel.moc"
