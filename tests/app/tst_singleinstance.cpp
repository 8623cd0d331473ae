// The claim on a private session bus, against a holder that answers, one that is handing over,
// and one that never answers; the runtime-directory lock that stands in for the bus name, on a
// real directory and real sockets: who holds it, what a later start hands over, and the
// hand-over before a restart. The tokens a start passes on are cleaned the same way on both.
#include "app/instancebus.h"
#include "app/instancelock.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QTimer>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>

#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;
using app::ClaimResult;

namespace {

constexpr auto desktopId = "fr.velmorand.client";

app::Deadline inSeconds(int seconds) {
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

// Waits for a claim made on another thread while this thread's event loop runs the other side.
template <class Claim>
ClaimResult claimOnThread(Claim& claim, const app::ActivationRequest& request,
                          app::Deadline deadline) {
    auto result = std::async(
        std::launch::async, [&claim, request, deadline] { return claim.claim(request, deadline); });
    while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return result.get();
}

// The running client as a later start meets it on the bus, on a connection of its own.
class FakeHolder final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    enum class Behaviour { Answers, HandsOver, Silent };
    Behaviour behaviour = Behaviour::Answers;
    QVariantMap received;
    QDBusConnection* connection = nullptr;

public Q_SLOTS:
    Q_SCRIPTABLE void Activate(const QVariantMap& platform_data) {
        received = platform_data;
        if (behaviour == Behaviour::Silent) {
            setDelayedReply(true);  // and never replies
        } else if (behaviour == Behaviour::HandsOver) {
            sendErrorReply(QLatin1StringView(app::quittingErrorName), u"restarting"_s);
            // Quits a moment later, as after starting its successor.
            QTimer::singleShot(200, this, [this] {
                connection->interface()->unregisterService(QLatin1StringView(desktopId));
            });
        }
    }
};

}  // namespace

class TestSingleInstance final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        busAddress_ = bus_.start();
        QVERIFY(!busAddress_.isEmpty());
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }

    void init() {
        QVERIFY(runtime_.emplace().isValid());
        QVERIFY(::chmod(QFile::encodeName(runtime_->path()).constData(), 0700) == 0);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_->path()));
    }

    void cleanToken_data() {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("cleaned");
        QTest::newRow("a compositor's token") << u"kwin-1234_abc:5.6"_s << u"kwin-1234_abc:5.6"_s;
        QTest::newRow("an X11 startup id")
            << u"launcher-42-host-prog-0_TIME123"_s << u"launcher-42-host-prog-0_TIME123"_s;
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("a space") << u"a b"_s << QString();
        QTest::newRow("a line feed") << u"a\nactivation-token=b"_s << QString();
        QTest::newRow("an escape") << u"a\x1b[2Jb"_s << QString();
        QTest::newRow("DEL") << u"a\x7f"_s << QString();
        QTest::newRow("not ASCII") << u"jéton"_s << QString();
        QTest::newRow("512 characters") << QString(512, u'x') << QString(512, u'x');
        QTest::newRow("513 characters") << QString(513, u'x') << QString();
    }
    void cleanToken() {
        QFETCH(QString, token);
        QFETCH(QString, cleaned);
        QCOMPARE(app::cleanToken(token), cleaned);
    }

    void requestTravelsWhole() {
        const app::ActivationRequest sent{u"tok-1"_s, u"id_TIME9"_s};
        const app::ActivationRequest got = app::decodeRequest(app::encodeRequest(sent));
        QCOMPARE(got.activationToken, sent.activationToken);
        QCOMPARE(got.startupId, sent.startupId);
        // A token that would add a line of its own never goes out.
        const QByteArray forged = app::encodeRequest({u"a\ndesktop-startup-id=x"_s, {}});
        QCOMPARE(app::decodeRequest(forged).startupId, QString());
    }

    // The first claim holds; a later one hands its request over and the holder brings its
    // window forward with the later start's token.
    void laterStartHandsOver() {
        app::LockClaim first{QLatin1StringView(desktopId)};
        QCOMPARE(first.claim({}, inSeconds(2)), ClaimResult::Owned);
        std::optional<app::ActivationRequest> activated;
        first.serve([&activated](const app::ActivationRequest& r) { activated = r; });

        app::LockClaim later{QLatin1StringView(desktopId)};
        QCOMPARE(claimOnThread(later, {u"tok-2"_s, {}}, inSeconds(3)), ClaimResult::Handed);
        QTRY_VERIFY(activated.has_value());
        QCOMPARE(activated->activationToken, u"tok-2"_s);
    }

    // After release (before a restart) the next start takes the lock instead of handing its
    // request to the client that is about to quit, which answers no more.
    void releaseHandsTheLockOn() {
        app::LockClaim old{QLatin1StringView(desktopId)};
        QCOMPARE(old.claim({}, inSeconds(2)), ClaimResult::Owned);
        bool activated = false;
        old.serve([&activated](const app::ActivationRequest&) { activated = true; });
        old.release();

        app::LockClaim successor{QLatin1StringView(desktopId)};
        QCOMPARE(claimOnThread(successor, {}, inSeconds(3)), ClaimResult::Owned);
        QVERIFY(!activated);
    }

    // A socket file left by a killed client, with nobody holding the lock, blocks nothing.
    void staleSocketIsReplaced() {
        const QByteArray path =
            QFile::encodeName(runtime_->filePath(u"%1.socket"_s.arg(QLatin1StringView(desktopId))));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        QVERIFY(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
        ::close(fd);  // the file stays, nobody listens

        app::LockClaim next{QLatin1StringView(desktopId)};
        QCOMPARE(next.claim({}, inSeconds(2)), ClaimResult::Owned);
        next.serve([](const app::ActivationRequest&) {});
        app::LockClaim later{QLatin1StringView(desktopId)};
        QCOMPARE(claimOnThread(later, {}, inSeconds(3)), ClaimResult::Handed);
    }

    // A runtime directory others can write to (or none) is not used: no lock, no socket.
    void unsafeRuntimeDirIsNotUsed_data() {
        QTest::addColumn<QByteArray>("dir");
        QTest::newRow("unset") << QByteArray();
        QTest::newRow("relative") << QByteArray("run");
        QTest::newRow("world-writable") << QByteArray("/tmp");
    }
    void unsafeRuntimeDirIsNotUsed() {
        QFETCH(QByteArray, dir);
        qputenv("XDG_RUNTIME_DIR", dir);
        app::LockClaim claim{QLatin1StringView(desktopId)};
        QCOMPARE(claim.claim({}, inSeconds(1)), ClaimResult::Unavailable);
    }

    // A later start against a holder of the name: one that answers takes the request (with the
    // launcher's token), one handing over leaves the name to it, one that never answers does
    // not keep it waiting beyond about a second.
    void busClaimMeetsHolder_data() {
        QTest::addColumn<FakeHolder::Behaviour>("behaviour");
        QTest::addColumn<ClaimResult>("result");
        QTest::addColumn<int>("atMostMs");
        QTest::newRow("answers") << FakeHolder::Behaviour::Answers << ClaimResult::Handed << 1000;
        QTest::newRow("hands over")
            << FakeHolder::Behaviour::HandsOver << ClaimResult::Owned << 3000;
        QTest::newRow("silent") << FakeHolder::Behaviour::Silent << ClaimResult::Unanswered << 2500;
    }
    void busClaimMeetsHolder() {
        QFETCH(FakeHolder::Behaviour, behaviour);
        QFETCH(ClaimResult, result);
        QFETCH(int, atMostMs);
        QDBusConnection holderBus = QDBusConnection::connectToBus(busAddress_, u"holder"_s);
        FakeHolder holder;
        holder.behaviour = behaviour;
        holder.connection = &holderBus;
        QVERIFY(holderBus.registerObject(u"/fr/velmorand/client"_s, &holder,
                                         QDBusConnection::ExportScriptableSlots));
        QVERIFY(holderBus.registerService(QLatin1StringView(desktopId)));

        app::BusClaim later{QLatin1StringView(desktopId)};
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(claimOnThread(later, {u"tok-3"_s, u"id_TIME7"_s}, inSeconds(4)), result);
        QCOMPARE_LE(clock.elapsed(), atMostMs);
        QCOMPARE(holder.received.value(u"activation-token"_s).toString(), u"tok-3"_s);
        QCOMPARE(holder.received.value(u"desktop-startup-id"_s).toString(), u"id_TIME7"_s);

        later.release();
        holderBus.unregisterService(QLatin1StringView(desktopId));
        QDBusConnection::disconnectFromBus(u"holder"_s);
    }

    // A client that has released its name for its successor refuses activations, so that a
    // start in between waits for the name rather than handing itself to a quitting client.
    void releasedClientRefuses() {
        app::BusClaim old{QLatin1StringView(desktopId)};
        QCOMPARE(claimOnThread(old, {}, inSeconds(2)), ClaimResult::Owned);
        old.release();
        QDBusMessage call = QDBusMessage::createMethodCall(
            QDBusConnection::sessionBus().baseService(), u"/fr/velmorand/client"_s,
            u"org.freedesktop.Application"_s, u"Activate"_s);
        call << QVariantMap();
        QDBusConnection caller = QDBusConnection::connectToBus(busAddress_, u"caller"_s);
        // Answered by this thread's event loop, as the client's UI thread answers.
        const QDBusPendingCall reply = caller.asyncCall(call, 1000);
        QTRY_VERIFY(reply.isFinished());
        QCOMPARE(reply.error().name(), QLatin1StringView(app::quittingErrorName));
        QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(
            QLatin1StringView(desktopId)));
        QDBusConnection::disconnectFromBus(u"caller"_s);
    }

private:
    testsupport::PrivateSessionBus bus_;
    QString busAddress_;
    std::optional<QTemporaryDir> runtime_;
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
