#pragma once

#include "core/error.h"

#include <QByteArray>
#include <QEventLoop>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

namespace velmorand::config {

// The package-manager side of the client. Every command is started directly (looked up in
// PATH, never through a shell) with an empty standard input, and waited for.

// sudo runs in a session of its own, without a controlling terminal, so it never asks on a
// terminal: when it needs the user's password it runs the askpass program (SUDO_ASKPASS, by
// default velmorand-askpass beside this program), which asks in a window. The reason shown there
// travels in VELMORAND_ASKPASS_REASON; the password never passes through this process.

// How long an install may take before pacman begins its transaction, the password prompt
// included (the transaction itself is never cut: see CommandBound).
inline constexpr std::chrono::minutes InstallLimit{20};

// sudo pacman -U --noconfirm <path>, given at most InstallLimit. Fails with "exit status N",
// "signal: NAME", the system's reason when sudo cannot be started, or the time-out of the
// bounded form below; the command's output is dropped. `version` (may be empty) names the
// update in the password prompt.
core::Result<void> InstallPackage(const QString& path, const QString& version = {});

// How long a removal may take, sudo's password prompt (up to three tries) included, so that a
// person has time to read and type.
inline constexpr std::chrono::minutes RemovalLimit{10};

// sudo pacman -R --noconfirm velmorand-client, given at most RemovalLimit, failing as
// InstallPackage does.
core::Result<void> UninstallClient();

// How long a command may run, and how the calling thread waits for it meanwhile: in a local
// event loop (the UI thread passes core::uiWaitFlags, so windows paint but take no input).
//
// Only what can be stopped without harm is bounded: sudo's start, its password prompt, and pacman
// before it takes its database lock. Once the lock is there pacman may be committing, and a
// signal then (SIGTERM above all, which pacman does not handle) leaves files half replaced and
// the lock behind: past the limit the command is left to end as pacman ends it, however long.
struct CommandBound {
    std::chrono::milliseconds limit;
    // Between the gentle stop (SIGINT, which pacman handles in every phase) and SIGTERM, both to
    // sudo's session and only while pacman's database lock is not there.
    std::chrono::milliseconds grace{std::chrono::seconds(3)};
    QEventLoop::ProcessEventsFlags waitFlags = QEventLoop::AllEvents;
    // pacman's database lock; empty: packageDatabaseLock().
    QString packageLock = {};
    // A descriptor (the update directory's lock) that a small holder process, sudo's parent in
    // sudo's session, keeps open until sudo has ended, also when this process dies first.
    int holdFd = -1;
    // Runs once, on the waiting thread, when the limit passed while pacman may be committing:
    // from then on the wait has no bound.
    std::function<void()> onStillRunning = {};
};

// InstallPackage, given at most `bound.limit` before pacman takes its lock: past it the command
// is stopped and the install fails (core::ErrorKind::TimedOut) with "délai dépassé (20 min),
// commande arrêtée" (the limit as given); once pacman holds its lock it is waited for.
core::Result<void> InstallPackage(const QString& path, const QString& version,
                                  const CommandBound& bound);

// UninstallClient, bounded as InstallPackage: "délai dépassé (2 min), commande arrêtée" (the
// limit as given) before pacman's lock, an unbounded wait after it.
core::Result<void> UninstallClient(const CommandBound& bound);

// The environment sudo runs with: the client's own, plus the askpass program when the user set
// none, the prompt's `reason`, and an empty DISPLAY under a Wayland session without X11 (sudo
// only turns to askpass when DISPLAY is set; the prompt then draws on Wayland).
QProcessEnvironment sudoEnvironment(const QString& reason);

// The prompt installed beside the running program, when it is there and executable.
QString askpassBesideProgram();

// "2 min", "30 s", "250 ms": a limit as a user reads it.
QString durationText(std::chrono::milliseconds duration);

// "killed", "terminated", "segmentation fault"…: a signal as a user would read it.
QString signalName(int signal);

// The standard output of a short query (pacman -Qp, vercmp, pacman-conf) that ended with status
// 0 within 30 s and wrote at most 64 KiB; nothing otherwise. Started directly, empty input, its
// errors dropped.
std::optional<QByteArray> shortCommandOutput(const QString& program, const QStringList& args);

// How long to wait for another program to release pacman's database lock, and where it is.
struct LockWait {
    QString lockFile;  // empty: pacman's DBPath (pacman-conf) + "db.lck"
    std::chrono::milliseconds limit{std::chrono::minutes(2)};
    std::chrono::milliseconds poll{std::chrono::milliseconds(250)};
    QEventLoop::ProcessEventsFlags waitFlags = QEventLoop::AllEvents;
};

// pacman's database lock: DBPath from pacman-conf, by default /var/lib/pacman/, + "db.lck".
QString packageDatabaseLock();

// Whether the lock file is there now (a link counts, and is not followed).
bool packageManagerBusy(const QString& lockFile);

// Waits, in a local event loop, while the lock is held; `onWaiting` runs once when it must
// wait at all. Fails with "le gestionnaire de paquets est occupé (/var/lib/pacman/db.lck)" when
// the lock is still there after `wait.limit`.
core::Result<void> waitForPackageManager(const LockWait& wait,
                                         const std::function<void()>& onWaiting = {});

// The failure text of a package manager held by another program.
QString packageManagerBusyText(const QString& lockFile);

}  // namespace velmorand::config
