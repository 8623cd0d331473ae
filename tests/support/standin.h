#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace velmorand::testsupport {

// Small shell scripts standing in for outside programs (pacman, sudo…), first on PATH for the
// life of the object; PATH is restored afterwards. With `systemPath` false PATH holds the
// stand-ins alone, so a program without a stand-in is missing.
class StandInPath {
public:
    explicit StandInPath(bool systemPath = true);
    ~StandInPath();
    StandInPath(const StandInPath&) = delete;
    StandInPath& operator=(const StandInPath&) = delete;

    // Writes `name` as "#!/bin/sh" followed by `body`, executable.
    void script(const QString& name, const QByteArray& body);
    QString path(const QString& name) const { return dir_.filePath(name); }
    QString dir() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QByteArray savedPath_;
};

}  // namespace velmorand::testsupport
