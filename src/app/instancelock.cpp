#include "app/instancelock.h"

#include "core/datadirs.h"
#include "debug/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;

namespace velmorand::app {
namespace {

// A request is a few short lines; anything longer is not one of ours.
constexpr qsizetype maxRequestSize = 2048;
// How long the holder gives a later start to send its request.
constexpr std::chrono::milliseconds exchangeTimeout{1000};
// Later starts heard at once; a few more than any desktop makes together.
constexpr std::size_t maxPeers = 64;
constexpr QByteArrayView activateLine = "activate\n";
constexpr QByteArrayView tokenKey = "activation-token=";
constexpr QByteArrayView startupKey = "desktop-startup-id=";
constexpr QByteArrayView acknowledgement = "ok\n";

// A directory of this user's, not a link, that nobody else may change (`closed`: nor enter).
bool isPrivateDir(const QByteArray& dir, mode_t closed) {
    struct stat info {};
    return dir.startsWith('/') && ::lstat(dir.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::getuid() && (info.st_mode & closed) == 0;
}

// Where no runtime directory is set (a bare shell, su, some containers): the user's state
// directory under their home, made 0700, never a shared temporary directory that another user
// could make first. One of the user's own that is open to others is closed again; one that is
// not theirs, or a link, is refused. Empty when there is none.
QByteArray fallbackDir() {
    const auto state = core::datadirs::stateDir();
    if (!state) {
        return {};
    }
    QDir().mkpath(QFileInfo(*state).path());
    const QByteArray dir = QFile::encodeName(*state);
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::getuid() && (info.st_mode & 077) != 0) {
        ::fchmod(fd, 0700);
    }
    ::close(fd);
    return isPrivateDir(dir, S_IRWXG | S_IRWXO) ? dir : QByteArray();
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
    return int(std::max(left, milliseconds(0)).count());
}

enum class Delivery {
    Taken,    // the holder brings its window forward
    Refused,  // nobody listens, or the holder closed without a word: it is going away
    Unheard,  // the holder took the connection but said nothing in time: it is hung or stopped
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
        int ready;
        while ((ready = ::poll(&wait, 1, msUntil(deadline))) < 0 && errno == EINTR) {
        }
        if (ready != 1) {
            delivery = Delivery::Unheard;
        } else if (::recv(fd, answer, sizeof answer, 0) == acknowledgement.size() &&
                   QByteArrayView(answer, acknowledgement.size()) == acknowledgement) {
            delivery = Delivery::Taken;
        }
    }
    ::close(fd);
    return delivery;
}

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

QByteArray LockClaim::lockDirectory() {
    const QByteArray runtimeDir = qgetenv("XDG_RUNTIME_DIR");
    return isPrivateDir(runtimeDir, S_IWGRP | S_IWOTH) ? runtimeDir : fallbackDir();
}

QString LockClaim::fallbackPlace() {
    const auto state = core::datadirs::stateDir();
    return state ? *state : state.error().message();
}

LockClaim::LockClaim(const QString& desktopId, ActivationHandler handler)
    : handler_(std::move(handler)) {
    const QByteArray dir = lockDirectory();
    if (!dir.isEmpty()) {
        const QByteArray base = dir + '/' + QFile::encodeName(desktopId);
        lockPath_ = base + ".lock";
        socketPath_ = base + ".socket";
    }
}

struct LockClaim::Wake {
    explicit Wake(int eventFd) : fd(eventFd) {}
    ~Wake() { ::close(fd); }
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    void ring() const {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }

    const int fd;
};

LockClaim::~LockClaim() {
    if (server_.started()) {
        wake_->ring();
        server_.join();
    }
    release();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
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

bool LockClaim::startServing() {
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
        ::listen(fd, 16) != 0) {
        ::close(fd);
        return false;
    }
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    wake_ = std::make_shared<const Wake>(wakeFd);
    // Awaited, and woken at the end: it may be answering a later start.
    server_ = core::JoinableWorker(
        {"velmorand-serve", [this] { serve(); }, [wake = wake_] { wake->ring(); }});
    return server_.started();
}

ClaimResult LockClaim::claim(const ActivationRequest& request, Deadline deadline) {
    if (lockPath_.isEmpty()) {
        debug::Log("instance: no private directory for the lock");
        return ClaimResult::Unavailable;
    }
    const QByteArray message = encodeRequest(request);
    while (std::chrono::steady_clock::now() < deadline) {
        if (takeLock()) {
            if (!startServing()) {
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
        // Spread, so that starts made together do not try again together.
        std::this_thread::sleep_for(claimRetryPause *
                                    (1.0 + QRandomGenerator::global()->generateDouble()));
    }
    debug::Log("instance: the lock's holder did not answer in time");
    return ClaimResult::Unanswered;
}

// A later start being heard: what it sent so far, and until when it may send the rest.
struct LockClaim::Peer {
    int fd;
    Deadline deadline;
    QByteArray message;
};

namespace {

enum class Reading {
    Pending,   // more may come
    Complete,  // the peer ended its request
    Dropped,   // too long, or the connection failed
};

// Takes what the peer has sent, without waiting.
Reading readFrom(int fd, QByteArray& message) {
    while (true) {
        char chunk[512];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Reading::Pending;
        }
        if (n == 0) {
            return Reading::Complete;
        }
        if (n < 0 || message.size() + n > maxRequestSize) {
            return Reading::Dropped;
        }
        message.append(chunk, n);
    }
}

// The poll timeout until the nearest peer's deadline; none without peers.
int msUntilNearest(const std::vector<LockClaim::Peer>& peers) {
    if (peers.empty()) {
        return -1;
    }
    return msUntil(std::ranges::min(peers, {}, &LockClaim::Peer::deadline).deadline);
}

}  // namespace

// Until the owner ends: every later start is heard side by side, each within its own exchange
// timeout, so that silent or slow peers, however many, hold a real start up by no more than
// one timeout. Past maxPeers the oldest is dropped; a real start that it was tries again.
void LockClaim::serve() {
    std::vector<Peer> peers;
    const auto closeAll = [&peers] {
        for (const Peer& peer : peers) {
            ::close(peer.fd);
        }
        peers.clear();
    };
    while (true) {
        std::vector<pollfd> ready{{listenFd_, POLLIN, 0}, {wake_->fd, POLLIN, 0}};
        for (const Peer& peer : peers) {
            ready.push_back({peer.fd, POLLIN, 0});
        }
        if (::poll(ready.data(), ready.size(), msUntilNearest(peers)) < 0 && errno != EINTR) {
            debug::Log("instance: serving stopped: %s", std::strerror(errno));
            closeAll();
            return;
        }
        if (ready[1].revents != 0) {
            closeAll();
            return;
        }
        hearPeers(peers, ready);
        acceptPeers(peers);
    }
}

void LockClaim::hearPeers(std::vector<Peer>& peers, const std::vector<pollfd>& ready) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Peer> still;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        Peer& peer = peers[i];
        const Reading reading =
            ready[i + 2].revents != 0 ? readFrom(peer.fd, peer.message) : Reading::Pending;
        if (reading == Reading::Complete) {
            answer(peer.fd, peer.message);
        }
        if (reading == Reading::Pending && now < peer.deadline) {
            still.push_back(std::move(peer));
        } else {
            ::close(peer.fd);
        }
    }
    peers = std::move(still);
}

void LockClaim::acceptPeers(std::vector<Peer>& peers) {
    int fd;
    while ((fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
        if (peers.size() >= maxPeers) {
            ::close(peers.front().fd);
            peers.erase(peers.begin());
        }
        peers.push_back({fd, std::chrono::steady_clock::now() + exchangeTimeout, {}});
    }
}

// Only a whole request is answered, and only while this client still holds the lock.
void LockClaim::answer(int peer, const QByteArray& message) {
    if (lockFd_ >= 0 && message.startsWith(activateLine)) {
        // Taken before the start hears of it, so that nothing it does next can overtake it.
        debug::Log("instance: activation requested by a later start");
        handler_(decodeRequest(message));
        ::send(peer, acknowledgement.data(), size_t(acknowledgement.size()),
               MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

void LockClaim::release() {
    const int lock = lockFd_.exchange(-1);
    if (lock < 0) {
        return;
    }
    // No new start can reach this client, and one waiting on it gets no word and tries again;
    // then the lock is free for the next client.
    ::unlink(socketPath_.constData());
    ::close(lock);
    debug::Log("instance: runtime lock released");
}

}  // namespace velmorand::app
