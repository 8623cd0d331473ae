#pragma once

#include "core/files.h"

#include <QString>
#include <QStringList>

namespace velmorand::update {

// Every download and install holds a shared lock (flock) on its own update directory for as
// long as it uses it; the lock goes with the descriptor. Fails when the directory is not one of
// the user's own, or is a link.
core::files::Result<core::files::Fd> holdUpdateDir(const QString& dir);

// Removes the "velmorand-update-*" directories right under `root` that a client killed during a
// download or an install left behind: only directories of the user (links and other users'
// entries are never touched, nor followed) that no running client holds. Each removal is a
// debug line. Nothing is removed while pacman's database lock `packageLock` is there (empty:
// config::packageDatabaseLock()): a transaction may be reading a package whose client died. Blocks
// on the disk: run it off the UI thread. Returns the paths removed.
QStringList sweepStaleUpdateDirs(const QString& root, const QString& packageLock = {});

}  // namespace velmorand::update
