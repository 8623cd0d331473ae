/*
 * Finds the program's files through the /proc/self/exe link, so the answer depends neither on
 * argv[0] nor on the working directory.
 */
#include "core/program.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace velmorand::core {

QString runningExecutable() {
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
    // readlink cuts a long target silently, so a result that fills all 4096 bytes counts as
    // unreadable.
    if (n <= 0 || n >= target.size()) {
        return {};
    }
    target.truncate(n);
    constexpr QByteArrayView deleted = " (deleted)";
    if (target.endsWith(deleted)) {
        target.chop(deleted.size());
    }
    return QFile::decodeName(target);
}

QString besideProgram(QStringView fileName) {
    const QString program = runningExecutable();
    if (program.isEmpty()) {
        return {};
    }
    return QFileInfo(program).dir().filePath(fileName.toString());
}

}  // namespace velmorand::core
