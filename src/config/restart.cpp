/*
 * Starts a detached successor of the running program, after running the callback that any thread
 * may have stored; a mutex guards that callback.
 */
#include "config/restart.h"

#include "core/program.h"

#include <QProcess>

#include <mutex>

namespace velmorand::config {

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
        // The callback runs under the mutex, so it must not call SetBeforeRestart, which would
        // lock it again on the same thread.
        if (beforeRestart) {
            beforeRestart();
        }
    }
    const QString program = core::runningExecutable();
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
