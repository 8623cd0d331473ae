#include "update/logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace velmorand::update {
namespace {

// One write() call; a short write (full disk, interrupted pipe) is finished when it can be,
// a failing one loses the line for that target only.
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

// mkdir -p with mode 0755 for each directory it makes; existing ones are left as they are.
void makePath(const QString& dir) {
    const QByteArray path = QFile::encodeName(QDir::cleanPath(dir));
    for (qsizetype slash = path.indexOf('/', 1); slash != -1;
         slash = path.indexOf('/', slash + 1)) {
        ::mkdir(path.first(slash).constData(), 0755);
    }
    ::mkdir(path.constData(), 0755);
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
    writeOnce(STDOUT_FILENO, "[MAJ] " + line + '\n');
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
    makePath(dir);
    const QByteArray path = QFile::encodeName(dir + u"/update.log"_s);
    // O_NOFOLLOW: the fallback directory sits in the shared /tmp, where another user could
    // plant a link to a file of ours. O_CLOEXEC keeps the log out of gpg, pacman and sudo.
    const int fd =
        ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    return std::make_shared<Logger>(fd);
}

std::shared_ptr<Logger> NewLogger() {
    return NewLoggerIn(dataDir());
}

}  // namespace velmorand::update
