// The user's one-client lock on a real directory and real sockets: who holds it, what a later
// start hands over, to a holder whose UI thread is busy, to one that never answers, and the
// hand-over before a restart; the private directory it falls back on. The holder's name on a
// private session bus, answered off the UI thread, queued behind a client that is ending and
// refused once released; a session bus that never answers is given up. An activation that comes
// before the window is kept for it. The tokens a start passes on are cleaned the same way on
// both.
#include "app/instancebus.h"
#include "app/instancelock.h"
#include "app/singleinstance.h"
#include "core/sessionbus.h"
#include "core/workers.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QWidget>

#include <QTemporaryDir>
#include <QtTest>

#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;
using app::ClaimResult;

namespace {

constexpr auto desktopId = "fr.velmorand.client";

app::Deadline inSeconds(int seconds) {
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

// The requests a holder took, from whichever thread served them.
class Received {
public:
    app::ActivationHandler handler() {
        return [this](const app::ActivationRequest& r) {
            const std::lock_guard guard(mutex_);
            requests_.push_back(r);
        };
    }
    QList<app::ActivationRequest> requests() {
        const std::lock_guard guard(mutex_);
        return requests_;
    }

private:
    std::mutex mutex_;
    QList<app::ActivationRequest> requests_;
};

QByteArray pathIn(const QString& dir, const char* suffix) {
    return QFile::encodeName(dir) + '/' + desktopId + suffix;
}

// A Unix socket bound at `path` and listening, that nobody ever accepts on.
int listeningSocket(const QByteArray& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A client that holds the lock and listens but never answers (stopped, hung).
class SilentHolder {
public:
    explicit SilentHolder(const QString& dir)
        : lock_(::open(pathIn(dir, ".lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)),
          locked_(lock_ >= 0 && ::flock(lock_, LOCK_EX | LOCK_NB) == 0),
          listening_(listeningSocket(pathIn(dir, ".socket"))) {}
    ~SilentHolder() {
        ::close(listening_);
        ::close(lock_);
    }
    SilentHolder(const SilentHolder&) = delete;
    SilentHolder& operator=(const SilentHolder&) = delete;

    bool holds() const { return locked_ && listening_ >= 0; }

private:
    const int lock_;
    const bool locked_;
    const int listening_;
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

    // The first claim holds; a later one hands its request over, with its token, and the holder
    // takes it on its own thread: nothing here runs an event loop meanwhile.
    void laterStartHandsOver() {
        Received received;
        app::LockClaim first{QLatin1StringView(desktopId), received.handler()};
        QCOMPARE(first.claim({}, inSeconds(2)), ClaimResult::Owned);

        app::LockClaim later{QLatin1StringView(desktopId), {}};
        QCOMPARE(later.claim({u"tok-2"_s, u"id_TIME2"_s}, inSeconds(3)), ClaimResult::Handed);
        const auto requests = received.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().activationToken, u"tok-2"_s);
        QCOMPARE(requests.first().startupId, u"id_TIME2"_s);
    }

    // After release (before a restart) the next start takes the lock instead of handing its
    // request to the client that is about to quit, which answers no more.
    void releaseHandsTheLockOn() {
        Received received;
        app::LockClaim old{QLatin1StringView(desktopId), received.handler()};
        QCOMPARE(old.claim({}, inSeconds(2)), ClaimResult::Owned);
        old.release();

        app::LockClaim successor{QLatin1StringView(desktopId), {}};
        QCOMPARE(successor.claim({}, inSeconds(3)), ClaimResult::Owned);
        QVERIFY(received.requests().isEmpty());
    }

    // A socket file left by a killed client, with nobody holding the lock, blocks nothing.
    void staleSocketIsReplaced() {
        const int fd = listeningSocket(pathIn(runtime_->path(), ".socket"));
        QVERIFY(fd >= 0);
        ::close(fd);  // the file stays, nobody listens

        app::LockClaim next{QLatin1StringView(desktopId), [](const app::ActivationRequest&) {}};
        QCOMPARE(next.claim({}, inSeconds(2)), ClaimResult::Owned);
        app::LockClaim later{QLatin1StringView(desktopId), {}};
        QCOMPARE(later.claim({}, inSeconds(3)), ClaimResult::Handed);
    }

    // A holder that has the lock but never answers (stopped, hung) is not waited for beyond the
    // deadline, and never taken for gone.
    void silentHolderIsUnanswered() {
        const SilentHolder holder(runtime_->path());
        QVERIFY(holder.holds());
        app::LockClaim later{QLatin1StringView(desktopId), {}};
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(later.claim({}, inSeconds(1)), ClaimResult::Unanswered);
        QCOMPARE_LE(clock.elapsed(), 2000);
    }

    // Peers that connect and say nothing, however many, are heard side by side with the start
    // behind them: it is answered at once, well within one exchange timeout (1 s).
    void silentPeersDoNotBlockServing_data() {
        QTest::addColumn<int>("silent");
        QTest::newRow("one") << 1;
        QTest::newRow("five") << 5;
        QTest::newRow("more than are heard at once") << 100;
    }
    void silentPeersDoNotBlockServing() {
        QFETCH(int, silent);
        Received received;
        app::LockClaim first{QLatin1StringView(desktopId), received.handler()};
        QCOMPARE(first.claim({}, inSeconds(2)), ClaimResult::Owned);
        const QByteArray path = pathIn(runtime_->path(), ".socket");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        std::vector<int> peers;
        for (int i = 0; i < silent; ++i) {
            const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            QVERIFY(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
                    0);
            peers.push_back(peer);
        }

        app::LockClaim later{QLatin1StringView(desktopId), {}};
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(later.claim({}, inSeconds(3)), ClaimResult::Handed);
        QCOMPARE_LT(clock.elapsed(), 900);
        QCOMPARE(received.requests().size(), 1);
        for (const int peer : peers) {
            ::close(peer);
        }
    }

    // Without a runtime directory fit for it, the lock goes in the user's state directory under
    // their home, made (or closed again) to 0700, also when a directory in the temporary
    // directory, where the lock once went, was planted first by another user; two claims there
    // still meet.
    void fallbackDirectoryIsPrivate_data() {
        QTest::addColumn<QByteArray>("dir");
        QTest::addColumn<bool>("stateHome");
        QTest::addColumn<bool>("openBefore");
        QTest::newRow("unset") << QByteArray() << true << false;
        QTest::newRow("relative") << QByteArray("run") << true << false;
        QTest::newRow("world-writable") << QByteArray("/tmp") << true << false;
        QTest::newRow("under HOME") << QByteArray() << false << false;
        QTest::newRow("ours, but open to others") << QByteArray() << true << true;
    }
    void fallbackDirectoryIsPrivate() {
        QFETCH(QByteArray, dir);
        QFETCH(bool, stateHome);
        QFETCH(bool, openBefore);
        QTemporaryDir temp;
        QTemporaryDir home;
        QVERIFY(temp.isValid() && home.isValid());
        const QByteArray planted =
            QFile::encodeName(temp.path()) + "/velmorand-client-" + QByteArray::number(::getuid());
        QVERIFY(::mkdir(planted.constData(), 0777) == 0);
        QVERIFY(::chmod(planted.constData(), 0777) == 0);
        if (::getuid() == 0) {
            QVERIFY(::chown(planted.constData(), 65534, 65534) == 0);
        }
        const QByteArray savedHome = qgetenv("HOME");
        qputenv("TMPDIR", QFile::encodeName(temp.path()));
        qputenv("XDG_RUNTIME_DIR", dir);
        qputenv("HOME", QFile::encodeName(home.path()));
        QByteArray expected;
        if (stateHome) {
            qputenv("XDG_STATE_HOME", QFile::encodeName(home.filePath(u"state"_s)));
            expected = QFile::encodeName(home.filePath(u"state/velmorand-client"_s));
        } else {
            qunsetenv("XDG_STATE_HOME");
            expected = QFile::encodeName(home.filePath(u".local/state/velmorand-client"_s));
        }
        if (openBefore) {
            QVERIFY(QDir().mkpath(QFile::decodeName(expected)));
            QVERIFY(::chmod(expected.constData(), 0777) == 0);
        }
        QCOMPARE(app::LockClaim::lockDirectory(), expected);
        struct stat info {};
        QVERIFY(::stat(expected.constData(), &info) == 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0700));

        app::LockClaim first{QLatin1StringView(desktopId), [](const app::ActivationRequest&) {}};
        QCOMPARE(first.claim({}, inSeconds(2)), ClaimResult::Owned);
        app::LockClaim later{QLatin1StringView(desktopId), {}};
        QCOMPARE(later.claim({}, inSeconds(3)), ClaimResult::Handed);
        qunsetenv("TMPDIR");
        qunsetenv("XDG_STATE_HOME");
        qputenv("HOME", savedHome);
    }

    // A state directory that cannot be the user's private one (a link to elsewhere, another
    // user's) is not used: no lock, and the start ends, saying where.
    void unsafeFallbackIsNotUsed_data() {
        QTest::addColumn<bool>("asLink");
        QTest::newRow("a link") << true;
        QTest::newRow("another user's") << false;
    }
    void unsafeFallbackIsNotUsed() {
        QFETCH(bool, asLink);
        if (!asLink && ::getuid() != 0) {
            QSKIP("only root can give a directory to another user");
        }
        QTemporaryDir state;
        QVERIFY(state.isValid());
        const QByteArray fallback = QFile::encodeName(state.path()) + "/velmorand-client";
        if (asLink) {
            QVERIFY(::symlink(QFile::encodeName(runtime_->path()).constData(),
                              fallback.constData()) == 0);
        } else {
            QVERIFY(::mkdir(fallback.constData(), 0700) == 0);
            QVERIFY(::chown(fallback.constData(), 65534, 65534) == 0);
        }
        qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
        qunsetenv("XDG_RUNTIME_DIR");
        {
            app::LockClaim claim{QLatin1StringView(desktopId), {}};
            QCOMPARE(claim.claim({}, inSeconds(1)), ClaimResult::Unavailable);
        }
        {
            app::SingleInstance instance{QString::fromLatin1(desktopId)};
            QCOMPARE(instance.settle(), app::SingleInstance::Outcome::NoPrivateLock);
        }
        QVERIFY(app::noPrivateLockText().contains(QFile::decodeName(fallback)));
        qunsetenv("XDG_STATE_HOME");
    }

    // The holder's name on the bus: it answers Activate from its own thread, with the caller's
    // tokens, while this thread waits in a blocking call and runs no event loop; once released
    // it refuses, and the name is gone.
    void busNameAnswersOffTheUiThread() {
        Received received;
        app::BusClaim holder{QLatin1StringView(desktopId), received.handler()};
        holder.start();
        QTRY_VERIFY(holder.requested());
        QDBusConnection caller = QDBusConnection::connectToBus(busAddress_, u"caller"_s);
        QCOMPARE(caller.interface()->serviceOwner(QLatin1StringView(desktopId)).value(),
                 QDBusConnection::sessionBus().baseService());

        QVariantMap platformData{{u"activation-token"_s, u"tok-3"_s},
                                 {u"desktop-startup-id"_s, u"id_TIME7"_s}};
        QDBusMessage reply = caller.call(activateCall() << platformData, QDBus::Block, 2000);
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        QCOMPARE(received.requests().size(), 1);
        QCOMPARE(received.requests().first().activationToken, u"tok-3"_s);
        QCOMPARE(received.requests().first().startupId, u"id_TIME7"_s);

        holder.release();
        QDBusMessage direct = QDBusMessage::createMethodCall(
            QDBusConnection::sessionBus().baseService(), u"/fr/velmorand/client"_s,
            u"org.freedesktop.Application"_s, u"Activate"_s);
        reply = caller.call(direct << QVariantMap(), QDBus::Block, 2000);
        QCOMPARE(reply.errorName(), QLatin1StringView(app::quittingErrorName));
        QVERIFY(!caller.interface()->isServiceRegistered(QLatin1StringView(desktopId)));
        QDBusConnection::disconnectFromBus(u"caller"_s);
    }

    // Behind a client that still has the name (it is ending after starting this one), the new
    // holder queues, and the name comes to it as soon as the other lets go.
    void busNameIsQueuedForBehindAnEndingClient() {
        QDBusConnection ending = QDBusConnection::connectToBus(busAddress_, u"ending"_s);
        QVERIFY(ending.registerService(QLatin1StringView(desktopId)));
        app::BusClaim holder{QLatin1StringView(desktopId), {}};
        holder.start();
        QTRY_VERIFY(holder.requested());
        QCOMPARE(ending.interface()->serviceOwner(QLatin1StringView(desktopId)).value(),
                 ending.baseService());

        QVERIFY(ending.unregisterService(QLatin1StringView(desktopId)));
        QTRY_COMPARE(ending.interface()->serviceOwner(QLatin1StringView(desktopId)).value(),
                     QDBusConnection::sessionBus().baseService());
        holder.release();
        QDBusConnection::disconnectFromBus(u"ending"_s);
    }

    // A claim whose thread is held up by a bus that stalls is left by its owner after a bounded
    // wait, or released meanwhile; when the bus comes back, the answer to the request it left
    // behind gives the name back: a client that has let go never keeps the name.
    void busClaimLeftOnAStalledBus_data() {
        QTest::addColumn<bool>("released");
        QTest::newRow("claim ended") << false;
        QTest::newRow("name released, then the claim ended") << true;
    }
    void busClaimLeftOnAStalledBus() {
        QFETCH(bool, released);
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        const int workers = core::runningWorkers();
        auto holder =
            std::make_unique<app::BusClaim>(QLatin1StringView(desktopId), app::ActivationHandler{});
        QCOMPARE(::kill(pid_t(bus_.pid()), SIGSTOP), 0);
        // The bus comes back whatever fails here: the tests after this one use it.
        auto resume = qScopeGuard([this] { ::kill(pid_t(bus_.pid()), SIGCONT); });
        holder->start();
        if (released) {
            holder->release();
        }
        holder.reset();
        QCOMPARE(core::runningWorkers(), workers + 1);  // left, still asking
        resume.dismiss();
        QCOMPARE(::kill(pid_t(bus_.pid()), SIGCONT), 0);
        QTRY_COMPARE(core::runningWorkers(), workers);
        QDBusConnection caller = QDBusConnection::connectToBus(busAddress_, u"caller"_s);
        QVERIFY(!caller.interface()->isServiceRegistered(QLatin1StringView(desktopId)));
        QDBusConnection::disconnectFromBus(u"caller"_s);
    }

    // Only a bus that takes the connection and says nothing is given up: one that answers, and
    // one that is not there (which fails at once by itself), are left as they are.
    void silentSessionBusIsGivenUp_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("givenUp");
        QTest::newRow("answers") << u"answers"_s << false;
        QTest::newRow("not there") << u"absent"_s << false;
        QTest::newRow("silent") << u"silent"_s << true;
        // None named and none in the runtime directory: libdbus would autolaunch one.
        QTest::newRow("none configured") << u"none"_s << true;
    }
    void silentSessionBusIsGivenUp() {
        QFETCH(QString, kind);
        QFETCH(bool, givenUp);
        const QByteArray socketPath = pathIn(runtime_->path(), ".silent-bus");
        const int silent = kind == u"silent"_s ? listeningSocket(socketPath) : -1;
        const QByteArray address =
            kind == u"answers"_s ? busAddress_.toUtf8() : "unix:path=" + socketPath + ",guid=00";
        const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        if (kind == u"none"_s) {
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_->path()));
            QVERIFY(!QFileInfo::exists(runtime_->filePath(u"bus"_s)));
        } else {
            qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        }
        app::avoidSilentSessionBus();
        const QByteArray after = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        const bool configured = core::sessionBusConfigured();
        qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
        if (silent >= 0) {
            ::close(silent);
        }
        QCOMPARE(after, givenUp ? QByteArray(core::noBus) : address);
        // A bus given up is one the client's own code does not ask for either.
        QCOMPARE(configured, !givenUp);
    }

    // A start that comes while the holder's window does not exist yet is answered at once; the
    // window comes forward once it is served, and a start after that brings it forward again.
    void activationBeforeTheWindowIsKept() {
        app::SingleInstance holder{QLatin1StringView(desktopId), {}};
        QCOMPARE(holder.settle(), app::SingleInstance::Outcome::First);
        app::LockClaim later{QLatin1StringView(desktopId), {}};
        QCOMPARE(later.claim({}, inSeconds(3)), ClaimResult::Handed);

        QWidget window;
        QCoreApplication::processEvents();
        QVERIFY(!window.isVisible());
        holder.serve(&window);
        QVERIFY(window.isVisible());

        window.hide();
        app::SingleInstance another{QLatin1StringView(desktopId), {}};
        QCOMPARE(another.settle(), app::SingleInstance::Outcome::AlreadyRunning);
        QVERIFY(another.anotherClientRuns());
        QVERIFY(!holder.anotherClientRuns());
        QTRY_VERIFY(window.isVisible());
        holder.release();
    }

    // A start beside a client that does not answer ends as Unresponsive, never as a client.
    void silentHolderMakesTheStartUnresponsive() {
        const SilentHolder holder(runtime_->path());
        QVERIFY(holder.holds());
        app::SingleInstance start{QLatin1StringView(desktopId), {}};
        QCOMPARE(start.settle(), app::SingleInstance::Outcome::Unresponsive);
        QVERIFY(start.anotherClientRuns());
    }

private:
    static QDBusMessage activateCall() {
        return QDBusMessage::createMethodCall(QLatin1StringView(desktopId),
                                              u"/fr/velmorand/client"_s,
                                              u"org.freedesktop.Application"_s, u"Activate"_s);
    }

    testsupport::PrivateSessionBus bus_;
    QString busAddress_;
    std::optional<QTemporaryDir> runtime_;
};

QTEST_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
