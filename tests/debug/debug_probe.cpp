// Writes the log lines named on its command line, so that tests can see what a fresh process
// with a given environment prints.
#include "debug/log.h"
#include "debug/stdstream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace velmorand;

int main(int argc, char* argv[]) {
    debug::GuardQtMessages();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "connected") == 0) {
            debug::Log("WS Connected");
        } else if (std::strcmp(argv[i], "body") == 0 && i + 1 < argc) {
            debug::Log("HTTP POST %s body=%s", "http://127.0.0.1:8877/api/login",
                       QString::fromUtf8(argv[++i]));
        } else if (std::strcmp(argv[i], "status") == 0) {
            debug::Log("HTTP POST %s -> status=%d", "http://h/api/login", 401);
        } else if (std::strcmp(argv[i], "newline") == 0) {
            debug::Log("ends with a line feed\n");
        } else if (std::strcmp(argv[i], "standard") == 0 && i + 1 < argc) {
            debug::StandardLog(QString::fromUtf8(argv[++i]));
        } else if (std::strcmp(argv[i], "flood") == 0 && i + 3 < argc) {
            // flood FD N LENGTH: N lines of LENGTH bytes on standard output (1) or error (2)
            const int fd = std::atoi(argv[++i]);
            const int count = std::atoi(argv[++i]);
            const int length = std::atoi(argv[++i]);
            for (int n = 0; n < count; ++n) {
                const QByteArray line =
                    QByteArray::number(n).rightJustified(length - 1, '.') + '\n';
                debug::WriteToStandardStream(fd, line);
            }
        } else if (std::strcmp(argv[i], "line") == 0 && i + 2 < argc) {
            // line FD TEXT
            const int fd = std::atoi(argv[++i]);
            debug::WriteToStandardStream(fd, QByteArray(QByteArray(argv[++i]) + '\n'));
        } else if (std::strcmp(argv[i], "qtwarning") == 0) {
            qWarning("probe warning");
        } else if (std::strcmp(argv[i], "wait") == 0) {
            char answer[16];
            if (std::fgets(answer, sizeof answer, stdin) == nullptr) {
                return 1;
            }
        } else if (std::strcmp(argv[i], "alive") == 0) {
            std::puts("alive");  // on standard output: the lines before it did not end the probe
        }
    }
    return 0;
}
