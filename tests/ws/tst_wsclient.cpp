#include "core/workers.h"
#include "devserver/channel.h"
#include "net/module/impl.h"
#include "net/module/systemevents.h"
#include "ws/client.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDateTime>
#include <QElapsedTimer>
#include <QMutex>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <chrono>

#include "channelrig.h"
#include "support.h"
#include "testclock.h"

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace velmorand;

namespace {

const QString dialFailed = u"no Connexion impossible — retry 3s"_s;
const QString connected = u"yes Connecté"_s;
const QString disconnected = u"no Déconnecté"_s;
const QString& hello = testsupport::channelHello;

ws::Timings quick() {
    ws::Timings timings;
    timings.retryAfterDialError = 20ms;
    timings.retryAfterDisconnect = 20ms;
    timings.openLimit = 10s;
    return timings;
}

// Quick pauses, and a connection pinged after `idle` of silence and given up `answer` later.
ws::Timings watched(std::chrono::milliseconds idle, std::chrono::milliseconds answer,
                    std::chrono::milliseconds check = 5s) {
    ws::Timings timings = quick();
    timings.idleBeforePing = idle;
    timings.pingAnswerLimit = answer;
    timings.checkAnswerLimit = check;
    return timings;
}

// How far ahead, in milliseconds, the nearest timer on `clock` is due within 5 s (a dial's own
// limit is longer); -1 when none is.
qint64 nextDueMs(const testsupport::TestClock& clock) {
    const auto due = clock.nextDueWithin(5s);
    return due ? std::chrono::duration_cast<std::chrono::milliseconds>(*due).count() : -1;
}

quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QString wsUrl(quint16 port) {
    return u"ws://127.0.0.1:%1/ws"_s.arg(port);
}

models::WSOut numbered(int n) {
    models::WSOut message;
    message.Type = u"m"_s;
    message.T = n;
    return message;
}

QString numberedText(int n) {
    return uR"({"type":"m","t":%1})"_s.arg(n);
}

// A peer that opens the WebSocket handshake and then reads nothing more: what the client
// sends piles up in the system's buffers until they are full.
class StalledPeer : public QObject {
public:
    StalledPeer() {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* socket = server_.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [socket] { answer(socket); });
        });
    }
    QString url() const { return wsUrl(server_.serverPort()); }

private:
    static void answer(QTcpSocket* socket) {
        const QByteArray head = socket->peek(socket->bytesAvailable());
        if (!head.contains("\r\n\r\n") || socket->property("upgraded").toBool()) {
            return;
        }
        QByteArray key;
        for (const QByteArray& line : head.split('\n')) {
            if (line.toLower().startsWith("sec-websocket-key:")) {
                key = line.mid(line.indexOf(':') + 1).trimmed();
            }
        }
        const QByteArray accept =
            QCryptographicHash::hash(QByteArray(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"),
                                     QCryptographicHash::Sha1)
                .toBase64();
        socket->write(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
            accept + "\r\n\r\n");
        socket->setProperty("upgraded", true);
        socket->setReadBufferSize(1);  // full already: nothing more is read
    }

    QTcpServer server_;
};

// A server that answers every opening with `head` and closes, noting when each came.
class RefusingServer : public QObject {
public:
    explicit RefusingServer(QByteArray head) : head_(std::move(head)) {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* socket = server_.nextPendingConnection();
            openings.append(clock.elapsed());
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                if (socket->peek(socket->bytesAvailable()).contains("\r\n\r\n")) {
                    socket->write(head_);
                    socket->disconnectFromHost();
                }
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        });
        clock.start();
    }
    QString url() const { return wsUrl(server_.serverPort()); }

    QList<qint64> openings;  // milliseconds since the server was made
    QElapsedTimer clock;

private:
    QTcpServer server_;
    QByteArray head_;
};

}  // namespace

using Events = testsupport::ChannelEvents;
using Service = testsupport::ChannelService;
using testsupport::ChannelRig;

// logind and NetworkManager as the client sees them, on a private bus that the client takes for
// the system bus: their names, logind's PrepareForSleep and NetworkManager's StateChanged.
class FakeLogind {
public:
    bool start() {
        bus_.setProgram(u"dbus-daemon"_s);
        bus_.setArguments({u"--session"_s, u"--nofork"_s, u"--nopidfile"_s, u"--print-address"_s});
        bus_.start();
        if (!bus_.waitForStarted() || !QTest::qWaitFor([this] { return bus_.canReadLine(); })) {
            return false;
        }
        const QByteArray address = bus_.readLine().trimmed();
        // Before the first use of the system bus, which then connects here.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);
        QDBusConnection logind = QDBusConnection::connectToBus(QString::fromUtf8(address), name);
        return logind.isConnected() && logind.registerService(u"org.freedesktop.login1"_s) &&
               logind.registerService(u"org.freedesktop.NetworkManager"_s);
    }
    void stop() {
        QDBusConnection::disconnectFromBus(name);
        bus_.kill();
        bus_.waitForFinished();
    }
    bool prepareForSleep(bool sleeping) const {
        QDBusMessage signal =
            QDBusMessage::createSignal(u"/org/freedesktop/login1"_s,
                                       u"org.freedesktop.login1.Manager"_s, u"PrepareForSleep"_s);
        signal << sleeping;
        return QDBusConnection(name).send(signal);
    }
    // Whether the client's listener has handled what was sent before now. The bus keeps one
    // sender's messages in order, so once the client's connection answers a ping (which libdbus
    // does as it reads it) it has read them and queued their delivery to the listener's thread,
    // which runs that before a call queued after it.
    bool caughtUp() const {
        const QDBusMessage ping =
            QDBusMessage::createMethodCall(QDBusConnection::systemBus().baseService(), u"/"_s,
                                           u"org.freedesktop.DBus.Peer"_s, u"Ping"_s);
        if (QDBusConnection(name).call(ping).type() != QDBusMessage::ReplyMessage) {
            return false;
        }
        return QMetaObject::invokeMethod(
            &net::SystemEvents::instance(), [] {}, Qt::BlockingQueuedConnection);
    }
    bool networkStateChanged() const {
        QDBusMessage signal =
            QDBusMessage::createSignal(u"/org/freedesktop/NetworkManager"_s,
                                       u"org.freedesktop.NetworkManager"_s, u"StateChanged"_s);
        signal << 70u;  // NM_STATE_CONNECTED_GLOBAL
        return QDBusConnection(name).send(signal);
    }

private:
    const QString name = u"logind"_s;
    QProcess bus_;
};

class TestWSClient final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QVERIFY(logind_.start()); }
    void cleanupTestCase() { logind_.stop(); }

    // A server that stops reading and writing without closing is given up once its ping goes
    // unanswered: "Déconnecté", then a new connection, as after any failed read. On test time:
    // the ping comes the quiet time after the last frame heard, and the end its answer limit
    // later, to the millisecond.
    void frozenServerIsNoticed() {
        testsupport::TestClock clock;
        ChannelRig rig(watched(300ms, 1000ms));
        QVERIFY(rig.listening());
        QVERIFY(rig.connectGreeted());
        Service& service = rig.service;
        Events& events = rig.events;
        const quint64 before = net::channelActivity().readsTakenIn;
        QVERIFY(service.channel().sendTo(1, R"({"type":"last"})"));
        QTRY_VERIFY(net::channelActivity().readsTakenIn > before);
        QCOMPARE(service.channel().freezeAll(), 1);

        QTRY_COMPARE(nextDueMs(clock), 300);
        clock.advance(300ms);
        QTRY_COMPARE(nextDueMs(clock), 1000);
        QCOMPARE(events.states, QStringList{connected});
        clock.advance(1000ms);
        QTRY_COMPARE(events.states, (QStringList{connected, disconnected}));
        // The usual pause, then a new connection.
        QTRY_VERIFY(nextDueMs(clock) >= 20 && nextDueMs(clock) <= 40);
        clock.advance(40ms);
        QTRY_COMPARE(events.states, (QStringList{connected, disconnected, connected}));
        QTRY_COMPARE(service.receivedOn(2), QStringList{hello});
    }

    // Pings answered by the server, or frames from it, keep a connection: it never drops. On
    // test time: each answer, and each frame, is seen taken in before the clock moves on.
    void liveConnectionStays_data() {
        QTest::addColumn<bool>("frames");
        QTest::newRow("quiet, pings answered") << false;
        QTest::newRow("a frame every 100 ms") << true;
    }
    void liveConnectionStays() {
        QFETCH(bool, frames);
        testsupport::TestClock clock;
        // An unanswered ping would end the connection 2.2 s into the quiet.
        ChannelRig rig(watched(200ms, 2000ms));
        QVERIFY(rig.listening());
        QVERIFY(rig.connectGreeted());
        Service& service = rig.service;
        Events& events = rig.events;
        if (frames) {
            // 6 s of frames; the last one also says that the last move of the clock was seen.
            for (int n = 1; n <= 61; ++n) {
                QVERIFY(service.channel().sendTo(1, R"({"type":"tick"})"));
                QTRY_COMPARE(events.messages.size(), n);
                if (n <= 60) {
                    clock.advance(100ms);
                }
            }
        } else {
            // The first move ends the quiet time and brings a ping; each later one passes the
            // limit of the ping before, answered, and brings the next: 6.2 s in all. The server
            // sends nothing but its answers, so a read taken in is the answer.
            QTRY_VERIFY(clock.nextDueWithin(200ms));  // the watch is on
            std::chrono::milliseconds step = 200ms;
            for (int ping = 1; ping <= 4; ++ping) {
                const quint64 before = net::channelActivity().readsTakenIn;
                clock.advance(step);
                QVERIFY2(QTest::qWaitFor([&] {
                             return net::channelActivity().readsTakenIn > before ||
                                    events.states.size() > 1;
                         }),
                         qPrintable(u"no answer to ping %1"_s.arg(ping)));
                QCOMPARE(events.states, QStringList{connected});
                step = 2000ms;
            }
        }
        QCOMPARE(events.states, QStringList{connected});
        QCOMPARE(service.channel().openCount(), 1);
        QVERIFY(!frames || events.messages.size() >= 20);
    }

    // Waking from sleep, or a change of network, pings at once with the short limit: a frozen
    // server is given up within seconds, long before the quiet time (a minute here) would ping.
    void resumeChecksAtOnce_data() {
        QTest::addColumn<bool>("networkChange");  // NetworkManager's state moves instead
        QTest::newRow("resumed, server frozen") << false;
        QTest::newRow("network changed, server frozen") << true;
    }
    void resumeChecksAtOnce() {
        QFETCH(bool, networkChange);
        testsupport::TestClock clock;
        ChannelRig rig(watched(60s, 60s, 500ms));
        QVERIFY(rig.listening());
        QVERIFY(rig.connectGreeted());
        Service& service = rig.service;
        Events& events = rig.events;
        QTRY_VERIFY(net::SystemEvents::instance().listening());
        QCOMPARE(service.channel().freezeAll(), 1);
        QCOMPARE(nextDueMs(clock), -1);  // the quiet time's ping is a minute away
        clock.advance(1s);               // the greeting was heard a while ago
        QVERIFY(networkChange ? logind_.networkStateChanged() : logind_.prepareForSleep(false));
        QTRY_COMPARE(nextDueMs(clock), 500);
        clock.advance(500ms);
        QTRY_COMPARE(events.states, (QStringList{connected, disconnected}));
        QTRY_VERIFY(nextDueMs(clock) >= 20 && nextDueMs(clock) <= 40);
        clock.advance(40ms);
        QTRY_COMPARE(service.receivedOn(2), QStringList{hello});
    }

    // A change of network, or waking, during the pause after a failed dial dials at once: the
    // service that became reachable meanwhile is connected without the clock moving at all.
    void systemEventEndsPause_data() {
        QTest::addColumn<bool>("networkChange");  // else waking from sleep
        QTest::newRow("network changed") << true;
        QTest::newRow("resumed") << false;
    }
    void systemEventEndsPause() {
        QFETCH(bool, networkChange);
        testsupport::TestClock clock;
        Service service;
        const quint16 port = freePort();
        Events events;
        auto client = ws::Client::New(wsUrl(port), events.onMsg(), events.onState(), {});
        client->Connect();
        QTRY_COMPARE(events.states, QStringList{dialFailed});
        QTRY_VERIFY(net::SystemEvents::instance().listening());
        QTRY_VERIFY(clock.nextDueWithin(7s));  // the pause, 3 to 6 s
        QVERIFY(service.listen(port));
        QVERIFY(networkChange ? logind_.networkStateChanged() : logind_.prepareForSleep(false));
        QTRY_COMPARE(events.states, (QStringList{dialFailed, connected}));
        QTRY_COMPARE(service.receivedOn(1), QStringList{hello});
        // Nothing of the pause is left to dial a second time.
        QCOMPARE(clock.nextDueWithin(7s).has_value(), false);
    }

    // On test time: the check after waking, answered, keeps the connection however far the
    // clock then moves; going to sleep starts no check.
    void answeredCheckOrSleepKeepsConnection_data() {
        QTest::addColumn<bool>("sleeping");
        QTest::newRow("resumed, server alive") << false;
        QTest::newRow("going to sleep") << true;
    }
    void answeredCheckOrSleepKeepsConnection() {
        QFETCH(bool, sleeping);
        testsupport::TestClock clock;
        ChannelRig rig(watched(60s, 60s, 500ms));
        QVERIFY(rig.listening());
        QVERIFY(rig.connectGreeted());
        Events& events = rig.events;
        QTRY_VERIFY(net::SystemEvents::instance().listening());
        QTRY_VERIFY(clock.nextDueWithin(60s));  // the watch is on
        // Past the last byte heard, so that only an answer to the check can count as one.
        clock.advance(1s);
        const quint64 before = net::channelActivity().readsTakenIn;
        QVERIFY(logind_.prepareForSleep(sleeping));
        QVERIFY(logind_.caughtUp());
        QVERIFY(loopCaughtUp(rig, 1));
        // A check's ping is out, due with the short limit, after waking only.
        QCOMPARE(bool(clock.nextDueWithin(500ms)), !sleeping);
        if (!sleeping) {
            QVERIFY(QTest::qWaitFor([&] { return net::channelActivity().readsTakenIn > before; }));
            clock.advance(2500ms);  // five times the limit
            QVERIFY(loopCaughtUp(rig, 2));
        }
        QCOMPARE(events.states, QStringList{connected});
    }

    // The real figures: a silent server is noticed within 45 s of its last frame, and a check
    // after sleep takes seconds.
    void defaultLivenessFigures() {
        const ws::Timings timings;
        QCOMPARE(timings.idleBeforePing, 20s);
        QCOMPARE(timings.pingAnswerLimit, 20s);
        QCOMPARE(timings.checkAnswerLimit, 5s);
        QVERIFY(timings.idleBeforePing + timings.pingAnswerLimit <= 45s);
    }

    void unreachableThenStarted() {
        const quint16 port = freePort();
        Events events;
        auto client = ws::Client::New(wsUrl(port), events.onMsg(), events.onState(), quick());
        client->Connect();
        QTRY_VERIFY(events.states.size() >= 3);  // attempts follow one another
        for (const QString& state : std::as_const(events.states)) {
            QCOMPARE(state, dialFailed);
        }

        Service service;
        QVERIFY(service.listen(port));
        QTRY_COMPARE(events.states.last(), connected);
        QTRY_VERIFY(!service.receivedOn(1).isEmpty());
        QCOMPARE(service.receivedOn(1).first(), hello);
        QVERIFY(!events.calledOnTestThread);
    }

    // A held client opens nothing until released, then connects and greets as usual.
    void firstDialHeld() {
        ChannelRig rig(quick());
        QVERIFY(rig.listening());
        Service& service = rig.service;
        Events& events = rig.events;
        auto& client = rig.client;
        const net::ChannelActivity before = net::channelActivity();
        client->HoldFirstDial();
        client->Connect();
        QVERIFY(!testsupport::dialledSince(before));
        QCOMPARE(service.channel().openCount(), 0);
        QVERIFY(events.states.isEmpty());

        client->ReleaseFirstDial();
        QTRY_COMPARE(events.states, QStringList{connected});
        QTRY_COMPARE(service.receivedOn(1), QStringList{hello});
        QCOMPARE(net::channelActivity().dialsStarted, before.dialsStarted + 1);
    }

    // A message sent while the first dial is held starts nothing (no connection loop, no dial);
    // it goes out on the first connection once the dial is released, ahead of the greeting that
    // the connection queues as it opens.
    void messageWhileHeld() {
        ChannelRig rig(quick());
        QVERIFY(rig.listening());
        const int workers = core::runningWorkers();
        const net::ChannelActivity before = net::channelActivity();
        rig.client->HoldFirstDial();
        rig.client->Connect();
        QVERIFY(rig.client->SendMsg(numbered(1)));
        QCOMPARE(core::runningWorkers(), workers);
        QCOMPARE(net::channelActivity().connectsTakenIn, before.connectsTakenIn);
        QCOMPARE(rig.service.channel().openCount(), 0);

        rig.client->ReleaseFirstDial();
        QTRY_COMPARE(rig.events.states, QStringList{connected});
        QTRY_COMPARE(rig.service.receivedOn(1), (QStringList{numberedText(1), hello}));
        QCOMPARE(net::channelActivity().dialsStarted, before.dialsStarted + 1);
    }

    // A hold released before the client is asked to connect holds nothing: Connect() dials.
    void releasedBeforeConnect() {
        ChannelRig rig(quick());
        QVERIFY(rig.listening());
        rig.client->HoldFirstDial();
        rig.client->ReleaseFirstDial();
        rig.client->Connect();
        QTRY_COMPARE(rig.events.states, QStringList{connected});
        QTRY_COMPARE(rig.service.receivedOn(1), QStringList{hello});
    }

    void serverClosesRepeatedly_data() {
        QTest::addColumn<bool>("abrupt");
        QTest::newRow("close message") << false;
        QTest::newRow("connection cut") << true;
    }
    void serverClosesRepeatedly() {
        QFETCH(bool, abrupt);
        ChannelRig rig(quick());
        QVERIFY(rig.listening());
        Service& service = rig.service;
        Events& events = rig.events;
        rig.client->Connect();
        for (int id = 1; id <= 3; ++id) {
            QTRY_COMPARE(service.receivedOn(id), QStringList{hello});
            QCOMPARE(service.channel().dropAll(abrupt), 1);
        }
        QTRY_COMPARE(service.receivedOn(4), QStringList{hello});
        QCOMPARE(events.states, (QStringList{connected, disconnected, connected, disconnected,
                                             connected, disconnected, connected}));
        QCOMPARE(service.channel().openCount(), 1);
    }

    void undecodableMessagesAreDropped() {
        ChannelRig rig(quick());
        QVERIFY(rig.listening());
        QVERIFY(rig.connectGreeted());
        Service& service = rig.service;
        Events& events = rig.events;

        auto& channel = service.channel();
        QVERIFY(channel.sendTo(1, "not json"));
        QVERIFY(channel.sendTo(1, R"({"type":5})"));
        QVERIFY(channel.sendTo(1, R"({"type":"a"} {"type":"b"})"));
        QVERIFY(channel.sendTo(1, R"({"type":"bin"})", true));
        QVERIFY(channel.sendTo(1, "null"));
        QVERIFY(channel.sendTo(1, R"({"type":"ok","profile":null,"reason":"r"})"));
        QTRY_COMPARE(events.types(), (QStringList{u"bin"_s, QString(), u"ok"_s}));
        QVERIFY(events.messages[1] == models::WSIn{});
        QCOMPARE(events.messages[2].Reason, u"r"_s);
        QVERIFY(!events.messages[2].Profile);
        QCOMPARE(events.states, QStringList{connected});
    }

    // The kernel's receive window is kept small; messages several times its size, and a burst
    // of small ones behind them, still arrive whole and in order.
    void largeMessagesThroughSmallWindow_data() {
        QTest::addColumn<bool>("binary");
        QTest::newRow("text") << false;
        QTest::newRow("binary") << true;
    }
    void largeMessagesThroughSmallWindow() {
        QFETCH(bool, binary);
        ChannelRig rig(quick());
        QVERIFY(rig.listening());
        QVERIFY(rig.connectGreeted());
        Service& service = rig.service;
        Events& events = rig.events;

        const QByteArray large =
            "{\"type\":\"big\",\"message\":\"" + QByteArray(1000 * 1000, 'x') + "\"}";
        QStringList expected;
        for (int n = 0; n < 3; ++n) {
            QVERIFY(service.channel().sendTo(1, large, binary));
            expected.append(u"big"_s);
        }
        for (int n = 0; n < 2000; ++n) {
            QVERIFY(service.channel().sendTo(1, R"({"type":"small"})", binary));
            expected.append(u"small"_s);
        }
        QTRY_COMPARE_WITH_TIMEOUT(events.messages.size(), expected.size(), 20000);
        QCOMPARE(events.types(), expected);
        QCOMPARE(events.messages[2].Message.size(), 1000 * 1000);
        QCOMPARE(events.states, QStringList{connected});
    }

    // 16 messages wait; the 17th is refused on the spot and never sent. The greeting of the
    // connection finds the queue full as well.
    void fullQueueDropsNewMessages() {
        ChannelRig rig(quick());
        QVERIFY(rig.listening());
        Service& service = rig.service;
        auto& client = rig.client;
        QStringList expected;
        for (int n = 1; n <= ws::queueCapacity; ++n) {
            QVERIFY(client->SendMsg(numbered(n)));
            expected.append(numberedText(n));
        }
        QVERIFY(!client->SendMsg(numbered(17)));

        client->Connect();
        QTRY_COMPARE(service.receivedOn(1).size(), 16);
        QVERIFY(client->SendMsg(numbered(18)));
        expected.append(numberedText(18));
        QTRY_COMPARE(service.receivedOn(1), expected);
    }

    // A peer that stops reading: once the system's buffers are full no message leaves the
    // queue, so the queue fills and further messages are dropped; memory stays bounded.
    void stalledPeerFillsTheQueue() {
        StalledPeer peer;
        Events events;
        auto client = ws::Client::New(peer.url(), events.onMsg(), events.onState(), quick());
        client->Connect();
        QTRY_COMPARE(events.states, QStringList{connected});
        models::WSOut big;
        big.Type = u"m"_s;
        big.T = QString(256 * 1024, u'x');
        const qint64 before = testsupport::memoryKiB("VmRSS:");
        testsupport::resetPeakMemory();
        int accepted = 0;
        // One message every few milliseconds until one is refused.
        QTRY_VERIFY_WITH_TIMEOUT(!client->SendMsg(big) || (++accepted, false), 30000);
        QVERIFY2(accepted < 200, qPrintable(QString::number(accepted)));
        QVERIFY(!client->SendMsg(big));
        const qint64 grown = testsupport::memoryKiB("VmHWM:") - before;
        QVERIFY2(grown < 64 * 1024, qPrintable(u"grew by %1 KiB"_s.arg(grown)));
    }

    // The program's own pauses, not shortened: never shorter than asked, and stretched by at most
    // their own length so that a fleet of clients spreads out.
    void defaultPauses_data() {
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<int>("pauseMs");
        QTest::newRow("after Déconnecté") << true << 2000;
        QTest::newRow("after Connexion impossible") << false << 3000;
    }
    void defaultPauses() {
        QFETCH(bool, reachable);
        QFETCH(int, pauseMs);
        // Test time: it stands still until the test moves it, so the pause is read off the
        // timer the client armed, and the client is then seen to wait for it.
        testsupport::TestClock clock;
        using Instant = std::chrono::steady_clock::time_point;
        QMutex mutex;
        QList<QPair<QString, Instant>> states;
        const auto onState = [&](bool isConnected, const QString& text) {
            const auto now = clock.steadyNow();
            const QMutexLocker lock(&mutex);
            states.append({(isConnected ? u"yes "_s : u"no "_s) + text, now});
        };
        const auto stateAt = [&](int i) {
            const QMutexLocker lock(&mutex);
            return i < states.size() ? states[i] : QPair<QString, Instant>{};
        };
        const auto stateCount = [&] {
            const QMutexLocker lock(&mutex);
            return states.size();
        };
        Service service;
        QList<Instant> openings;
        connect(&service.channel(), &devserver::Channel::opened, this,
                [&](int) { openings.append(clock.steadyNow()); });
        QVERIFY(reachable ? service.listen() : true);
        const QString url = reachable ? service.url() : wsUrl(freePort());
        auto client = ws::Client::New(
            url, [](const models::WSIn&) {}, onState);
        client->Connect();

        Instant from;
        if (reachable) {
            QTRY_COMPARE(openings.size(), 1);
            QTRY_COMPARE(stateAt(0).first, connected);
            service.channel().dropAll();
            QTRY_COMPARE(stateAt(1).first, disconnected);
            from = stateAt(1).second;
        } else {
            QTRY_COMPARE(stateAt(0).first, dialFailed);
            from = stateAt(0).second;
        }
        // The pause's timer; any other (the watch of the dropped connection) is due far later.
        const auto longest = std::chrono::milliseconds(2 * pauseMs + 500);
        QTRY_VERIFY(clock.nextDueWithin(longest));
        const auto due = *clock.nextDueWithin(longest);
        const auto pause =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() + due - from)
                .count();
        QVERIFY2(pause >= pauseMs && pause < 2 * pauseMs + 500, qPrintable(u"%1 ms"_s.arg(pause)));

        // Nothing is opened before the pause is over, and the next attempt comes when it is.
        QCOMPARE(openings.size(), reachable ? 1 : 0);
        QCOMPARE(stateCount(), reachable ? 2 : 1);
        clock.advance(due);
        if (reachable) {
            QTRY_COMPARE(openings.size(), 2);
            QCOMPARE(openings[1] - from, std::chrono::milliseconds(pause));
        } else {
            QTRY_COMPARE(stateAt(1).first, dialFailed);
            QCOMPARE(stateAt(1).second - from, std::chrono::milliseconds(pause));
        }
    }

    // Clients that the server cuts all at once come back spread over the pause and its stretch,
    // none before the pause.
    void reconnectsSpreadOut() {
        constexpr int clients = 12;
        constexpr auto pause = 400ms;
        testsupport::TestClock clock;
        Service service;
        QVERIFY(service.listen());
        int openings = 0;
        connect(&service.channel(), &devserver::Channel::opened, this, [&](int) { ++openings; });
        ws::Timings timings = quick();
        timings.retryAfterDisconnect = pause;
        std::vector<std::unique_ptr<Events>> events;
        std::vector<std::unique_ptr<ws::Client>> fleet;
        for (int i = 0; i < clients; ++i) {
            events.push_back(std::make_unique<Events>());
            fleet.push_back(ws::Client::New(service.url(), events.back()->onMsg(),
                                            events.back()->onState(), timings));
            fleet.back()->Connect();
        }
        QTRY_COMPARE(openings, clients);
        QCOMPARE(service.channel().dropAll(), clients);
        // Each client's return is armed on the clock: read them all, then let them come.
        QTRY_COMPARE(clock.dueWithin(5s).size(), clients);
        const QList<std::chrono::steady_clock::duration> back = clock.dueWithin(5s);
        QVERIFY2(back.first() >= pause, qPrintable(u"%1 ns"_s.arg(back.first().count())));
        QVERIFY2(back.last() <= 2 * pause, qPrintable(u"%1 ns"_s.arg(back.last().count())));
        // Twelve draws from 400 ms: all within 80 ms of each other once in millions of runs.
        QVERIFY2(back.last() - back.first() > 80ms,
                 qPrintable(u"all within %1 ns"_s.arg((back.last() - back.first()).count())));
        QCOMPARE(openings, clients);
        clock.advance(2 * pause);
        QTRY_COMPARE(openings, 2 * clients);
    }

    // A server that refuses the upgrade and says when to come back is left alone that long (within
    // the cap, with a spread of at most the usual pause), and the state says the real wait; one
    // that says nothing gets the usual pause. On test time: the retry's timer is read, then the
    // clock is moved to it.
    void retryAfterIsHonoured_data() {
        QTest::addColumn<QByteArray>("retryAfter");  // empty: none
        QTest::addColumn<int>("capMs");
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("atLeastMs");
        QTest::addColumn<int>("atMostMs");
        QTest::newRow("seconds") << QByteArray("1") << 10'000 << u"retry 1s"_s << 1000 << 1020;
        QTest::newRow("seconds past the cap")
            << QByteArray("120") << 1500 << u"retry 2s"_s << 1500 << 1520;
        // Made when the row runs: "+3" stands for the date three seconds ahead of the test clock,
        // written in whole seconds.
        QTest::newRow("HTTP date")
            << QByteArray("+3") << 10'000 << u"retry [23]s"_s << 2000 << 3020;
        QTest::newRow("HTTP date past the cap")
            << QByteArray("Wed, 21 Oct 2099 07:28:00 GMT") << 1000 << u"retry 1s"_s << 1000 << 1020;
        QTest::newRow("date in the past")
            << QByteArray("Wed, 21 Oct 2015 07:28:00 GMT") << 10'000 << u"retry 3s"_s << 20 << 40;
        QTest::newRow("none") << QByteArray() << 10'000 << u"retry 3s"_s << 20 << 40;
    }
    void retryAfterIsHonoured() {
        QFETCH(QByteArray, retryAfter);
        QFETCH(int, capMs);
        QFETCH(QString, state);
        QFETCH(int, atLeastMs);
        QFETCH(int, atMostMs);
        testsupport::TestClock clock;
        if (retryAfter == "+3") {
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                clock.wallNow().time_since_epoch());
            retryAfter =
                QLocale::c()
                    .toString(QDateTime::fromMSecsSinceEpoch(now.count(), Qt::UTC).addSecs(3),
                              u"ddd, dd MMM yyyy hh:mm:ss 'GMT'"_s)
                    .toLatin1();
        }
        QByteArray head = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n";
        if (!retryAfter.isEmpty()) {
            head += "Retry-After: " + retryAfter + "\r\n";
        }
        RefusingServer server(head + "\r\n");
        Events events;
        ws::Timings timings = quick();
        timings.retryAfterCap = std::chrono::milliseconds(capMs);
        auto client = ws::Client::New(server.url(), events.onMsg(), events.onState(), timings);
        client->Connect();
        // The state is reported just before the retry is armed; nothing else is due so soon.
        QTRY_VERIFY(!events.states.isEmpty());
        std::optional<std::chrono::steady_clock::duration> due;
        QTRY_VERIFY((due = clock.nextDueWithin(5s)).has_value());
        QVERIFY2(QRegularExpression(u"^no Connexion impossible — "_s + state + u"$"_s)
                     .match(events.states.first())
                     .hasMatch(),
                 qPrintable(events.states.first()));
        const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(*due).count();
        QVERIFY2(waitMs >= atLeastMs && waitMs <= atMostMs, qPrintable(u"%1 ms"_s.arg(waitMs)));
        QCOMPARE(server.openings.size(), 1);
        clock.advance(*due);
        QTRY_COMPARE(server.openings.size(), 2);
    }

    void leftoversGoBeforeTheGreeting() {
        ChannelRig rig(quick());
        QVERIFY(rig.listening());
        QVERIFY(rig.connectGreeted());
        Service& service = rig.service;
        Events& events = rig.events;
        auto& client = rig.client;
        const quint16 port = service.port();

        service.stopListening();
        service.channel().dropAll();
        QTRY_VERIFY(events.states.contains(dialFailed));  // nothing can open now
        QVERIFY(client->SendMsg(numbered(1)));
        QVERIFY(client->SendMsg(numbered(2)));
        QVERIFY(service.listen(port));
        QTRY_COMPARE(service.receivedOn(2), (QStringList{numberedText(1), numberedText(2), hello}));
    }

    // A server that takes the TCP connection but never answers the opening handshake.
    void openingIsBounded() {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QList<QTcpSocket*> accepted;
        int closedByClient = 0;
        connect(&silent, &QTcpServer::newConnection, this, [&] {
            QTcpSocket* socket = silent.nextPendingConnection();
            accepted.append(socket);
            connect(socket, &QTcpSocket::disconnected, this, [&] { ++closedByClient; });
        });
        Events events;
        ws::Timings timings = quick();
        timings.openLimit = 200ms;
        auto client =
            ws::Client::New(wsUrl(silent.serverPort()), events.onMsg(), events.onState(), timings);
        client->Connect();
        QTRY_VERIFY(events.states.size() >= 2);
        QCOMPARE(events.states.first(), dialFailed);
        QCOMPARE(events.states.last(), dialFailed);
        QTRY_VERIFY(closedByClient >= 1);
    }

    void debugLines_data() {
        QTest::addColumn<bool>("on");
        QTest::newRow("debug on") << true;
        QTest::newRow("debug off") << false;
    }
    // A fresh process: the debug switch is read at start. The probe queues a message with a
    // password and tokens; the service sends one with tokens, drops the connection, and says
    // "bye" on the next one.
    void debugLines() {
        QFETCH(bool, on);
        const quint16 port = freePort();
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(u"VELMORAND_DEBUG"_s);
        if (on) {
            env.insert(u"VELMORAND_DEBUG"_s, u"1"_s);
        }
        probe.setProcessEnvironment(env);
        QByteArray err;
        connect(&probe, &QProcess::readyReadStandardError, this,
                [&] { err += probe.readAllStandardError(); });
        QSignalSpy finished(&probe, &QProcess::finished);
        probe.start(QString::fromUtf8(WS_PROBE), {wsUrl(port)});
        QVERIFY(probe.waitForStarted());
        if (on) {
            QTRY_VERIFY(err.contains("WS Dial error: "));
        }

        Service service;
        auto& channel = service.channel();
        connect(&channel, &devserver::Channel::received, this, [&](int id, const QString& text) {
            if (id == 1 && text == hello) {
                channel.sendTo(1, R"({"type":"notice","token":"s3cret","refresh_token":"r3f",)"
                                  R"("message":"gardé"})");
                channel.dropAll();
            } else if (id == 2 && text == hello) {
                channel.sendTo(2, R"({"type":"bye"})");
            }
        });
        QVERIFY(service.listen(port));
        QVERIFY(finished.wait(20000));
        err += probe.readAllStandardError();
        QCOMPARE(service.receivedOn(1).size(), 2);  // the queued message, then the greeting

        if (!on) {
            QCOMPARE(err, QByteArray());
            return;
        }
        for (const char* secret : {"hunter2", "acc3ss", "r3fresh", "s3cret", "r3f\""}) {
            QVERIFY2(!err.contains(secret), err.constData());
        }
        const QStringList messages = logMessages(err);
        QCOMPARE(messages.filter(u"WS Connect ->"_s),
                 QStringList{u"[DEBUG] WS Connect -> "_s + wsUrl(port)});
        const QStringList inOrder = {
            u"[DEBUG] WS Dial error: "_s,
            u"[DEBUG] WS Connected"_s,
            uR"([DEBUG] WS send: {"type":"login","login":"alice","password":"***",)"
            uR"("token":"***","refresh_token":"***"})"_s,
            u"[DEBUG] WS send: "_s + hello,
            uR"([DEBUG] WS recv: {"type":"notice","token":"***","refresh_token":"***",)"
            uR"("message":"gardé"})"_s,
            u"[DEBUG] WS read error: "_s,
            u"[DEBUG] WS disconnected, retry in 2s"_s,
            u"[DEBUG] WS Connected"_s,
            u"[DEBUG] WS send: "_s + hello,
            uR"([DEBUG] WS recv: {"type":"bye"})"_s,
        };
        QVERIFY2(appearInOrder(messages, inOrder), err.constData());
    }

    // A frozen server, as the debug log tells it: the failed read with its reason, then the
    // usual pause and a new connection.
    void silenceInTheDebugLog() {
        Service service;
        auto& channel = service.channel();
        connect(&channel, &devserver::Channel::received, this, [&](int id, const QString& text) {
            if (id == 1 && text == hello) {
                channel.freeze(1);
            } else if (id == 2 && text == hello) {
                channel.sendTo(2, R"({"type":"bye"})");
            }
        });
        QVERIFY(service.listen());
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"VELMORAND_DEBUG"_s, u"1"_s);
        probe.setProcessEnvironment(env);
        QSignalSpy finished(&probe, &QProcess::finished);
        probe.start(QString::fromUtf8(WS_PROBE), {service.url(), u"300"_s, u"1000"_s});
        QVERIFY(finished.wait(30000));
        const QByteArray err = probe.readAllStandardError();
        QVERIFY2(
            appearInOrder(logMessages(err),
                          {u"[DEBUG] WS Connected"_s,
                           u"[DEBUG] WS read error: le serveur ne répond plus (aucune "
                           u"réponse depuis 1 s)"_s,
                           u"[DEBUG] WS disconnected, retry in 2s"_s, u"[DEBUG] WS Connected"_s,
                           uR"([DEBUG] WS recv: {"type":"bye"})"_s}),
            err.constData());
    }

private:
    // Waits until the client's connection loop has handled what was handed to it before now (a
    // message queued now goes out behind it), or until the connection has ended instead.
    static bool loopCaughtUp(ChannelRig& rig, int n) {
        return rig.client->SendMsg(numbered(n)) && QTest::qWaitFor([&] {
                   return rig.service.receivedOn(1).contains(numberedText(n)) ||
                          rig.events.states.size() > 1;
               });
    }
    // The messages of debug lines, without their date and time.
    static QStringList logMessages(const QByteArray& err) {
        QStringList messages;
        for (const QString& line : QString::fromUtf8(err).split(u'\n', Qt::SkipEmptyParts)) {
            messages.append(line.mid(20));  // after "YYYY/MM/DD HH:MM:SS "
        }
        return messages;
    }
    // Whether messages starting with each of `expected` come in this order (others between).
    static bool appearInOrder(const QStringList& messages, const QStringList& expected) {
        qsizetype at = 0;
        for (const QString& next : expected) {
            while (at < messages.size() && !messages[at].startsWith(next)) {
                ++at;
            }
            if (at == messages.size()) {
                return false;
            }
            ++at;
        }
        return true;
    }

    FakeLogind logind_;
};

QTEST_GUILESS_MAIN(TestWSClient)
#include "tst_wsclient.moc"
