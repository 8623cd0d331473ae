#pragma once

#include <QByteArray>
#include <QTemporaryDir>

namespace velmorand::testsupport {

// Points HOME at a fresh temporary directory for the life of the object, then restores it.
class TempHome {
public:
    TempHome();
    ~TempHome();
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QByteArray saved_;
    bool hadHome_;
};

// Root of the source tree (fixtures live below it).
QString sourceDir();

}  // namespace velmorand::testsupport
