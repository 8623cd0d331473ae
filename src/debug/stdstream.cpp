#include "debug/stdstream.h"

#include <atomic>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QtGlobal>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velmorand::debug {
namespace {

struct Stream {
    int fd = -1;               // where the bytes go: the stream itself or a description of our own
    bool socket = false;       // written with send(), which can be told not to wait
    bool nonBlocking = false;  // a description of our own or a socket: writes never wait
    bool stuck = false;        // the last line found no room in time: the next ones do not wait
    bool lineCut = false;      // the last line went out in part: the next one starts on a new line
};

// Pipes and terminals get a description of their own in non-blocking mode (setting O_NONBLOCK on
// the inherited one would change it for the shell and every program sharing it). Regular files
// and /dev/null are written as they are; they do not hold a writer.
Stream openStream(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return {fd};
    }
    if (S_ISSOCK(info.st_mode)) {
        return {.fd = fd, .socket = true, .nonBlocking = true};
    }
    if (S_ISFIFO(info.st_mode) || (S_ISCHR(info.st_mode) && ::isatty(fd))) {
        const QByteArray path = "/proc/self/fd/" + QByteArray::number(fd);
        const int own = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            return {.fd = own, .nonBlocking = true};
        }
    }
    return {fd};
}

bool waitForRoom(int fd, const QDeadlineTimer& deadline) {
    pollfd ready{fd, POLLOUT, 0};
    int n;
    do {
        n = ::poll(&ready, 1, int(deadline.remainingTime()));
    } while (n < 0 && errno == EINTR);
    return n == 1 && (ready.revents & POLLOUT);
}

ssize_t writeSome(const Stream& stream, QByteArrayView bytes) {
    return stream.socket
               ? ::send(stream.fd, bytes.data(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL)
               : ::write(stream.fd, bytes.data(), size_t(bytes.size()));
}

// As much of `bytes` as goes out before the deadline; a closed or failing stream ends it at once.
qsizetype writeBefore(const Stream& stream, QByteArrayView bytes, const QDeadlineTimer& deadline) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = writeSome(stream, bytes.sliced(done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                   waitForRoom(stream.fd, deadline)) {
            continue;
        } else {
            break;
        }
    }
    return done;
}

void writeLines(Stream& stream, QByteArrayView lines) {
    // Copied only to end a line cut short before.
    const QByteArray ended = stream.lineCut ? '\n' + lines.toByteArray() : QByteArray();
    const QByteArrayView bytes = stream.lineCut ? QByteArrayView(ended) : lines;
    const QDeadlineTimer deadline(stream.stuck ? 0 : lineGraceMs);
    const qsizetype done = writeBefore(stream, bytes, deadline);
    stream.stuck = done < bytes.size() && deadline.hasExpired();
    stream.lineCut = done < bytes.size() && (done > 0 || stream.lineCut);
}

class StdioLock {
public:
    explicit StdioLock(FILE* file) : file_(file) { ::flockfile(file_); }
    ~StdioLock() { ::funlockfile(file_); }
    StdioLock(const StdioLock&) = delete;
    StdioLock& operator=(const StdioLock&) = delete;

private:
    FILE* file_;
};

Stream& standardStream(int fd) {
    // Opened at the first line; never closed (the process's own streams).
    static Stream output = openStream(STDOUT_FILENO);
    static Stream error = openStream(STDERR_FILENO);
    return fd == STDOUT_FILENO ? output : error;
}

FILE* stdioStream(int fd) {
    return fd == STDOUT_FILENO ? stdout : stderr;
}

// Whether standard error takes a message of a few lines now without waiting: POLLOUT on a pipe
// means a free page at least. A stream written as it is (a file, an unknown kind) always does.
bool standardErrorHasRoom() {
    const StdioLock lock(stderr);
    Stream& stream = standardStream(STDERR_FILENO);
    if (!stream.nonBlocking) {
        return true;
    }
    stream.stuck = !waitForRoom(stream.fd, QDeadlineTimer(stream.stuck ? 0 : lineGraceMs));
    return !stream.stuck;
}

QtMessageHandler qtHandler = nullptr;

void guardedQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg || standardErrorHasRoom()) {
        qtHandler(type, context, message);
    }
}

}  // namespace

namespace {
std::atomic<StandardStreamWriter> delegate = nullptr;
}  // namespace

void WriteToStandardStream(int fd, QByteArrayView lines) {
    if (const StandardStreamWriter writer = delegate.load()) {
        writer(fd, lines);
        return;
    }
    const StdioLock lock(stdioStream(fd));
    writeLines(standardStream(fd), lines);
}

void UseStandardStreamWriter(StandardStreamWriter writer) {
    delegate.store(writer == &WriteToStandardStream ? nullptr : writer);
}

void GuardQtMessages() {
    qtHandler = qInstallMessageHandler(guardedQtMessage);
}

}  // namespace velmorand::debug
