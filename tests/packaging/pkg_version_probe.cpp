// Prints the installed version as the client reads it from pacman.
#include "config/package.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QTextStream(stdout) << velmorand::config::ClientVersion() << '\n';
    return 0;
}
