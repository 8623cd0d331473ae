#include "config/pkgcommands.h"

#include "core/wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <unistd.h>

#include <array>
#include <csignal>
#include <mutex>

using namespace Qt::StringLiterals;

namespace velmorand::config {
namespace {

constexpr auto fallbackVersion = "0.4.0";
constexpr auto packageName = "velmorand-client";
constexpr auto askpassName = "velmorand-askpass";
constexpr QStringView timeoutWords = u"délai dépassé";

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

// Runs a command that changes the system and turns its end into success or a reason.
core::Result<void> runSystemCommand(const QStringList& args, const QString& reason) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    startSudo(process, args, reason);
    if (!process.waitForStarted(-1)) {
        return startFailure(u"sudo"_s, process);
    }
    // The output is collected only to be dropped, piece by piece, so it never piles up.
    while (process.state() != QProcess::NotRunning) {
        process.waitForFinished(1000);
        process.readAll();
    }
    return outcomeOf(process);
}

// The same within a bound, waiting in a local event loop. Past the bound the command is asked
// to stop, then killed once the grace has passed too.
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
    return core::fail(u"%1 (%2), commande arrêtée"_s.arg(timeoutWords, durationText(bound.limit)));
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

namespace {

// The second field of `pacman -Q velmorand-client`; empty when pacman cannot tell.
QString queriedVersion() {
    QProcess process;
    process.setStandardErrorFile(QProcess::nullDevice());
    startWithEmptyInput(process, u"pacman"_s, {u"-Q"_s, QString::fromLatin1(packageName)});
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        return {};
    }
    static const QRegularExpression space(u"\\s+"_s);
    const QStringList fields =
        QString::fromUtf8(process.readAllStandardOutput()).split(space, Qt::SkipEmptyParts);
    return fields.size() < 2 ? QString() : fields[1];
}

}  // namespace

QString ClientVersion() {
    const QString version = queriedVersion();
    return version.isEmpty() ? QString::fromLatin1(fallbackVersion) : withoutRelease(version);
}

QString InstalledPackageVersion() {
    const QString version = queriedVersion();
    return version.isEmpty() ? QString::fromLatin1(fallbackVersion) : version;
}

QString withoutRelease(const QString& version) {
    const qsizetype dash = version.indexOf(u'-');
    return dash > 0 ? version.first(dash) : version;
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

bool isTimeout(const core::Error& error) {
    return error.message().startsWith(timeoutWords);
}

core::Result<void> UninstallClient() {
    return runSystemCommand(uninstallArguments(), uninstallReason());
}

core::Result<void> UninstallClient(const CommandBound& bound) {
    return runBoundedSystemCommand(uninstallArguments(), uninstallReason(), bound);
}

QString askpassBesideProgram() {
    const QString program = runningExecutable();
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

QString runningExecutable() {
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
    if (n <= 0 || n >= target.size()) {
        return {};
    }
    target.truncate(n);
    constexpr QByteArrayView deleted = " (deleted)";
    if (target.endsWith(deleted)) {
        target.chop(deleted.size());
    }
    return QFile::decodeName(target);
}

namespace {
std::mutex beforeRestartMutex;
std::function<void()> beforeRestart;
}  // namespace

void SetBeforeRestart(std::function<void()> handOver) {
    const std::lock_guard guard(beforeRestartMutex);
    beforeRestart = std::move(handOver);
}

void RestartClient() {
    {
        const std::lock_guard guard(beforeRestartMutex);
        if (beforeRestart) {
            beforeRestart();
        }
    }
    const QString program = runningExecutable();
    if (program.isEmpty()) {
        return;
    }
    QProcess process;
    process.setProgram(program);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.startDetached();
}

}  // namespace velmorand::config
