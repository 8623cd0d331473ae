// Stands in for the client around a restart. Built twice: PROBE_ID "old" and "new".
//   probe restart  prints "ready", waits for a line on stdin (the test replaces the file
//                  meanwhile), records /proc/self/exe in old.exe, calls RestartClient.
//   probe          (as restarted, no arguments) records who ran and its standard streams in
//                  <PROBE_ID>.ran.
#include "config/restart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

using namespace Qt::StringLiterals;

namespace {

QByteArray link(const char* path) {
    char target[4096];
    const ssize_t n = ::readlink(path, target, sizeof target);
    return n > 0 ? QByteArray(target, n) : QByteArray();
}

void record(const QString& name, const QByteArray& text) {
    QFile file(QDir(qEnvironmentVariable("VELMORAND_PROBE_DIR")).filePath(name));
    file.open(QIODevice::WriteOnly);
    file.write(text);
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && QByteArrayView(argv[1]) == "restart") {
        std::printf("ready\n");
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
        record(u"old.exe"_s, link("/proc/self/exe"));
        velmorand::config::RestartClient();
        return 0;
    }
    record(QStringLiteral(PROBE_ID ".ran"),
           QByteArray::number(argc) + ' ' + link("/proc/self/fd/0") + ' ' +
               link("/proc/self/fd/1") + ' ' + link("/proc/self/fd/2"));
    return 0;
}
