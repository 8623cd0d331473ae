/*
 * Puts a temporary directory of scripts on PATH, for this process and the programs it starts while
 * the object lives.
 */
#include "standin.h"

#include <QFile>

namespace velmorand::testsupport {

StandInPath::StandInPath(bool systemPath) : savedPath_(qgetenv("PATH")) {
    const QByteArray dir = QFile::encodeName(dir_.path());
    // The directory comes first, so a script hides the system program of the same name.
    qputenv("PATH", systemPath ? dir + ':' + savedPath_ : dir);
}

StandInPath::~StandInPath() {
    qputenv("PATH", savedPath_);
}

void StandInPath::script(const QString& name, const QByteArray& body) {
    QFile file(path(name));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write("#!/bin/sh\n" + body + '\n');
    // Closed before it is made executable, since running a file still open for writing can fail.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                        QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
}

}  // namespace velmorand::testsupport
