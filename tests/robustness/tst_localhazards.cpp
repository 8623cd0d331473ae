// The real client on a machine where others can plant things: a FIFO where update.log goes, a data
// directory of another user, a standard error nobody reads. Each run starts the built program
// with the debug log on and waits for its first channel line ("WS Connect -> …"), written once
// the window is built and the update log opened.
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <optional>

using namespace Qt::StringLiterals;

namespace {

constexpr uid_t nobody = 65534;

// The client with HOME at `home`, the debug log on and its standard error a pipe of ours, with
// SIGPIPE back at its default (whatever the test process does with it), so that what the client
// shows is its own doing. Killed at the end.
class RunningClient {
public:
    explicit RunningClient(const QString& home) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        reader_ = ends[0];
        const int writer = ends[1];
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"VELMORAND_DEBUG"_s, u"1"_s);
        env.insert(u"HOME"_s, home);
        process_.setProcessEnvironment(env);
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.setChildProcessModifier([writer] {
            ::dup2(writer, STDERR_FILENO);
            std::signal(SIGPIPE, SIG_DFL);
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
    // The reader goes: the client's next writes to standard error fail.
    void closeStandardError() {
        if (reader_ >= 0) {
            ::close(reader_);
            reader_ = -1;
        }
    }
    QProcess& process() { return process_; }

private:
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

QTEST_GUILESS_MAIN(TestLocalHazards)
#include "tst_localhazards.moc"
