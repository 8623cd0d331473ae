#include "update/logger.h"

#include "core/datadirs.h"
#include "core/files.h"
#include "debug/stdstream.h"

#include <QDateTime>
#include <QDir>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace velmorand::update {
namespace {

// The log's directory must be a directory of this user, not a link: in /tmp another user may have
// made it first. update.log must then be a regular file of this user; it is opened without
// following a link and without waiting, so a FIFO planted there is refused at once instead of
// blocking until someone reads it. O_CLOEXEC keeps the log out of gpg, pacman and sudo.
int openLog(const QString& dir) {
    const QString path = QDir::cleanPath(dir);
    (void)core::files::makeDirectories(path, 0755);
    auto fd = core::files::openForWritingIn(path, u"update.log"_s, O_CREAT | O_APPEND, 0644);
    return fd ? fd->release() : -1;
}

}  // namespace

QString dataDir() {
    return core::datadirs::updateLogDir();
}

void Logger::writeEntry(const QString& message) const {
    const QByteArray line =
        QDateTime::currentDateTime().toString(u"yyyy-MM-dd HH:mm:ss"_s).toUtf8() + ' ' +
        message.toUtf8();
    debug::WriteToStandardStream(STDOUT_FILENO, QByteArray("[MAJ] " + line + '\n'));
    if (const int fd = fd_.load(); fd >= 0) {
        // A short write (a disk filling up) is finished when it can be; a failing one loses the
        // line.
        (void)core::files::writeAll(fd, QByteArray(line + '\n'), {});
    }
}

void Logger::Close() {
    if (const int fd = fd_.exchange(-1); fd >= 0) {
        ::close(fd);
    }
}

std::shared_ptr<Logger> NewLoggerIn(const QString& dir) {
    return std::make_shared<Logger>(openLog(dir));
}

std::shared_ptr<Logger> NewLogger() {
    return NewLoggerIn(dataDir());
}

}  // namespace velmorand::update
