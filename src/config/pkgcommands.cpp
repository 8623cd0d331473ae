#include "config/pkgcommands.h"

#include "core/bounded.h"
#include "core/program.h"
#include "core/wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

using namespace Qt::StringLiterals;

namespace velmorand::config {
namespace {

constexpr auto packageName = "velmorand-client";
constexpr auto askpassName = "velmorand-askpass";
constexpr QStringView timeoutWords = u"délai dépassé";
// pacman and vercmp answer at once; a package is read up to its .PKGINFO only.
constexpr int commandLimitMs = 30'000;
// Their answers are a line or a few: far more is not an answer.
constexpr qsizetype shortOutputCap = 64 * 1024;

void startWithEmptyInput(QProcess& process, const QString& program, const QStringList& args) {
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, args, QIODevice::ReadOnly);
}

// Whether `pid` still runs: its pidfd (when the kernel has them) tells at once, else a probe
// every 100 ms. Both are safe between fork and exec.
void awaitEndOf(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
        }
        return;
    }
    const timespec pause{0, 100'000'000};
    while (::kill(pid, 0) == 0 || errno == EPERM) {
        ::nanosleep(&pause, nullptr);
    }
}

// Closes every descriptor but `kept`; safe between fork and exec. Kernels before 5.9 have no
// close_range: each descriptor up to the process's limit is closed instead.
void closeAllBut(int kept) {
    const bool below = kept <= 0 || ::close_range(0, static_cast<unsigned>(kept - 1), 0) == 0;
    const bool above = ::close_range(static_cast<unsigned>(kept + 1), ~0U, 0) == 0;
    if (below && above) {
        return;
    }
    rlimit open{};
    const rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &open) == 0 && open.rlim_cur != RLIM_INFINITY
                             ? open.rlim_cur
                             : 1024;
    for (int fd = 0; rlim_t(fd) < limit; ++fd) {
        if (fd != kept) {
            ::close(fd);
        }
    }
}

// The holder: a small process in sudo's session that keeps `holdFd` (and nothing else) open
// until sudo has ended, also when this client dies first. Made between fork and exec of a
// threaded process, so only what is safe there is called. It is a grandchild that its parent
// leaves at once: an orphan, nobody's child to reap, and not sudo's. The signals that stop a
// command before pacman's transaction go to the whole session; the holder ignores them.
void startHolder(int holdFd) {
    const pid_t command = ::getpid();  // sudo, once this child has exec'd it
    const pid_t middle = ::fork();
    if (middle < 0) {
        ::_exit(126);  // without a holder the package could go while pacman reads it
    }
    if (middle > 0) {
        int status = 0;
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        return;
    }
    if (::fork() != 0) {
        ::_exit(0);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        ::sigaction(signal, &ignore, nullptr);
    }
    // Nothing else of this process's: not its sockets, its locks, nor the pipe through which it
    // learns that sudo started.
    closeAllBut(holdFd);
    awaitEndOf(command);
    ::_exit(0);
}

// sudo in a new session has no controlling terminal to ask on, even when the client was started
// from one: it asks through askpass or fails at once, and never waits on a terminal.
void startSudo(QProcess& process, const QStringList& args, const QString& reason, int holdFd) {
    process.setProcessEnvironment(sudoEnvironment(reason));
    process.setChildProcessModifier([holdFd] {
        ::setsid();
        if (holdFd >= 0) {
            startHolder(holdFd);
        }
    });
    startWithEmptyInput(process, u"sudo"_s, args);
}

core::Result<void> startFailure(const QString& program, const QProcess& process) {
    return core::fail(u"impossible de lancer « %1 » : %2"_s.arg(program, process.errorString()));
}

// An ended command as success or a reason.
core::Result<void> outcomeOf(const QProcess& process) {
    if (process.exitStatus() == QProcess::CrashExit) {
        // After a crash QProcess keeps the number of the signal that ended the child.
        return core::fail(u"signal: "_s + signalName(process.exitCode()));
    }
    if (process.exitCode() != 0) {
        return core::fail(u"exit status %1"_s.arg(process.exitCode()));
    }
    return {};
}

// Waits in a local event loop until the process ends or `limit` passes; true when it ended.
bool waitForEnd(QProcess& process, std::chrono::milliseconds limit,
                QEventLoop::ProcessEventsFlags flags) {
    if (process.state() == QProcess::NotRunning) {
        return true;
    }
    core::BoundedWait wait(limit, flags);
    const auto ended =
        QObject::connect(&process, &QProcess::finished, &process, [&wait] { wait.finish(); });
    wait.exec();
    QObject::disconnect(ended);
    return process.state() == QProcess::NotRunning;
}

// After the limit, before pacman's lock: SIGINT to sudo's session (sudo relays it; pacman unlocks
// and leaves, or, had it just begun to commit, finishes first), then SIGTERM, each only while the
// lock is still not there. True when the command ended.
bool stopBeforeTransaction(QProcess& process, const CommandBound& bound, const QString& lock) {
    const pid_t group = static_cast<pid_t>(process.processId());
    for (const int signal : {SIGINT, SIGTERM}) {
        if (packageManagerBusy(lock)) {
            return false;
        }
        ::kill(-group, signal);
        if (waitForEnd(process, bound.grace, bound.waitFlags)) {
            return true;
        }
    }
    return false;
}

// Waits without a bound: pacman is in its transaction. An event loop that returns early (the
// application quits) leaves a plain wait.
void awaitTransaction(QProcess& process, QEventLoop::ProcessEventsFlags flags) {
    while (process.state() != QProcess::NotRunning) {
        if (!waitForEnd(process, std::chrono::hours(1), flags)) {
            process.waitForFinished(-1);
        }
    }
}

// Runs a command that changes the system, waiting in a local event loop, and turns its end into
// success or a reason. The bound holds only until pacman takes its lock (see CommandBound).
core::Result<void> runBoundedSystemCommand(const QStringList& args, const QString& reason,
                                           const CommandBound& bound) {
    const QString lock = bound.packageLock.isEmpty() ? packageDatabaseLock() : bound.packageLock;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // Read and dropped as it comes: nothing of it is kept.
    QObject::connect(&process, &QProcess::readyRead, &process, [&process] { process.readAll(); });
    startSudo(process, args, reason, bound.holdFd);
    if (!process.waitForStarted(-1)) {
        return startFailure(u"sudo"_s, process);
    }
    if (waitForEnd(process, bound.limit, bound.waitFlags)) {
        return outcomeOf(process);
    }
    if (stopBeforeTransaction(process, bound, lock)) {
        if (auto ended = outcomeOf(process); ended) {
            return ended;
        }
        return core::fail(core::ErrorKind::TimedOut, u"%1 (%2), commande arrêtée"_s.arg(
                                                         timeoutWords, durationText(bound.limit)));
    }
    if (bound.onStillRunning) {
        bound.onStillRunning();
    }
    awaitTransaction(process, bound.waitFlags);
    return outcomeOf(process);
}

QStringList uninstallArguments() {
    return {u"pacman"_s, u"-R"_s, u"--noconfirm"_s, QString::fromLatin1(packageName)};
}

QString uninstallReason() {
    return u"Désinstallation de Velmorand Client."_s;
}

}  // namespace

QString signalName(int signal) {
    struct Named {
        int number;
        const char16_t* name;
    };
    static constexpr std::array names{
        Named{SIGHUP, u"hangup"},
        Named{SIGINT, u"interrupt"},
        Named{SIGQUIT, u"quit"},
        Named{SIGILL, u"illegal instruction"},
        Named{SIGTRAP, u"trace/breakpoint trap"},
        Named{SIGABRT, u"aborted"},
        Named{SIGBUS, u"bus error"},
        Named{SIGFPE, u"floating point exception"},
        Named{SIGKILL, u"killed"},
        Named{SIGUSR1, u"user defined signal 1"},
        Named{SIGSEGV, u"segmentation fault"},
        Named{SIGUSR2, u"user defined signal 2"},
        Named{SIGPIPE, u"broken pipe"},
        Named{SIGALRM, u"alarm clock"},
        Named{SIGTERM, u"terminated"},
        Named{SIGXCPU, u"CPU time limit exceeded"},
        Named{SIGXFSZ, u"file size limit exceeded"},
    };
    for (const Named& named : names) {
        if (named.number == signal) {
            return QString::fromUtf16(named.name);
        }
    }
    return u"signal %1"_s.arg(signal);
}

core::Result<void> InstallPackage(const QString& path, const QString& version) {
    return InstallPackage(path, version, CommandBound{InstallLimit});
}

core::Result<void> InstallPackage(const QString& path, const QString& version,
                                  const CommandBound& bound) {
    const QString reason =
        version.isEmpty() ? u"Installation d'une mise à jour de Velmorand Client."_s
                          : u"Installation de la version %1 de Velmorand Client."_s.arg(version);
    return runBoundedSystemCommand({u"pacman"_s, u"-U"_s, u"--noconfirm"_s, path}, reason, bound);
}

core::Result<void> UninstallClient() {
    return UninstallClient(CommandBound{RemovalLimit});
}

core::Result<void> UninstallClient(const CommandBound& bound) {
    return runBoundedSystemCommand(uninstallArguments(), uninstallReason(), bound);
}

QString askpassBesideProgram() {
    const QString program = core::runningExecutable();
    if (program.isEmpty()) {
        return {};
    }
    const QFileInfo prompt(QFileInfo(program).dir(), QString::fromLatin1(askpassName));
    return prompt.isFile() && prompt.isExecutable() ? prompt.absoluteFilePath() : QString();
}

QProcessEnvironment sudoEnvironment(const QString& reason) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A prompt the user chose stays theirs.
    if (env.value(u"SUDO_ASKPASS"_s).isEmpty()) {
        const QString prompt = askpassBesideProgram();
        if (!prompt.isEmpty()) {
            env.insert(u"SUDO_ASKPASS"_s, prompt);
        }
    }
    env.insert(u"VELMORAND_ASKPASS_REASON"_s, reason);
    // sudo only checks that DISPLAY is set; an empty one tells the prompt there is no X11.
    if (!env.contains(u"DISPLAY"_s) && !env.value(u"WAYLAND_DISPLAY"_s).isEmpty()) {
        env.insert(u"DISPLAY"_s, QString());
    }
    return env;
}

QString durationText(std::chrono::milliseconds duration) {
    using namespace std::chrono;
    const auto count = duration.count();
    if (count > 0 && count % 60'000 == 0) {
        return u"%1 min"_s.arg(duration_cast<minutes>(duration).count());
    }
    if (count > 0 && count % 1000 == 0) {
        return u"%1 s"_s.arg(duration_cast<seconds>(duration).count());
    }
    return u"%1 ms"_s.arg(count);
}

std::optional<QByteArray> shortCommandOutput(const QString& program, const QStringList& args) {
    // Read as it comes, so that a command gone wrong cannot fill memory; past the bound its
    // answer is not one.
    core::BoundedCapture output(shortOutputCap, 0);
    QProcess process;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                     [&process, &output] { output.append(process.readAllStandardOutput()); });
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, args, QIODevice::ReadOnly);
    if (!process.waitForFinished(commandLimitMs)) {
        process.kill();
        process.waitForFinished(-1);
        return std::nullopt;
    }
    output.append(process.readAllStandardOutput());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 ||
        !output.whole()) {
        return std::nullopt;
    }
    return output.text();
}

QString packageDatabaseLock() {
    QString dbPath = u"/var/lib/pacman/"_s;
    if (const auto output = shortCommandOutput(u"pacman-conf"_s, {u"DBPath"_s})) {
        const QString configured = QString::fromUtf8(*output).trimmed();
        if (configured.startsWith(u'/') && !configured.contains(u'\n')) {
            dbPath = configured;
        }
    }
    if (!dbPath.endsWith(u'/')) {
        dbPath += u'/';
    }
    return dbPath + u"db.lck"_s;
}

bool packageManagerBusy(const QString& lockFile) {
    struct stat info {};
    return ::lstat(QFile::encodeName(lockFile).constData(), &info) == 0;
}

QString packageManagerBusyText(const QString& lockFile) {
    return u"le gestionnaire de paquets est occupé (%1)"_s.arg(lockFile);
}

core::Result<void> waitForPackageManager(const LockWait& wait,
                                         const std::function<void()>& onWaiting) {
    const QString lock = wait.lockFile.isEmpty() ? packageDatabaseLock() : wait.lockFile;
    if (!packageManagerBusy(lock)) {
        return {};
    }
    if (onWaiting) {
        onWaiting();
    }
    core::BoundedWait bounded(wait.limit, wait.waitFlags);
    QTimer poll;
    poll.setInterval(wait.poll);
    QObject::connect(&poll, &QTimer::timeout, &poll, [&bounded, &lock] {
        if (!packageManagerBusy(lock)) {
            bounded.finish();
        }
    });
    poll.start();
    if (bounded.exec() || !packageManagerBusy(lock)) {
        return {};
    }
    return core::fail(packageManagerBusyText(lock));
}

}  // namespace velmorand::config
