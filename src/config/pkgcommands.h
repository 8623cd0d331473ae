#pragma once

#include "core/error.h"

#include <QEventLoop>
#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <functional>

namespace velmorand::config {

// The package-manager side of the client. Every command is started directly (looked up in
// PATH, never through a shell) with an empty standard input, and waited for.

// The installed version of "velmorand-client" as pacman prints it, without the package
// release ("2:1.3.0-1" gives "2:1.3.0"). "0.4.0" when pacman cannot tell.
QString ClientVersion();

// The installed version of "velmorand-client" whole, with its package release ("1.4.0-3"), as
// vercmp compares it. "0.4.0" when pacman cannot tell.
QString InstalledPackageVersion();

// A version as pacman prints it without its package release: the text before the first "-",
// unless that "-" comes first ("1.3.0-2" gives "1.3.0", "2:1.3.0-1" gives "2:1.3.0").
QString withoutRelease(const QString& version);

// sudo runs in a session of its own, without a controlling terminal, so it never asks on a
// terminal: when it needs the user's password it runs the askpass program (SUDO_ASKPASS, by
// default velmorand-askpass beside this program), which asks in a window. The reason shown there
// travels in VELMORAND_ASKPASS_REASON; the password never passes through this process.

// How long an install may take, the password prompt included: pacman -U may also fetch new
// dependencies from a slow mirror and run its hooks. Far past any of these, a pacman that
// still runs is hung.
inline constexpr std::chrono::minutes InstallLimit{20};

// sudo pacman -U --noconfirm <path>, given at most InstallLimit. Fails with "exit status N",
// "signal: NAME", the system's reason when sudo cannot be started, or the time-out of the
// bounded form below; the command's output is dropped. `version` (may be empty) names the
// update in the password prompt.
core::Result<void> InstallPackage(const QString& path, const QString& version = {});

// sudo pacman -R --noconfirm velmorand-client, failing as InstallPackage does.
core::Result<void> UninstallClient();

// How long a command may run, and how the calling thread waits for it meanwhile: in a local
// event loop (the UI thread passes core::uiWaitFlags, so windows paint but take no input).
struct CommandBound {
    std::chrono::milliseconds limit;
    // Between asking the command to stop and killing it. Both signals go to sudo's whole session:
    // sudo relays them to pacman, and an open password prompt goes too.
    std::chrono::milliseconds grace{std::chrono::seconds(3)};
    QEventLoop::ProcessEventsFlags waitFlags = QEventLoop::AllEvents;
};

// InstallPackage, given at most `bound.limit`: past it the command is ended and the install
// fails with "délai dépassé (20 min), commande arrêtée" (the limit as given).
core::Result<void> InstallPackage(const QString& path, const QString& version,
                                  const CommandBound& bound);

// Whether a bounded command failed because it ran past its bound.
bool isTimeout(const core::Error& error);

// UninstallClient, given at most `bound.limit`: past it the command is ended and the removal
// fails with "délai dépassé (2 min), commande arrêtée" (the limit as given).
core::Result<void> UninstallClient(const CommandBound& bound);

// The environment sudo runs with: the client's own, plus the askpass program when the user set
// none, the prompt's `reason`, and an empty DISPLAY under a Wayland session without X11 (sudo
// only turns to askpass when DISPLAY is set; the prompt then draws on Wayland).
QProcessEnvironment sudoEnvironment(const QString& reason);

// The prompt installed beside the running program, when it is there and executable.
QString askpassBesideProgram();

// "2 min", "30 s", "250 ms": a limit as a user reads it.
QString durationText(std::chrono::milliseconds duration);

// Starts the program file found at the running program's path (the new one after an
// update) without arguments, detached, its standard streams on /dev/null. Reports nothing.
// The hand-over set by SetBeforeRestart runs first.
void RestartClient();

// What the running client gives up before RestartClient starts its successor (its claim to be
// the user's one client), so that the successor opens the window instead of handing the start
// back to this process, which is about to quit. Empty: nothing. Any thread.
void SetBeforeRestart(std::function<void()> handOver);

// The running program's file: /proc/self/exe without the " (deleted)" the kernel appends
// once the file has been replaced. Empty when it cannot be read.
QString runningExecutable();

// "killed", "terminated", "segmentation fault"…: a signal as a user would read it.
QString signalName(int signal);

}  // namespace velmorand::config
