#include "support.h"

#include <QDir>

namespace velmorand::testsupport {

TempHome::TempHome() : saved_(qgetenv("HOME")), hadHome_(qEnvironmentVariableIsSet("HOME")) {
    qputenv("HOME", QFile::encodeName(dir_.path()));
}

TempHome::~TempHome() {
    if (hadHome_) {
        qputenv("HOME", saved_);
    } else {
        qunsetenv("HOME");
    }
}

QString sourceDir() { return qEnvironmentVariable("VELMORAND_SOURCE_DIR", QDir::currentPath()); }

}  // namespace velmorand::testsupport
