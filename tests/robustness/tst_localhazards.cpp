// The real client on a machine where others can plant things, or where the disk is full: a FIFO
// where update.log goes, a data directory of another user, a session.json that is a FIFO, a huge
// file, a directory, unreadable or a link, a standard error nobody reads, a full /var/tmp under a
// download. Each run starts the built program with the debug log on and waits for its first
// channel line ("WS Connect -> …"), written once the window is built, the update log opened and
// the stored session looked at.
#include "devserver/server.h"
#include "ui/theme.h"
#include "ui/updatewindow.h"
#include "update/service.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <optional>

#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

constexpr uid_t nobody = 65534;

// The client with HOME at `home`, the debug log on and its standard error a pipe of ours, with
// SIGPIPE back at its default (whatever the test process does with it), so that what the client
// shows is its own doing; as the user `user` when given (the test then runs as root). Killed at
// the end.
class RunningClient {
public:
    explicit RunningClient(const QString& home, std::optional<uid_t> user = std::nullopt)
        : own_(user) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        reader_ = ends[0];
        const int writer = ends[1];
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"VELMORAND_DEBUG"_s, u"1"_s);
        env.insert(u"HOME"_s, home);
        own_.applyTo(env);
        process_.setProcessEnvironment(env);
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.setChildProcessModifier([writer, user] {
            ::dup2(writer, STDERR_FILENO);
            std::signal(SIGPIPE, SIG_DFL);
            if (user &&
                (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) {
                ::_exit(97);
            }
        });
        process_.start(QString::fromUtf8(CLIENT), {});
        ::close(writer);
    }
    ~RunningClient() {
        closeStandardError();
        process_.kill();
        process_.waitForFinished(10000);
    }

    // True once the first channel line came within `ms`.
    bool reachesChannel(int ms = 30000) {
        const QDeadlineTimer deadline(ms);
        while (!err_.contains("[DEBUG] WS Connect -> ")) {
            pollfd ready{reader_, POLLIN, 0};
            char chunk[4096];
            if (::poll(&ready, 1, int(deadline.remainingTime())) != 1) {
                return false;
            }
            const ssize_t n = ::read(reader_, chunk, sizeof chunk);
            if (n <= 0) {
                return false;
            }
            err_.append(chunk, n);
        }
        return true;
    }
    // What it wrote on standard error so far.
    const QByteArray& err() const { return err_; }
    // Its peak resident memory in KiB; -1 when unknown.
    qint64 peakMemoryKiB() const { return testsupport::memoryKiB("VmHWM:", process_.processId()); }
    // The reader goes: the client's next writes to standard error fail.
    void closeStandardError() {
        if (reader_ >= 0) {
            ::close(reader_);
            reader_ = -1;
        }
    }
    QProcess& process() { return process_; }

private:
    testsupport::OwnClient own_;
    QProcess process_;
    int reader_ = -1;
    QByteArray err_;
};

// The signals the process ignores, from /proc.
quint64 ignoredSignals(qint64 pid) {
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("SigIgn:")) {
            return line.mid(7).trimmed().toULongLong(nullptr, 16);
        }
    }
    return 0;
}

bool isFifo(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// Gives `path` and everything below it to `user`.
bool giveTree(const QString& path, uid_t user) {
    if (::lchown(QFile::encodeName(path).constData(), user, user) != 0) {
        return false;
    }
    const QFileInfo info(path);
    if (!info.isDir() || info.isSymLink()) {
        return true;
    }
    const QDir dir(path);
    for (const QString& name :
         dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        if (!giveTree(dir.filePath(name), user)) {
            return false;
        }
    }
    return true;
}

// Saves a session as the account panel does after a sign-in, in a process of `user`'s (when
// given); empty on success, else the error.
QByteArray signInLater(const QString& home, std::optional<uid_t> user) {
    QProcess saver;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"HOME"_s, home);
    saver.setProcessEnvironment(env);
    saver.setChildProcessModifier([user] {
        if (user &&
            (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) {
            ::_exit(97);
        }
    });
    saver.start(QString::fromUtf8(SESSION_SAVER), {u"once"_s});
    if (!saver.waitForFinished(30000)) {
        return "did not finish";
    }
    return saver.exitCode() == 0 ? QByteArray() : saver.readAllStandardError() + "!";
}

// The restored session's line and the others Load writes on the debug log.
constexpr QByteArrayView restoredLine = "[DEBUG] Session: restored from ";
constexpr QByteArrayView notRestoredLine = "[DEBUG] Session: none restored from ";

}  // namespace

class TestLocalHazards final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        home_.emplace();
        QVERIFY(home_->isValid());
        dataDir_ = home_->path() + u"/.local/share/velmorand-client"_s;
        QVERIFY(QDir().mkpath(dataDir_));
    }

    static bool writeFile(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    // Anyone can plant a FIFO where the log goes when HOME is unset (/tmp/velmorand-client):
    // opening it must neither wait for a reader nor write into it.
    void fifoAtUpdateLogDoesNotBlockStart() {
        const QString log = dataDir_ + u"/update.log"_s;
        QCOMPARE(::mkfifo(QFile::encodeName(log).constData(), 0666), 0);
        RunningClient client(home_->path());
        QVERIFY2(client.reachesChannel(), "the client did not get past opening its update log");
        QVERIFY(isFifo(log));
    }

    void dataDirectoryOfAnotherUserIsRefused() {
        if (::geteuid() != 0) {
            QSKIP("giving a directory to another user needs root (as CI runs)");
        }
        QCOMPARE(::chown(QFile::encodeName(dataDir_).constData(), nobody, nobody), 0);
        RunningClient client(home_->path());
        QVERIFY(client.reachesChannel());
        QVERIFY(!QFileInfo::exists(dataDir_ + u"/update.log"_s));
    }

    // What may stand at session.json: each start is within the bound and with flat memory,
    // signed out unless the file is a good one, and a later sign-in leaves a regular 0600 file
    // that the next start restores, wherever the path can hold a file. Run as another user when
    // the test is root, so that mode 0000 is unreadable as it is for a user.
    void sessionFileHazards_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("restored");
        QTest::addColumn<bool>("canSave");
        QTest::newRow("good file") << u"good"_s << true << true;
        QTest::newRow("FIFO") << u"fifo"_s << false << true;
        QTest::newRow("300 MB file") << u"huge"_s << false << true;
        QTest::newRow("directory") << u"directory"_s << false << false;
        QTest::newRow("mode 0000") << u"unreadable"_s << false << true;
        QTest::newRow("link to another file") << u"link"_s << false << true;
    }
    void sessionFileHazards() {
        QFETCH(QString, setup);
        QFETCH(bool, restored);
        QFETCH(bool, canSave);
        const QString file = dataDir_ + u"/session.json"_s;
        const QString other = home_->path() + u"/other.json"_s;
        const QByteArray native = QFile::encodeName(file);
        const QByteArray good = R"({"access_token":"a","refresh_token":"r","profile":null})";
        QVERIFY(writeFile(other, good));
        if (setup == u"good"_s || setup == u"unreadable"_s) {
            QVERIFY(writeFile(file, good));
            QCOMPARE(::chmod(native.constData(), setup == u"good"_s ? 0600 : 0000), 0);
        } else if (setup == u"fifo"_s) {
            QCOMPARE(::mkfifo(native.constData(), 0600), 0);
        } else if (setup == u"huge"_s) {
            // A good session, then a hole up to 300 MB: garbage that costs no disk.
            QVERIFY(writeFile(file, good));
            QCOMPARE(::truncate(native.constData(), 300'000'000), 0);
            QCOMPARE(::chmod(native.constData(), 0600), 0);
        } else if (setup == u"directory"_s) {
            QVERIFY(QDir().mkpath(file));
        } else if (setup == u"link"_s) {
            QVERIFY(QFile::link(other, file));
        }
        const std::optional<uid_t> user =
            ::geteuid() == 0 ? std::optional<uid_t>(nobody) : std::nullopt;
        if (user) {
            QVERIFY(giveTree(home_->path(), *user));
        }

        {
            RunningClient client(home_->path(), user);
            QVERIFY2(client.reachesChannel(), client.err().constData());
            QCOMPARE(client.err().contains(restoredLine), restored);
            QCOMPARE(client.err().contains(notRestoredLine), !restored);
            const qint64 peak = client.peakMemoryKiB();
            QVERIFY2(peak > 0 && peak < 200 * 1024, qPrintable(u"peak %1 KiB"_s.arg(peak)));
        }

        const QByteArray saveError = signInLater(home_->path(), user);
        QCOMPARE(saveError.isEmpty(), canSave);
        struct stat info {};
        QCOMPARE(::lstat(native.constData(), &info), 0);
        if (!canSave) {
            QVERIFY2(saveError.contains(QFile::encodeName(file)), saveError.constData());
            QVERIFY(S_ISDIR(info.st_mode));
            return;
        }
        QVERIFY(S_ISREG(info.st_mode));
        QCOMPARE(int(info.st_mode & 07777), 0600);
        QCOMPARE(info.st_uid, user.value_or(::geteuid()));
        QCOMPARE(testsupport::readFile(other), good);  // a link's target is never written
        RunningClient again(home_->path(), user);
        QVERIFY2(again.reachesChannel(), again.err().constData());
        QVERIFY2(again.err().contains(restoredLine), again.err().constData());
    }

    // The disk under /var/tmp fills up in the middle of an update download (a small file system
    // mounted there by small_var_tmp.sh, in a view of this test's own): the error and the update
    // window say that the disk is full and where, and nothing is left behind.
    void fullDiskIsNamed() {
        const QString root = qEnvironmentVariable("VELMORAND_TEST_SMALL_VAR_TMP");
        if (root.isEmpty()) {
            QSKIP("mounting a small file system in a private view needs root (as CI runs)");
        }
        const QByteArray package(2 << 20, 'p');  // eight times the room there is
        devserver::Server server;
        QVERIFY(server.listenLocal() != 0);
        server.routeReply("GET", u"/pkg"_s, testsupport::bytesReply(200, package));
        update::Meta meta;
        meta.Version = u"1.4.0"_s;
        meta.Filename = u"x86_64/velmorand-client-1.4.0.pkg.tar.zst"_s;
        meta.Sha256 = testsupport::sha256Hex(package);
        meta.Url = u"/pkg"_s;
        const update::ServiceOptions options = update::defaultServiceOptions();
        QCOMPARE(options.updateRoot, root);
        const auto service =
            update::NewService(server.baseUrl(), update::NewLoggerIn(dataDir_), options);
        const QRegularExpression named(
            u"^écriture de /var/tmp/velmorand-update-\\w{6}/"
            u"velmorand-update-velmorand-client-1\\.4\\.0\\.pkg\\.tar\\.zst : "
            u"plus de place sur le disque$"_s);

        const auto path = service->DownloadWithProgress(meta, [](double) {});
        QVERIFY(!path);
        QVERIFY2(named.match(path.error().message()).hasMatch(),
                 qPrintable(path.error().message()));
        QVERIFY(QDir(root).isEmpty());

        ui::installTheme(*qApp, ui::LightTheme());
        QPointer<QWidget> window = ui::UpdateWindow(*qApp, service, meta, {});
        auto* status = window->findChild<QLabel*>(u"statusLbl"_s);
        auto* install = window->findChild<QPushButton*>(u"installBtn"_s);
        QVERIFY(status && install);
        install->click();
        QTRY_VERIFY_WITH_TIMEOUT(install->isEnabled(), 60000);
        QVERIFY2(status->text().startsWith(u"Erreur : "_s), qPrintable(status->text()));
        QVERIFY2(named.match(status->text().sliced(9)).hasMatch(), qPrintable(status->text()));
        QVERIFY(QDir(root).isEmpty());
        delete window;
    }

    // `velmorand-client 2>&1 | head -1`: the reader goes after the first line. SIGPIPE is ignored
    // from the start (a write then fails and the line is lost; tst_debuglog checks that with the
    // debug probe), so the client is still running.
    void closedStandardErrorDoesNotEndTheClient() {
        RunningClient client(home_->path());
        QVERIFY(client.reachesChannel());
        QVERIFY(ignoredSignals(client.process().processId()) & (quint64(1) << (SIGPIPE - 1)));
        client.closeStandardError();
        // Its connection attempts, every 3 s at most, each write a line: it lives through two.
        QVERIFY(!client.process().waitForFinished(6500));
        QCOMPARE(client.process().state(), QProcess::Running);
    }

private:
    std::optional<QTemporaryDir> home_;
    QString dataDir_;
};

QTEST_MAIN(TestLocalHazards)
#include "tst_localhazards.moc"
