#include "update/logger.h"

#include "debug/stdstream.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace velmorand::update {
namespace {

// update.log: a short write (full disk) is finished when it can be, a failing one loses the line.
void writeOnce(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, bytes.size() - done);
        if (n <= 0) {
            return;
        }
        done += n;
    }
}

// mkdir -p: mode 0755 for each parent it makes, 0700 for the log's own directory, which may sit
// in the shared /tmp. Existing directories are left as they are.
void makePath(const QByteArray& path) {
    for (qsizetype slash = path.indexOf('/', 1); slash != -1;
         slash = path.indexOf('/', slash + 1)) {
        ::mkdir(path.first(slash).constData(), 0755);
    }
    ::mkdir(path.constData(), 0700);
}

bool isOwn(int fd, bool wantDirectory) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() &&
           (wantDirectory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode));
}

// `fd` when it is open and it names a directory (or a regular file) of this user; otherwise -1,
// closed.
int keepIfOwned(int fd, bool wantDirectory) {
    if (fd >= 0 && !isOwn(fd, wantDirectory)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The log's directory must be a directory of this user, not a link: in /tmp another user may have
// made it first. update.log must then be a regular file of this user; it is opened without
// following a link and without waiting, so a FIFO planted there is refused at once instead of
// blocking until someone reads it. O_CLOEXEC keeps the log out of gpg, pacman and sudo.
int openLog(const QString& dir) {
    const QByteArray path = QFile::encodeName(QDir::cleanPath(dir));
    makePath(path);
    const int dirFd = keepIfOwned(
        ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), true);
    if (dirFd < 0) {
        return -1;
    }
    const int fd = keepIfOwned(
        ::openat(dirFd, "update.log",
                 O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644),
        false);
    ::close(dirFd);
    return fd;
}

}  // namespace

QString dataDir() {
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty()) {
        return u"/tmp/velmorand-client"_s;
    }
    return home + u"/.local/share/velmorand-client"_s;
}

void Logger::writeEntry(const QString& message) const {
    const QByteArray line =
        QDateTime::currentDateTime().toString(u"yyyy-MM-dd HH:mm:ss"_s).toUtf8() + ' ' +
        message.toUtf8();
    debug::WriteToStandardStream(STDOUT_FILENO, QByteArray("[MAJ] " + line + '\n'));
    if (const int fd = fd_.load(); fd >= 0) {
        writeOnce(fd, line + '\n');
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
