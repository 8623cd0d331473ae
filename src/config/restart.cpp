#include "config/restart.h"

#include <QFile>
#include <QProcess>

#include <unistd.h>

#include <mutex>

namespace velmorand::config {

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
