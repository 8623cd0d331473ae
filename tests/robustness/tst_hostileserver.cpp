// The client against a hostile service: the dev server, run as its own process with its fault
// switches, so that this process holds only what the client keeps. Each row asserts the bounded
// outcome: the failure (or success) the client reports, how soon and how far its memory grew;
// server text shown as text; debug lines that hold no secret and no raw control character.
#include "app/mainwindow.h"
#include "auth/service.h"
#include "auth/session.h"
#include "devserver/faults.h"
#include "net/module/proxy.h"
#include "ui/updatewindow.h"
#include "update/logger.h"
#include "update/service.h"
#include "ws/client.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

#include "support.h"

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace velmorand;

namespace {

enum class Drive { FetchMeta, Login, Register, Logout, Channel, Download };

const QString tooLong = u"réponse trop volumineuse (plus de 1 Mio)"_s;
// What a channel row expects: the client ends the connection as too big, or takes the message.
const QString closedTooBig = u"connection 1 closed (code 1009)"_s;
const QString delivered = u"delivered"_s;

// The dev server program with the given faults, on a free port.
class DevServer {
public:
    explicit DevServer(const QStringList& faults) {
        QStringList args{u"--port"_s, u"0"_s};
        for (const QString& fault : faults) {
            args << u"--fault"_s << fault;
        }
        process_.start(QString::fromUtf8(DEVSERVER), args);
    }
    ~DevServer() {
        process_.kill();
        process_.waitForFinished();
    }
    // What it wrote so far.
    const QByteArray& output() {
        output_ += process_.readAllStandardOutput();
        return output_;
    }
    // The base URL once it listens; empty before.
    QString baseUrl() {
        const auto match = QRegularExpression(u"listening on (http://127\\.0\\.0\\.1:\\d+)"_s)
                               .match(QString::fromUtf8(output()));
        return match.hasMatch() ? match.captured(1) : QString();
    }

private:
    QProcess process_;
    QByteArray output_;
};

// A server, or a proxy, that answers every request with `head` and `body`, then closes; or, with
// a `filler`, sends that again and again for as long as the client reads, never holding more than
// a few pieces of it. Bytes as they are: no framing of its own.
class RawServer : public QObject {
public:
    RawServer(QByteArray head, QByteArray body, QByteArray filler)
        : head_(std::move(head)), body_(std::move(body)), filler_(std::move(filler)) {
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                serve(socket);
            }
        });
    }
    quint16 listen() { return server_.listen(QHostAddress::LocalHost) ? server_.serverPort() : 0; }

private:
    void serve(QTcpSocket* socket) {
        auto request = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
            const bool started = request->contains("\r\n\r\n");
            const QByteArray bytes = socket->readAll();
            if (started || request->size() > 16384) {
                return;
            }
            request->append(bytes);
            if (!request->contains("\r\n\r\n")) {
                return;
            }
            socket->write(head_ + body_);
            if (filler_.isEmpty()) {
                socket->disconnectFromHost();
                return;
            }
            feed(socket);
            connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket] { feed(socket); });
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
    void feed(QTcpSocket* socket) {
        while (socket->bytesToWrite() < 4 * filler_.size()) {
            socket->write(filler_);
        }
    }

    QTcpServer server_;
    QByteArray head_;
    QByteArray body_;
    QByteArray filler_;
};

// The channel's states and message types, handed from the client's thread.
class ChannelEvents : public QObject {
public:
    ws::MsgCallback onMsg() {
        return [this](const models::WSIn& message) {
            QMetaObject::invokeMethod(
                this, [this, type = message.Type] { events.append(u"message "_s + type); },
                Qt::QueuedConnection);
        };
    }
    ws::StateCallback onState() {
        return [this](bool, const QString& text) {
            QMetaObject::invokeMethod(
                this, [this, text] { events.append(text); }, Qt::QueuedConnection);
        };
    }
    QStringList events;
};

core::Result<void> runAccountCall(Drive drive, const QString& base) {
    switch (drive) {
        case Drive::Login: {
            const auto session = auth::Login(base, u"demo"_s, u"demo1234"_s);
            return session ? core::Result<void>{} : core::fail(session.error());
        }
        case Drive::Register:
            return auth::Register(base, u"hostile"_s, u"h@x.fr"_s, u"pw"_s, u"N"_s, u"P"_s, u"FR"_s,
                                  u"fr"_s, u"2000-01-01"_s, true, false, false);
        case Drive::Logout:
            auth::Logout(base, auth::Session{u"acc"_s, u"ref"_s, std::nullopt});
            return {};
        default:
            return core::fail(u"not an account call"_s);
    }
}

// How the dev server's `markup` fault dresses a text.
QString markup(const QString& text) {
    return u"<font color=\"#00ff00\"><b>%1</b></font>"_s.arg(text);
}

// A label's text and whether it is drawn as plain text.
struct Shown {
    QString text;
    Qt::TextFormat format = Qt::AutoText;
};

Shown shown(const QLabel* label) {
    return label ? Shown{label->text(), label->textFormat()} : Shown{};
}

// The client with the debug log on, in its own process, talking to `base`; all it writes.
class DebugClient {
public:
    explicit DebugClient(const QString& base) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"VELMORAND_DEBUG"_s, u"1"_s);
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        env.insert(u"HOME"_s, home_.path());
        own_.applyTo(env);
        process_.setProcessEnvironment(env);
        process_.start(QString::fromUtf8(DESKTOP_CLIENT),
                       {base, base.sliced(4).prepend(u"ws"_s) + u"/ws"_s});
    }
    ~DebugClient() { stop(); }
    void stop() {
        process_.kill();
        process_.waitForFinished();
        read();
    }
    const QByteArray& err() { return read(), err_; }
    const QByteArray& out() { return read(), out_; }

private:
    void read() {
        err_ += process_.readAllStandardError();
        out_ += process_.readAllStandardOutput();
    }
    QTemporaryDir home_;
    testsupport::OwnClient own_;
    QProcess process_;
    QByteArray err_;
    QByteArray out_;
};

// The line of `text` that holds `needle`; empty when none does.
QByteArray lineWith(const QByteArray& text, const QByteArray& needle) {
    for (const QByteArray& line : text.split('\n')) {
        if (line.contains(needle)) {
            return line;
        }
    }
    return {};
}

}  // namespace

Q_DECLARE_METATYPE(Drive)

class TestHostileServer final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The main window's update check finds the `markup` fault's offer: no desktop of the
    // developer's gets told.
    void initTestCase() { qunsetenv("DBUS_SESSION_BUS_ADDRESS"); }

    void boundedOutcome_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<Drive>("drive");
        QTest::addColumn<QString>("outcome");  // empty: success; else in the error or log
        const QString over = QString::number(ws::maxIncomingMessageSize + 1);
        const QString at = QString::number(ws::maxIncomingMessageSize);
        QTest::newRow("endless metadata") << u"endless-update"_s << Drive::FetchMeta << tooLong;
        QTest::newRow("endless sign-in reply") << u"endless-account"_s << Drive::Login << tooLong;
        QTest::newRow("endless sign-in refusal")
            << u"endless-account:401"_s << Drive::Login << tooLong;
        QTest::newRow("endless proxy-style refusal")
            << u"endless-account:407"_s << Drive::Login << tooLong;
        QTest::newRow("endless registration refusal")
            << u"endless-account:422"_s << Drive::Register << tooLong;
        QTest::newRow("registration 200, endless body")
            << u"endless-account:200"_s << Drive::Register << QString();
        QTest::newRow("registration 409, endless body")
            << u"endless-account:409"_s << Drive::Register << u"login ou email deja utilise"_s;
        QTest::newRow("endless logout reply") << u"endless-account"_s << Drive::Logout << QString();
        QTest::newRow("64 MiB channel frame")
            << u"oversize-frame:67108864"_s << Drive::Channel << closedTooBig;
        QTest::newRow("channel frame one byte over")
            << u"oversize-frame:"_s + over << Drive::Channel << closedTooBig;
        QTest::newRow("channel frame at the bound")
            << u"oversize-frame:"_s + at << Drive::Channel << delivered;
    }
    void boundedOutcome() {
        QFETCH(QString, fault);
        QFETCH(Drive, drive);
        QFETCH(QString, outcome);
        DevServer server({fault});
        QTRY_VERIFY_WITH_TIMEOUT(!server.baseUrl().isEmpty(), 10000);
        const QString base = server.baseUrl();
        const testsupport::TempHome home;

        const testsupport::Bounds bounds;
        if (drive == Drive::Channel) {
            ChannelEvents channel;
            ws::Timings quick;
            quick.retryAfterDisconnect = 100ms;
            auto client = ws::Client::New(base.sliced(4).prepend(u"ws"_s) + u"/ws"_s,
                                          channel.onMsg(), channel.onState(), quick);
            client->Connect();
            if (outcome == delivered) {
                QTRY_VERIFY(channel.events.contains(u"message notice"_s));
                QCOMPARE(channel.events, (QStringList{u"Connecté"_s, u"message notice"_s}));
            } else {
                // The loop goes on: a new connection after the refused message.
                QTRY_VERIFY(channel.events.count(u"Connecté"_s) >= 2);
                QCOMPARE(channel.events.mid(0, 3),
                         (QStringList{u"Connecté"_s, u"Déconnecté"_s, u"Connecté"_s}));
                QTRY_VERIFY(QString::fromUtf8(server.output()).contains(closedTooBig));
            }
        } else {
            core::Result<void> result;
            if (drive == Drive::FetchMeta) {
                QTemporaryDir logDir;
                const auto service = update::NewService(base, update::NewLoggerIn(logDir.path()));
                const auto meta = service->FetchMeta();
                result = meta ? core::Result<void>{} : core::fail(meta.error());
            } else {
                result = runAccountCall(drive, base);
            }
            QVERIFY2(result.has_value() == outcome.isEmpty(),
                     qPrintable(result ? u"succeeded"_s : result.error().message()));
            if (!outcome.isEmpty()) {
                QVERIFY2(result.error().message().contains(outcome),
                         qPrintable(result.error().message()));
            }
            // Well before any time limit (10 s for accounts, 15 s for the metadata).
            VERIFY_WITHIN(bounds.slowerThan(5000));
        }
        VERIFY_WITHIN(bounds.grewBeyond(32 * 1024));
    }

    // Replies that never end, whatever their status, and framings that leave a reply's end in
    // doubt: the client stops at its bounds and names the cause. In the proxy rows the same server
    // plays the proxy that the environment names for a service only it could reach.
    void boundedRawReply_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("filler");  // sent endlessly after head and body
        QTest::addColumn<Drive>("drive");
        QTest::addColumn<bool>("viaProxy");
        QTest::addColumn<QString>("outcome");
        const QByteArray endlessBody(64 * 1024, 'x');
        QByteArray endlessHead;
        for (int i = 0; i < 64; ++i) {
            endlessHead += "X-Filler: " + QByteArray(1000, 'h') + "\r\n";
        }
        const QString timeLimit = u"délai d'attente dépassé (3 s)"_s;
        for (const auto& [status, line] :
             {std::pair{401, QByteArray("401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"v\"")},
              std::pair{407, QByteArray("407 Proxy Authentication Required\r\n"
                                        "Proxy-Authenticate: Basic realm=\"v\"")},
              std::pair{200, QByteArray("200 OK")}}) {
            // A refusal ends the download at its status line, its body unread; a 200 is stored
            // and ends at the time limit.
            QTest::addRow("download %d, endless body", status)
                << "HTTP/1.1 " + line + "\r\n\r\n"
                << QByteArray() << endlessBody << Drive::Download << false
                << (status == 200 ? timeLimit : u"le serveur a répondu HTTP %1"_s.arg(status));
        }
        QTest::newRow("download, proxy answers 407 with an endless body")
            << QByteArray(
                   "HTTP/1.1 407 Proxy Authentication Required\r\n"
                   "Proxy-Authenticate: Basic realm=\"p\"\r\n\r\n")
            << QByteArray() << endlessBody << Drive::Download << true
            << net::proxy::wantsCredentials();
        QTest::newRow("endless head")
            << QByteArray("HTTP/1.1 200 OK\r\n") << QByteArray() << endlessHead << Drive::FetchMeta
            << false << u"en-tête de réponse trop long (plus de 64 Kio)"_s;
        QTest::newRow("endless CONNECT reply")
            << QByteArray("HTTP/1.1 200 Connection established\r\n") << QByteArray() << endlessHead
            << Drive::FetchMeta << true << u"en-tête de réponse trop long (plus de 64 Kio)"_s;
        QTest::newRow("endless CONNECT refusal")
            << QByteArray("HTTP/1.1 407 Proxy Authentication Required\r\n") << QByteArray()
            << endlessHead << Drive::Login << true
            << u"en-tête de réponse trop long (plus de 64 Kio)"_s;

        const auto framing = [](const char* name, const QByteArray& fields, const QByteArray& body,
                                const QString& why) {
            QTest::newRow(name) << "HTTP/1.1 200 OK\r\n" + fields + "\r\n"
                                << body << QByteArray() << Drive::FetchMeta << false
                                << u"réponse HTTP mal formée : "_s + why;
        };
        framing("two different lengths", "Content-Length: 4\r\nContent-Length: 5\r\n", "null1",
                u"deux longueurs annoncées différentes"_s);
        framing("length list", "Content-Length: 4, 5\r\n", "null1",
                u"longueur annoncée invalide"_s);
        framing("length not a number", "Content-Length: 4x\r\n", "null",
                u"longueur annoncée invalide"_s);
        framing("negative length", "Content-Length: -4\r\n", "null",
                u"longueur annoncée invalide"_s);
        // For a reply with a bound, one more way of announcing too much.
        QTest::newRow("length past 64 bits")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n")
            << QByteArray("null") << QByteArray() << Drive::FetchMeta << false << tooLong;
        QTest::newRow("download, length past 64 bits")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n")
            << QByteArray("null") << QByteArray() << Drive::Download << false
            << u"réponse HTTP mal formée : longueur annoncée invalide"_s;
        framing("unknown transfer coding", "Transfer-Encoding: notchunked\r\n", "null",
                u"codage de transfert « notchunked » non pris en charge"_s);
        framing("chunk size 0x5", "Transfer-Encoding: chunked\r\n", "0x5\r\nnull\n\r\n0\r\n\r\n",
                u"découpage en morceaux invalide"_s);
        framing("chunk size -0", "Transfer-Encoding: chunked\r\n", "-0\r\n\r\n",
                u"découpage en morceaux invalide"_s);
        framing("folded header line", "X-Note: a\r\n b\r\nContent-Length: 4\r\n", "null",
                u"ligne d'en-tête repliée"_s);
    }
    void boundedRawReply() {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, filler);
        QFETCH(Drive, drive);
        QFETCH(bool, viaProxy);
        QFETCH(QString, outcome);
        RawServer raw(head, body, filler);
        const quint16 port = raw.listen();
        QVERIFY(port != 0);
        // Behind a proxy, the service has a name that only the proxy could resolve.
        const QString base =
            viaProxy ? u"http://service.velmorand.test:8877"_s : u"http://127.0.0.1:%1"_s.arg(port);
        if (viaProxy) {
            qputenv("http_proxy", u"127.0.0.1:%1"_s.arg(port).toUtf8());
        }
        const auto unset = qScopeGuard([] { qunsetenv("http_proxy"); });
        const testsupport::TempHome home;
        QTemporaryDir root, logDir;
        update::ServiceOptions options = update::defaultServiceOptions();
        options.updateRoot = root.path();
        options.limits.package = std::chrono::seconds(3);
        const auto service = update::NewService(base, update::NewLoggerIn(logDir.path()), options);

        const testsupport::Bounds bounds;
        core::Result<void> result;
        if (drive == Drive::Download) {
            update::Meta meta;
            meta.Url = u"/pkg"_s;
            meta.Filename = u"pkg.tar.zst"_s;
            meta.Sha256 = QString(64, u'0');
            const auto path = service->DownloadWithProgress(meta, [](double) {});
            result = path ? core::Result<void>{} : core::fail(path.error());
        } else if (drive == Drive::FetchMeta) {
            const auto meta = service->FetchMeta();
            result = meta ? core::Result<void>{} : core::fail(meta.error());
        } else {
            result = runAccountCall(drive, base);
        }
        QVERIFY(!result);
        QVERIFY2(result.error().message().contains(outcome), qPrintable(result.error().message()));
        VERIFY_WITHIN(bounds.slowerThan(8000));
        VERIFY_WITHIN(bounds.grewBeyond(32 * 1024));
    }

    // The channel's opening against a server, or a proxy, that refuses, lies or never ends its
    // head: each named in the dial error, each bounded in memory and time.
    void channelOpeningBounded_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("filler");  // sent endlessly after the head
        QTest::addColumn<bool>("viaProxy");
        QTest::addColumn<QString>("outcome");
        QByteArray endlessHead;
        for (int i = 0; i < 64; ++i) {
            endlessHead += "X-Filler: " + QByteArray(1000, 'h') + "\r\n";
        }
        const QString headTooLong = u"en-tête de réponse trop long (plus de 64 Kio)"_s;
        for (const auto& [status, line] :
             {std::pair{401, QByteArray("401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"v\"")},
              std::pair{403, QByteArray("403 Forbidden")},
              std::pair{404, QByteArray("404 Not Found")},
              std::pair{503, QByteArray("503 Service Unavailable\r\nRetry-After: 20")}}) {
            QTest::addRow("upgrade refused with %d", status)
                << "HTTP/1.1 " + line + "\r\nContent-Length: 0\r\n\r\n"
                << QByteArray() << false
                << u"WS Dial error: le serveur refuse le canal (HTTP %1)"_s.arg(status);
        }
        QTest::newRow("wrong Sec-WebSocket-Accept")
            << QByteArray(
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                   "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
            << QByteArray() << false
            << u"WS Dial error: réponse d'ouverture du canal invalide : Sec-WebSocket-Accept ne "
               u"correspond pas à la clé"_s;
        QTest::newRow("endless 101 head")
            << QByteArray("HTTP/1.1 101 Switching Protocols\r\n") << endlessHead << false
            << u"WS Dial error: "_s + headTooLong;
        QTest::newRow("endless CONNECT reply")
            << QByteArray("HTTP/1.1 200 Connection established\r\n") << endlessHead << true
            << u"WS Dial error: "_s + headTooLong;
        QTest::newRow("endless CONNECT refusal")
            << QByteArray("HTTP/1.1 407 Proxy Authentication Required\r\n") << endlessHead << true
            << u"WS Dial error: "_s + headTooLong;
    }
    void channelOpeningBounded() {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, filler);
        QFETCH(bool, viaProxy);
        QFETCH(QString, outcome);
        RawServer raw(head, {}, filler);
        const quint16 port = raw.listen();
        QVERIFY(port != 0);
        // Behind a proxy, the service has a name that only the proxy could resolve.
        const QString url = viaProxy ? u"ws://service.velmorand.test:8877/ws"_s
                                     : u"ws://127.0.0.1:%1/ws"_s.arg(port);
        if (viaProxy) {
            qputenv("http_proxy", u"127.0.0.1:%1"_s.arg(port).toUtf8());
        }
        const auto unset = qScopeGuard([] { qunsetenv("http_proxy"); });
        QByteArray all;
        qint64 peakKiB = -1;
        const testsupport::Bounds bounds;
        QCOMPARE(testsupport::channelOutcome(QString::fromUtf8(WS_PROBE), url, all, &peakKiB),
                 outcome);
        VERIFY_WITHIN(bounds.slowerThan(8000));
        VERIFY_WITHIN(testsupport::peakBeyond(peakKiB, 64 * 1024));
    }

    // The whole client, debug log on, receives the fault's frame after its greeting: the frame's
    // debug line holds the masks (or the escapes), and nothing it writes holds the secret, a raw
    // control character or a line that the logger did not begin.
    void safeDebugLines_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QByteArray>("frame");   // what marks the frame's debug line
        QTest::addColumn<QByteArray>("logged");  // what that line shows of it
        QTest::newRow("secrets in broken JSON")
            << u"broken-secret"_s << QByteArray("\"type\":\"weird\"")
            << QByteArray(
                   "WS recv: {\"type\":\"weird\",\"token\":\"***\",\"refresh_token\":\"***\"");
        QTest::newRow("secret 2000 levels deep") << u"deep-secret"_s << QByteArray("[[[{\"token\":")
                                                 << QByteArray("[[[{\"token\":\"***\"}]]]");
        QTest::newRow("control bytes and a forged line")
            << u"control-bytes"_s << QByteArray("forged line")
            << QByteArray(
                   "\"message\":\"\\u001b[2J\\u001b[31mrouge\\u001b[0m\\u000a"
                   "2026/01/01 00:00:00 [DEBUG] forged line\\u000d\\u007f\"}");
    }
    void safeDebugLines() {
        QFETCH(QString, fault);
        QFETCH(QByteArray, frame);
        QFETCH(QByteArray, logged);
        DevServer server({fault});
        QTRY_VERIFY_WITH_TIMEOUT(!server.baseUrl().isEmpty(), 10000);
        DebugClient client(server.baseUrl());
        QTRY_VERIFY_WITH_TIMEOUT(!lineWith(client.err(), "WS recv: ").isEmpty() &&
                                     client.err().contains(frame) && client.err().endsWith('\n'),
                                 20000);
        client.stop();

        // The whole frame on the one line that received it.
        const QByteArray line = lineWith(client.err(), frame);
        QVERIFY2(line.contains("[DEBUG] WS recv: ") && line.contains(logged), line.constData());
        const QRegularExpression loggerLine(
            u"^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[DEBUG\\] "_s);
        for (const QByteArray& written : {client.err(), client.out()}) {
            QVERIFY(!written.contains(devserver::FaultSecret));
            for (const char c : written) {
                QVERIFY2(c == '\n' || (uchar(c) >= 0x20 && c != 0x7f),
                         qPrintable(u"raw control character %1"_s.arg(int(c))));
            }
        }
        // Qt's own warnings aside, every line is the logger's, the frame's included.
        for (const QByteArray& errLine : client.err().chopped(1).split('\n')) {
            if (errLine.contains("[DEBUG]")) {
                QVERIFY2(loggerLine.match(QString::fromUtf8(errLine)).hasMatch(),
                         errLine.constData());
            }
        }
    }

    // The main window against the `markup` fault: each place shows the server's markup as the
    // characters it holds, taken as plain text.
    void serverTextIsText_data() {
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("text");
        QTest::newRow("status line")
            << u"status line"_s
            << u"Profil: "_s + markup(u"enseignant"_s) + u" / "_s + markup(u"Lycée Velmorand"_s);
        QTest::newRow("error line")
            << u"error line"_s << u"Auth échoué: "_s + markup(u"session refusée"_s);
        QTest::newRow("sign-in refusal dialog")
            << u"sign-in refusal dialog"_s << markup(u"identifiants refusés"_s);
        QTest::newRow("registration refusal dialog")
            << u"registration refusal dialog"_s << markup(u"inscription refusée"_s);
        QTest::newRow("update window title") << u"update window title"_s << markup(u"9.9.9"_s);
    }
    void serverTextIsText() {
        QFETCH(QString, place);
        QFETCH(QString, text);
        DevServer server({u"markup"_s});
        QTRY_VERIFY_WITH_TIMEOUT(!server.baseUrl().isEmpty(), 10000);
        const testsupport::TempHome home;
        const Shown seen = place == u"update window title"_s ? updateTitle(server.baseUrl())
                                                             : mainWindowText(place, server);
        QVERIFY2(seen.text.contains(text), qPrintable(seen.text));
        QCOMPARE(seen.format, Qt::PlainText);
    }

private:
    static Shown mainWindowText(const QString& place, DevServer& server) {
        const QString base = server.baseUrl();
        QMainWindow window;
        app::buildUI(*qApp, window, {base, base.sliced(4).prepend(u"ws"_s) + u"/ws"_s});
        window.show();
        if (place.endsWith(u"refusal dialog"_s)) {
            const bool signIn = place.startsWith(u"sign-in"_s);
            const QList<std::pair<QString, QString>> entries =
                signIn ? QList<std::pair<QString, QString>>{{u"loginEntry"_s, u"demo"_s},
                                                            {u"passEntry"_s, u"demo1234"_s}}
                       : QList<std::pair<QString, QString>>{
                             {u"regLogin"_s, u"hostile"_s}, {u"regEmail"_s, u"h@x.fr"_s},
                             {u"regPrenom"_s, u"P"_s},      {u"regNom"_s, u"N"_s},
                             {u"regDN"_s, u"2000-01-01"_s}, {u"regPass"_s, u"hostile-pw"_s}};
            for (const auto& [name, text] : entries) {
                window.findChild<QLineEdit*>(name)->setText(text);
            }
            if (!signIn) {
                window.findChild<QCheckBox*>(u"regCRGPD"_s)->setChecked(true);
            }
            Shown seen;
            testsupport::answerNextMessageBox([&seen](QMessageBox* box) {
                seen = shown(box->findChild<QLabel*>(u"qt_msgbox_label"_s));
                box->button(QMessageBox::Ok)->click();
            });
            window.findChild<QPushButton*>(signIn ? u"connBtn"_s : u"regBtn"_s)->click();
            return seen;
        }
        const QLabel* line =
            window.findChild<QLabel*>(place == u"status line"_s ? u"statusLbl"_s : u"errLbl"_s);
        const QString awaited = place == u"status line"_s ? u"Profil: "_s : u"Auth échoué: "_s;
        if (!QTest::qWaitFor([&] { return line->text().contains(awaited); }, 20000)) {
            return {line->text()};
        }
        return shown(line);
    }

    static Shown updateTitle(const QString& base) {
        QTemporaryDir logDir;
        const auto service = update::NewService(base, update::NewLoggerIn(logDir.path()));
        const auto meta = service->FetchMeta();
        if (!meta) {
            return {meta.error().message()};
        }
        QWidget* window = ui::UpdateWindow(*qApp, service, *meta);
        window->show();
        const Shown seen = shown(window->findChild<QLabel*>(u"titleLbl"_s));
        window->close();
        return seen;
    }
};

QTEST_MAIN(TestHostileServer)
#include "tst_hostileserver.moc"
