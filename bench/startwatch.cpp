// Times a program's start-up from outside, on an X server with no window manager:
// from just before exec to the MapNotify of its first top-level window, then to the first time
// that window's pixels are not all one colour (painted; a few rows and a column are read), then
// reads its resident memory after an idle pause, with the share of Qt's TLS backend. Prints one
// line of key=value pairs and ends the program.
//
//   velmorand-bench-startwatch [--cwd DIR] [--idle-ms N] [--timeout-ms N] -- PROGRAM [ARGS...]
//
// The X server must start with a plain root (Xvfb -br) so that an unpainted window is uniform.

#include <xcb/xcb.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace velmorand::bench {
namespace {

struct Options {
    const char* cwd = nullptr;
    long idleMs = 1000;
    long timeoutMs = 30000;
    char** argv = nullptr;
};

double nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void sleepMs(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "startwatch: %s\n", what);
    std::exit(2);
}

bool parseArgs(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            options.argv = argv + i + 1;
            return i + 1 < argc;
        }
        if (i + 1 >= argc) {
            return false;
        }
        if (arg == "--cwd") {
            options.cwd = argv[++i];
        } else if (arg == "--idle-ms") {
            options.idleMs = std::atol(argv[++i]);
        } else if (arg == "--timeout-ms") {
            options.timeoutMs = std::atol(argv[++i]);
        } else {
            return false;
        }
    }
    return false;
}

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The window's _NET_WM_PID, or -1 when it has none.
long windowPid(xcb_connection_t* c, xcb_window_t window, xcb_atom_t pidAtom) {
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1),
                               nullptr),
        &std::free);
    if (!reply || xcb_get_property_value_length(reply.get()) < 4) {
        return -1;
    }
    return *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
}

// Set once the child has been reaped, so that its id is never signalled afterwards.
bool reaped = false;

bool childGone(pid_t child) {
    if (!reaped) {
        reaped = waitpid(child, nullptr, WNOHANG) == child;
    }
    return reaped;
}

pid_t launch(const Options& options) {
    const pid_t child = fork();
    if (child == 0) {
        if (options.cwd && chdir(options.cwd) != 0) {
            _exit(126);
        }
        execvp(options.argv[0], options.argv);
        _exit(127);
    }
    return child;
}

// Waits for the MapNotify of a top-level window that carries the child's process id.
xcb_window_t waitForMap(xcb_connection_t* c, pid_t child, xcb_atom_t pidAtom, double deadline) {
    const int fd = xcb_get_file_descriptor(c);
    while (nowMs() < deadline) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            const Reply<xcb_generic_event_t> owned(event, &std::free);
            if ((event->response_type & 0x7f) != XCB_MAP_NOTIFY) {
                continue;
            }
            const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
            if (!map->override_redirect && windowPid(c, map->window, pidAtom) == child) {
                return map->window;
            }
        }
        if (xcb_connection_has_error(c) || childGone(child)) {
            return XCB_WINDOW_NONE;
        }
        pollfd pfd{fd, POLLIN, 0};
        poll(&pfd, 1, 5);
    }
    return XCB_WINDOW_NONE;
}

struct Strip {
    int16_t x, y;
    uint16_t width, height;
};

// The window's pixels along a few strips: a row at a quarter, half and three quarters of its
// height and a column at half its width, which cross the content of any window drawn here.
// Reading the whole window every millisecond (2.3 MB at 960 x 600) kept the X server and the
// watcher busy on both cores of the machine while the program was painting, and slowed most the
// programs that have other threads at work then.
std::vector<uint32_t> samplePixels(xcb_connection_t* c, xcb_window_t window, uint16_t width,
                                   uint16_t height) {
    const Strip strips[] = {{0, int16_t(height / 4), width, 1},
                            {0, int16_t(height / 2), width, 1},
                            {0, int16_t(height * 3 / 4), width, 1},
                            {int16_t(width / 2), 0, 1, height}};
    xcb_get_image_cookie_t cookies[std::size(strips)];
    for (size_t i = 0; i < std::size(strips); ++i) {
        const Strip& s = strips[i];
        cookies[i] =
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, s.x, s.y, s.width, s.height, ~0u);
    }
    std::vector<uint32_t> pixels;
    for (const xcb_get_image_cookie_t& cookie : cookies) {
        Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(c, cookie, nullptr), &std::free);
        if (!image) {
            continue;
        }
        const auto* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image.get()));
        pixels.insert(pixels.end(), data, data + xcb_get_image_data_length(image.get()) / 4);
    }
    return pixels;
}

// True once the window's pixels hold more than one colour.
bool painted(xcb_connection_t* c, xcb_window_t window, uint16_t width, uint16_t height) {
    const std::vector<uint32_t> pixels = samplePixels(c, window, width, height);
    for (const uint32_t pixel : pixels) {
        if ((pixel & 0xffffff) != (pixels.front() & 0xffffff)) {
            return true;
        }
    }
    return false;
}

// Resident set figures (kB) from /proc/PID/status: VmRSS, RssAnon, RssFile, RssShmem.
std::string memoryFigures(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        return "rss_kb=0";
    }
    std::string out;
    char line[256];
    while (std::fgets(line, sizeof line, file)) {
        long kb = 0;
        char key[64];
        if (std::sscanf(line, "%63[^:]: %ld kB", key, &kb) != 2) {
            continue;
        }
        const std::string name = key;
        const char* label = name == "VmRSS"      ? "rss_kb"
                            : name == "RssAnon"  ? "anon_kb"
                            : name == "RssFile"  ? "file_kb"
                            : name == "RssShmem" ? "shmem_kb"
                                                 : nullptr;
        if (label) {
            // Appended piece by piece: GCC 12 at -O2 warns (wrongly) on `"..." + std::string`.
            if (!out.empty()) {
                out += ' ';
            }
            out.append(label).append("=").append(std::to_string(kb));
        }
    }
    std::fclose(file);
    return out;
}

// CPU time (ms) a thread has run, from /proc/PID/task/TID/schedstat; 0 when it is gone.
double threadCpuMs(pid_t pid, const std::string& tid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + tid + "/schedstat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        return 0;
    }
    unsigned long long ns = 0;
    if (std::fscanf(file, "%llu", &ns) != 1) {
        ns = 0;
    }
    std::fclose(file);
    return ns / 1e6;
}

// CPU time so far of the program's main thread (where Qt builds and paints the window) and of
// all its threads: less disturbed by other work on the machine than the times to the window.
std::string cpuFigures(pid_t pid) {
    double all = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = opendir(tasks.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                all += threadCpuMs(pid, entry->d_name);
            }
        }
        closedir(dir);
    }
    char out[96];
    std::snprintf(out, sizeof out, "ui_cpu_ms=%.1f cpu_ms=%.1f",
                  threadCpuMs(pid, std::to_string(pid)), all);
    return out;
}

// True for the libraries that make up Qt's TLS backend: OpenSSL and Qt's TLS plugins.
bool isTlsBackend(const std::string& path) {
    return path.find("/libssl.so") != std::string::npos ||
           path.find("/libcrypto.so") != std::string::npos ||
           path.find("/plugins/tls/") != std::string::npos;
}

// The TLS backend's share of the resident set (kB), from /proc/PID/smaps: the resident pages of
// its mappings, and of those the anonymous ones (its relocated data and its own zeroed data).
// What it allocates on the heap is not told apart from the rest of the heap.
std::string tlsFigures(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/smaps";
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        return "tls_kb=0 tls_anon_kb=0";
    }
    long rss = 0;
    long anon = 0;
    bool inTls = false;
    char line[4096];
    while (std::fgets(line, sizeof line, file)) {
        char first[128] = {};
        if (std::sscanf(line, "%127s", first) != 1) {
            continue;
        }
        const std::string key = first;
        if (key.back() != ':') {  // a mapping's header: "start-end perms offset dev inode path"
            const char* slash = std::strchr(line, '/');
            inTls = slash && isTlsBackend(slash);
            continue;
        }
        long kb = 0;
        if (!inTls || std::sscanf(line, "%*s %ld kB", &kb) != 1) {
            continue;
        }
        if (key == "Rss:") {
            rss += kb;
        } else if (key == "Anonymous:") {
            anon += kb;
        }
    }
    std::fclose(file);
    std::string out = "tls_kb=";
    out.append(std::to_string(rss)).append(" tls_anon_kb=").append(std::to_string(anon));
    return out;
}

void stop(pid_t child) {
    if (childGone(child)) {
        return;
    }
    kill(child, SIGTERM);
    const double deadline = nowMs() + 3000;
    while (nowMs() < deadline) {
        if (childGone(child)) {
            return;
        }
        sleepMs(10);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    reaped = true;
}

int run(const Options& options) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        die("cannot connect to the X server (DISPLAY)");
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t pidAtom = internAtom(c, "_NET_WM_PID");
    xcb_flush(c);

    const double start = nowMs();
    const double deadline = start + options.timeoutMs;
    const pid_t child = launch(options);
    const xcb_window_t window = waitForMap(c, child, pidAtom, deadline);
    const double mapped = nowMs();
    if (window == XCB_WINDOW_NONE) {
        stop(child);
        die("no top-level window of the program was mapped");
    }
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr), &std::free);
    if (!geometry) {
        stop(child);
        die("the window went away");
    }
    // A short pause between looks keeps the watcher from competing for the CPU it measures.
    while (!painted(c, window, geometry->width, geometry->height)) {
        if (nowMs() > deadline || childGone(child)) {
            stop(child);
            die("the window was never painted");
        }
        sleepMs(1);
    }
    const double paintedAt = nowMs();
    const std::string cpu = cpuFigures(child);
    sleepMs(options.idleMs);
    const std::string memory = memoryFigures(child) + ' ' + tlsFigures(child);
    stop(child);
    xcb_disconnect(c);
    std::printf("map_ms=%.1f paint_ms=%.1f %s width=%u height=%u %s\n", mapped - start,
                paintedAt - start, cpu.c_str(), geometry->width, geometry->height, memory.c_str());
    return 0;
}

}  // namespace
}  // namespace velmorand::bench

int main(int argc, char** argv) {
    velmorand::bench::Options options;
    if (!velmorand::bench::parseArgs(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s [--cwd DIR] [--idle-ms N] [--timeout-ms N] -- PROGRAM [ARGS...]\n",
                     argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    return velmorand::bench::run(options);
}
