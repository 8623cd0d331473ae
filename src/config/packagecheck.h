#pragma once

#include "core/error.h"

#include <QEventLoop>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace velmorand::config {

// A package file's own name and version, as pacman reads them from its .PKGINFO.
struct PackageIdentity {
    QString name;
    QString version;  // with its release, as pacman prints it: "1.4.0-1"
};

// `pacman -Qp FILE`: reads the package without installing anything.
core::Result<PackageIdentity> readPackageIdentity(const QString& path);

// pacman's order of two versions (`vercmp`: epochs, pre-releases, releases): negative when `a`
// is older than `b`, 0 when equal, positive when newer. Nothing when vercmp cannot tell.
std::optional<int> compareVersions(const QString& a, const QString& b);

// True only when pacman's rule puts `offered` after `installed`.
bool isNewerVersion(const QString& offered, const QString& installed);

// A signature proves who signed a file, not what the file is. Before anything reaches sudo the
// package must be the client ("velmorand-client"), at the offered version (release dropped, as
// ClientVersion drops it), and, its release included, not older than `installedVersion` (whole,
// as InstalledPackageVersion gives it; the same version and release is a reinstall). The
// reasons are French: "le paquet n'est pas celui annoncé : outil-tiers 9.9.9-1",
// "version 1.4.0-1 plus ancienne que la version installée 1.4.0-3".
core::Result<void> checkOfferedPackage(const QString& path, const QString& offeredVersion,
                                       const QString& installedVersion);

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
