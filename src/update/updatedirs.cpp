#include "update/updatedirs.h"

#include "config/pkgcommands.h"
#include "debug/log.h"

#include <QDir>

#include <sys/file.h>

#include <cerrno>

using namespace Qt::StringLiterals;

namespace velmorand::update {
namespace files = core::files;

files::Result<files::Fd> holdUpdateDir(const QString& dir) {
    auto fd = files::openOwnDirectory(dir);
    if (!fd) {
        return fd;
    }
    if (::flock(fd->get(), LOCK_SH) != 0) {
        return files::failure(u"verrouillage du dossier"_s, dir, errno);
    }
    return fd;
}

QStringList sweepStaleUpdateDirs(const QString& root, const QString& packageLock) {
    QStringList removed;
    const QString lock = packageLock.isEmpty() ? config::packageDatabaseLock() : packageLock;
    if (config::packageManagerBusy(lock)) {
        debug::Log("update directories kept: the package manager is busy (%s)", lock);
        return removed;
    }
    // QDir lists a link under its own name and says it is one; openOwnDirectory refuses it.
    const QFileInfoList entries = QDir(root).entryInfoList(
        {u"velmorand-update-*"_s}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        if (entry.isSymLink()) {
            continue;
        }
        const QString path = entry.absoluteFilePath();
        const auto dir = files::openOwnDirectory(path);
        // Taken at once or not at all: a lock that is held means a client is using it.
        if (!dir || ::flock(dir->get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        // removeRecursively deletes links found inside as links, never what they point to.
        if (QDir(path).removeRecursively()) {
            debug::Log("removed stale update directory %s", path);
            removed.append(path);
        } else {
            debug::Log("could not remove stale update directory %s", path);
        }
    }
    return removed;
}

}  // namespace velmorand::update
