// The fleet benchmark: many clients of one service, all cut at once, and how they come back.
//
//   velmorand-bench-fleet [CLIENTS [CUTS]]     (500 clients, 2 cuts)
//
// Runs CLIENTS of the program's ws::Client in this process, each on its own thread with the real
// pauses, against the dev server's channel (devserver::Server and Channel, on 127.0.0.1). Once
// every client is connected and has been so for a second, the server closes every connection at
// once (Channel::dropAll), and the clients come back by themselves. That is done CUTS times.
// Each cut prints one line of key=value pairs, times from the cut:
//   dials            connections opened to the server after the cut
//   peak_100ms       the most of them opened within any 100 ms
//   first_dial_ms, last_dial_ms
//   all_back_ms      the last client to report itself connected again
//   back_p50_ms      half the clients back
#include "devserver/channel.h"
#include "devserver/server.h"
#include "ws/client.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTimer>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace velmorand;

namespace {

qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The moments the clients' threads called connect() to the server: the client reports nothing
// when it dials, and the server, on one thread, sees a dial only once it gets round to it, which
// would smear a herd over the time the server takes to accept it.
std::atomic<quint16> watchedPort{0};
constexpr int maxDials = 1 << 16;
qint64 dialTimes[maxDials];
std::atomic<int> dialCount{0};

// The cut during which each local port last dialled, to count each connection once: Qt calls
// connect() again on the same socket to learn how its attempt ended, and that call succeeds.
std::atomic<int> currentCut{0};
std::atomic<int> portCut[65536];

void noteDial(int fd, const sockaddr* address, socklen_t length, qint64 at) {
    const quint16 port = watchedPort.load(std::memory_order_relaxed);
    if (port == 0 || address == nullptr || address->sa_family != AF_INET ||
        length < socklen_t(sizeof(sockaddr_in))) {
        return;
    }
    sockaddr_in inet{};
    std::memcpy(&inet, address, sizeof inet);
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    if (ntohs(inet.sin_port) != port ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        return;
    }
    const int cut = currentCut.load();
    if (portCut[ntohs(local.sin_port)].exchange(cut) == cut) {
        return;
    }
    const int slot = dialCount.fetch_add(1);
    if (slot < maxDials) {
        dialTimes[slot] = at;
    }
}

}  // namespace

// Every connect() of the process passes here first, whichever library makes it (Qt's sockets or
// libcurl): the executable's symbol comes before libc's in the lookup.
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    using Connect = int (*)(int, const sockaddr*, socklen_t);
    static const auto real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
    const qint64 at = nowNs();
    const int result = real(fd, address, length);
    const int error = errno;
    noteDial(fd, address, length, at);
    errno = error;
    return result;
}

namespace {

// When each client last said it was connected, and whether it is now.
struct Seen {
    std::atomic<qint64> upAt{0};
    std::atomic<bool> up{false};
};

// 500 clients and the server's side of each connection need more than the default 1024.
void raiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The most values within any window of `width`, over sorted values.
int peakWithin(const std::vector<qint64>& sorted, qint64 width) {
    int best = 0;
    size_t first = 0;
    for (size_t last = 0; last < sorted.size(); ++last) {
        while (sorted[last] - sorted[first] >= width) {
            ++first;
        }
        best = std::max(best, int(last - first + 1));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    raiseFileLimit();
    QCoreApplication app(argc, argv);
    const int clients = argc > 1 ? std::atoi(argv[1]) : 500;
    const int cuts = argc > 2 ? std::atoi(argv[2]) : 2;
    if (clients <= 0 || cuts <= 0) {
        std::fprintf(stderr, "usage: velmorand-bench-fleet [CLIENTS [CUTS]]\n");
        return 2;
    }

    devserver::Server server;
    // A service's listening socket takes a herd's connections as fast as the kernel completes
    // them; Qt's default backlog of 50 would drop most of a herd's first attempts and measure
    // the kernel's SYN retries rather than the clients.
    auto* listener = new QTcpServer(&server);
    listener->setListenBacklogSize(4096);
    if (!listener->listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "cannot listen: %s\n", qPrintable(listener->errorString()));
        return 1;
    }
    server.bind(listener);
    devserver::Channel* channel = devserver::installChannel(server);
    channel->setLogging(false);
    watchedPort = listener->serverPort();
    const QString url = u"ws://127.0.0.1:%1/ws"_s.arg(listener->serverPort());

    std::vector<Seen> seen(static_cast<size_t>(clients));
    std::vector<std::unique_ptr<ws::Client>> fleet;
    fleet.reserve(size_t(clients));
    for (int i = 0; i < clients; ++i) {
        Seen* mine = &seen[size_t(i)];
        fleet.push_back(ws::Client::New(
            url, [](const models::WSIn&) {},
            [mine](bool connected, const QString&) {
                if (connected) {
                    mine->upAt = nowNs();
                }
                mine->up = connected;
            }));
    }
    for (auto& client : fleet) {
        client->Connect();
    }

    const auto allUpSince = [&seen](qint64 since) {
        return std::all_of(seen.begin(), seen.end(),
                           [since](const Seen& s) { return s.up && s.upAt > since; });
    };

    int cut = 0;
    qint64 cutAt = 0;
    qint64 waitingSince = nowNs();
    bool settling = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        const qint64 now = nowNs();
        if (now - waitingSince > 120'000'000'000) {
            std::fprintf(stderr, "not all clients came back within 120 s\n");
            app.exit(1);
            return;
        }
        if (settling || !allUpSince(cutAt) || channel->openCount() != clients) {
            return;
        }
        if (cut > 0) {
            const int count = std::min(dialCount.load(), maxDials);
            std::vector<qint64> dials(dialTimes, dialTimes + count);
            std::sort(dials.begin(), dials.end());
            std::vector<qint64> back;
            back.reserve(seen.size());
            for (const Seen& s : seen) {
                back.push_back(s.upAt - cutAt);
            }
            std::sort(back.begin(), back.end());
            const auto ms = [](qint64 ns) { return double(ns) / 1e6; };
            std::printf(
                "cut=%d clients=%d dials=%d peak_100ms=%d first_dial_ms=%.1f last_dial_ms=%.1f "
                "back_p50_ms=%.1f all_back_ms=%.1f\n",
                cut, clients, count, peakWithin(dials, 100'000'000),
                count ? ms(dials.front() - cutAt) : -1.0, count ? ms(dials.back() - cutAt) : -1.0,
                ms(back[back.size() / 2]), ms(back.back()));
            std::fflush(stdout);
        }
        if (cut == cuts) {
            app.exit(0);
            return;
        }
        // A second of calm first, so that each cut meets a fleet at rest.
        settling = true;
        QTimer::singleShot(1s, &app, [&] {
            ++cut;
            currentCut = cut;
            dialCount = 0;
            cutAt = nowNs();
            waitingSince = cutAt;
            settling = false;
            const int dropped = channel->dropAll();
            if (dropped != clients) {
                std::fprintf(stderr, "cut %d closed %d connections of %d\n", cut, dropped, clients);
            }
        });
    });
    poll.start(5ms);
    const int code = app.exec();
    // Ending the clients one by one joins their threads; the process is ending anyway.
    std::fflush(stdout);
    std::_Exit(code);
}
