// The client's services against a hostile service: the dev server, run as its own process with
// its fault switches, so that this process holds only what the client keeps. Each row asserts
// the bounded outcome: the failure (or success) the client reports, how soon, and how far its
// memory grew.
#include "auth/service.h"
#include "auth/session.h"
#include "update/logger.h"
#include "update/service.h"
#include "ws/client.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

#include "support.h"

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace velmorand;

namespace {

enum class Drive { FetchMeta, Login, Register, Logout, Channel };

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

}  // namespace

Q_DECLARE_METATYPE(Drive)

class TestHostileServer final : public QObject {
    Q_OBJECT
private Q_SLOTS:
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

        const qint64 before = testsupport::memoryKiB("VmRSS:");
        testsupport::resetPeakMemory();
        QElapsedTimer clock;
        clock.start();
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
            QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        }
        const qint64 grown = testsupport::memoryKiB("VmHWM:") - before;
        QVERIFY2(grown < 32 * 1024, qPrintable(u"grew by %1 KiB"_s.arg(grown)));
    }
};

QTEST_GUILESS_MAIN(TestHostileServer)
#include "tst_hostileserver.moc"
