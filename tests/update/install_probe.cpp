// A client in the middle of an install, for a test to kill: install_probe DIR PACKAGE DBLOCK.
// Holds DIR as the installer does, writes "holding" on standard output, then installs PACKAGE
// with sudo pacman -U (sudo as PATH finds it), pacman's lock being DBLOCK, and writes the result.
#include "config/pkgcommands.h"
#include "update/updatedirs.h"

#include <QCoreApplication>

#include <cstdio>

using namespace velmorand;

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        return 2;
    }
    const auto held = update::holdUpdateDir(QString::fromLocal8Bit(argv[1]));
    if (!held) {
        return 3;
    }
    std::puts("holding");
    std::fflush(stdout);
    config::CommandBound bound{std::chrono::minutes(1)};
    bound.packageLock = QString::fromLocal8Bit(argv[3]);
    bound.holdFd = held->get();
    const auto installed =
        config::InstallPackage(QString::fromLocal8Bit(argv[2]), u"2.0"_qs, bound);
    std::puts(installed ? "installed" : qPrintable(installed.error().message()));
    return installed ? 0 : 1;
}
