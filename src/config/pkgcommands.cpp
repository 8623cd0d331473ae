#include "config/pkgcommands.h"

#include "core/program.h"
#include "core/wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <sys/stat.h>

#include <unistd.h>

#include <array>
#include <csignal>

using namespace Qt::StringLiterals;

namespace velmorand::config {
namespace {

constexpr auto packageName = "velmorand-client";
constexpr auto askpassName = "velmorand-askpass";
// pacman and vercmp answer at once; a package is read up to its .PKGINFO only.
constexpr int commandLimitMs = 30'000;

void startWithEmptyInput(QProcess& process, const QString& program, const QStringList& args) {
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, args, QIODevice::ReadOnly);
}

// sudo in a new session has no controlling terminal to ask on, even when the client was started
// from one: it asks through askpass or fails at once, and never waits on a terminal.
void startSudo(QProcess& process, const QStringList& args, const QString& reason) {
    process.setProcessEnvironment(sudoEnvironment(reason));
    process.setChildProcessModifier([] { ::setsid(); });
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

// Runs a command that changes the system within a bound, waiting in a local event loop, and turns
// its end into success or a reason. Past the bound the command is asked to stop, then killed once
// the grace has passed too.
core::Result<void> runBoundedSystemCommand(const QStringList& args, const QString& reason,
                                           const CommandBound& bound) {
    // The waits outlive the process, whose destructor may still report its end to them.
    core::BoundedWait running(bound.limit, bound.waitFlags);
    core::BoundedWait stopping(bound.grace, bound.waitFlags);
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&process, &QProcess::readyRead, &process, [&process] { process.readAll(); });
    QObject::connect(&process, &QProcess::finished, &process, [&running, &stopping] {
        running.finish();
        stopping.finish();
    });
    startSudo(process, args, reason);
    if (!process.waitForStarted(-1)) {
        return startFailure(u"sudo"_s, process);
    }
    if (running.exec() || process.state() == QProcess::NotRunning) {
        return outcomeOf(process);
    }
    // The whole session: sudo relays the signal to pacman, and an open password prompt (sudo's
    // child, in the same process group) goes too.
    const pid_t group = static_cast<pid_t>(process.processId());
    ::kill(-group, SIGTERM);
    if (!stopping.exec()) {
        ::kill(-group, SIGKILL);
        process.kill();
        process.waitForFinished(-1);
    }
    return core::fail(core::ErrorKind::TimedOut,
                      u"délai dépassé (%1), commande arrêtée"_s.arg(durationText(bound.limit)));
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
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, args, QIODevice::ReadOnly);
    if (!process.waitForFinished(commandLimitMs)) {
        process.kill();
        process.waitForFinished(-1);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return std::nullopt;
    }
    return process.readAllStandardOutput();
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
    return core::fail(core::ErrorKind::Busy, packageManagerBusyText(lock));
}

}  // namespace velmorand::config
