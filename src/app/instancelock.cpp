#include "app/instancelock.h"

#include "debug/log.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

using namespace Qt::StringLiterals;

namespace velmorand::app {
namespace {

// A request is a few short lines; anything longer is not one of ours.
constexpr qsizetype maxRequestSize = 2048;
// How long the holder gives a peer to send its request, and a start waits for the holder's word.
constexpr std::chrono::milliseconds exchangeTimeout{1000};
constexpr QByteArrayView activateLine = "activate\n";
constexpr QByteArrayView tokenKey = "activation-token=";
constexpr QByteArrayView startupKey = "desktop-startup-id=";
constexpr QByteArrayView acknowledgement = "ok\n";

// The user's runtime directory, when it is one that only this user can write to.
QByteArray privateRuntimeDir() {
    const QByteArray dir = qgetenv("XDG_RUNTIME_DIR");
    struct stat info {};
    if (!dir.startsWith('/') || ::lstat(dir.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::getuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return {};
    }
    return dir;
}

bool fillAddress(sockaddr_un& address, const QByteArray& path) {
    address = {};
    address.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    return true;
}

int msUntil(Deadline deadline) {
    using namespace std::chrono;
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    return int(std::clamp(left, milliseconds(0), exchangeTimeout).count());
}

enum class Delivery {
    Taken,    // the holder brings its window forward
    Refused,  // nobody listens, or the holder closed without a word: it is going away
    Unheard,  // the holder took the connection but said nothing in time: it is stuck
};

// Sends the request and waits for the holder's word. Never blocks beyond `deadline`: the socket
// does not wait on a full backlog, and the word is waited for with poll().
Delivery sendRequest(const QByteArray& socketPath, const QByteArray& message, Deadline deadline) {
    sockaddr_un address;
    if (!fillAddress(address, socketPath)) {
        return Delivery::Refused;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return Delivery::Refused;
    }
    Delivery delivery = Delivery::Refused;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, message.constData(), size_t(message.size()), MSG_NOSIGNAL) == message.size() &&
        ::shutdown(fd, SHUT_WR) == 0) {
        pollfd wait{fd, POLLIN, 0};
        char answer[8] = {};
        if (::poll(&wait, 1, msUntil(deadline)) != 1) {
            delivery = Delivery::Unheard;
        } else if (::recv(fd, answer, sizeof answer, 0) == acknowledgement.size() &&
                   QByteArrayView(answer, acknowledgement.size()) == acknowledgement) {
            delivery = Delivery::Taken;
        }
    }
    ::close(fd);
    return delivery;
}

// One later start's request, read without blocking the UI thread and dropped when it does not
// come whole within the exchange timeout.
class PeerRequest final : public QObject {
public:
    PeerRequest(int fd, ActivationHandler handler, const std::atomic<int>& lockFd, QObject* parent)
        : QObject(parent),
          fd_(fd),
          handler_(std::move(handler)),
          lockFd_(lockFd),
          notifier_(fd, QSocketNotifier::Read, this) {
        connect(&notifier_, &QSocketNotifier::activated, this, &PeerRequest::readSome);
        QTimer::singleShot(exchangeTimeout, this, &PeerRequest::finish);
    }
    ~PeerRequest() override {
        notifier_.setEnabled(false);
        ::close(fd_);
    }

private:
    void readSome() {
        char chunk[512];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (n > 0 && message_.size() + n <= maxRequestSize) {
            message_.append(chunk, n);
            return;
        }
        // The end of the request, or more than a request: only a whole one is answered, and
        // only while this client still holds the lock.
        if (n == 0 && lockFd_ >= 0 && message_.startsWith(activateLine)) {
            ::send(fd_, acknowledgement.data(), size_t(acknowledgement.size()),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
            debug::Log("instance: activation requested by a later start");
            handler_(decodeRequest(message_));
        }
        finish();
    }
    void finish() {
        notifier_.setEnabled(false);
        deleteLater();
    }

    const int fd_;
    const ActivationHandler handler_;
    const std::atomic<int>& lockFd_;
    QSocketNotifier notifier_;
    QByteArray message_;
};

}  // namespace

QByteArray encodeRequest(const ActivationRequest& request) {
    return activateLine.toByteArray() + tokenKey.toByteArray() +
           cleanToken(request.activationToken).toLatin1() + '\n' + startupKey.toByteArray() +
           cleanToken(request.startupId).toLatin1() + '\n';
}

ActivationRequest decodeRequest(const QByteArray& message) {
    ActivationRequest request;
    for (const QByteArray& line : message.split('\n')) {
        if (line.startsWith(tokenKey)) {
            request.activationToken = cleanToken(QString::fromLatin1(line.mid(tokenKey.size())));
        } else if (line.startsWith(startupKey)) {
            request.startupId = cleanToken(QString::fromLatin1(line.mid(startupKey.size())));
        }
    }
    return request;
}

LockClaim::LockClaim(const QString& desktopId) {
    const QByteArray dir = privateRuntimeDir();
    if (!dir.isEmpty()) {
        const QByteArray base = dir + '/' + QFile::encodeName(desktopId);
        lockPath_ = base + ".lock";
        socketPath_ = base + ".socket";
    }
}

LockClaim::~LockClaim() {
    delete notifier_;
    release();
    if (const int listening = listenFd_.exchange(-1); listening >= 0) {
        ::close(listening);
    }
}

bool LockClaim::takeLock() {
    const int fd = ::open(lockPath_.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    lockFd_ = fd;
    return true;
}

bool LockClaim::listen() {
    sockaddr_un address;
    if (!fillAddress(address, socketPath_)) {
        return false;
    }
    // Holding the lock, whatever socket file is there was left by a client that is gone.
    ::unlink(socketPath_.constData());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    return true;
}

ClaimResult LockClaim::claim(const ActivationRequest& request, Deadline deadline) {
    if (lockPath_.isEmpty()) {
        debug::Log("instance: no private XDG_RUNTIME_DIR, no lock");
        return ClaimResult::Unavailable;
    }
    const QByteArray message = encodeRequest(request);
    while (std::chrono::steady_clock::now() < deadline) {
        if (takeLock()) {
            if (!listen()) {
                debug::Log("instance: lock held, but later starts cannot reach this client");
            }
            debug::Log("instance: this client holds the runtime lock");
            return ClaimResult::Owned;
        }
        switch (sendRequest(socketPath_, message, deadline)) {
            case Delivery::Taken:
                return ClaimResult::Handed;
            case Delivery::Unheard:
                debug::Log("instance: the lock's holder did not answer");
                return ClaimResult::Unanswered;
            case Delivery::Refused:
                break;
        }
        std::this_thread::sleep_for(claimRetryPause);
    }
    debug::Log("instance: the lock's holder did not answer in time");
    return ClaimResult::Unanswered;
}

void LockClaim::serve(ActivationHandler handler) {
    handler_ = std::move(handler);
    if (listenFd_ < 0 || notifier_) {
        return;
    }
    notifier_ = new QSocketNotifier(listenFd_, QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_,
                     [this] { acceptRequest(); });
}

void LockClaim::acceptRequest() {
    const int listening = listenFd_;
    int peer;
    while (listening >= 0 &&
           (peer = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
        new PeerRequest(peer, handler_, lockFd_, notifier_);
    }
}

void LockClaim::release() {
    const int lock = lockFd_.exchange(-1);
    if (lock < 0) {
        return;
    }
    // No new start can reach this client, and one waiting on it gets no word and tries again;
    // then the lock is free for the next client. The listening socket itself closes with the
    // process, as the UI thread may be watching it.
    ::unlink(socketPath_.constData());
    ::close(lock);
    debug::Log("instance: runtime lock released");
}

}  // namespace velmorand::app
