#pragma once

#include "core/error.h"

#include <QString>

#include <optional>

namespace velmorand::config {

// The client's own package: which version is installed, what a package file says it is, and
// pacman's order of versions.

// The installed version of "velmorand-client" as pacman prints it, without the package
// release ("2:1.3.0-1" gives "2:1.3.0"). "0.4.0" when pacman cannot tell.
QString ClientVersion();

// The installed version of "velmorand-client" whole, with its package release ("1.4.0-3"), as
// vercmp compares it. "0.4.0" when pacman cannot tell.
QString InstalledPackageVersion();

// A version as pacman prints it without its package release: the text before the first "-",
// unless that "-" comes first ("1.3.0-2" gives "1.3.0", "2:1.3.0-1" gives "2:1.3.0").
QString withoutRelease(const QString& version);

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

}  // namespace velmorand::config
