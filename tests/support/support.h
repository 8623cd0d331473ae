#pragma once

#include <QByteArray>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <optional>

namespace velmorand::testsupport {

// Points HOME at a fresh temporary directory for the life of the object, then restores it.
class TempHome {
public:
    TempHome();
    ~TempHome();
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QByteArray saved_;
    bool hadHome_;
};

// What a test gives a whole client it starts, so that the client is one of its own: a runtime
// directory for its lock and no session bus, through which it would hand its start to a client
// already running (the user's, or another test's), or take theirs. The directory is owned by
// `user` when given, as a user's runtime directory is.
class OwnClient {
public:
    explicit OwnClient(std::optional<unsigned> user = std::nullopt);
    void applyTo(QProcessEnvironment& env) const;

private:
    QTemporaryDir runtime_;
};

// Root of the source tree (fixtures live below it).
QString sourceDir();

// A session bus of the test's own (dbus-daemon --session), made the process's session bus:
// start() sets DBUS_SESSION_BUS_ADDRESS, so call it before anything uses the session bus. The
// daemon ends with the object.
class PrivateSessionBus {
public:
    ~PrivateSessionBus();
    // The bus's address, empty when the daemon did not start within a few seconds.
    QString start();
    // The same, on a bus that activates nothing: only what the test starts owns a name there
    // (the desktop's services, a Secret Service among them, are not started on demand).
    QString startBare();
    // The daemon's process, to stop and continue it.
    qint64 pid() const { return daemon_.processId(); }

private:
    QString startWith(const QStringList& args);
    QTemporaryDir config_;  // where a bare bus listens
    QProcess daemon_;
};

// How a running program guards its memory, as another process sees it: none until the program
// `name` (the start of its name in its status) runs as a user other than root; then true when the
// kernel has handed its /proc files to root (it made itself non-dumpable) and it allows itself no
// core file at all, false when they are still the user's.
std::optional<bool> nonDumpable(qint64 pid, QByteArrayView name);
inline bool runsNonDumpable(qint64 pid, QByteArrayView name) {
    return nonDumpable(pid, name) == true;
}

// Makes `path` (and its parents) a directory that only the user may enter: a runtime
// directory for a service a test starts. Returns the path.
QString makePrivateDir(const QString& path);

// Starts a real gnome-keyring-daemon in `daemon` (its Secret Service alone, in the foreground),
// with HOME `home`, its XDG_RUNTIME_DIR below it, and the login keyring made and unlocked with
// `password`. True once `registered` says that its name is on the bus, within 5 s.
bool startGnomeKeyring(QProcess& daemon, const QString& home, const QByteArray& password,
                       const std::function<bool()>& registered);

// A real gnome-keyring-daemon (its Secret Service alone) on the process's session bus, with a
// login keyring made and unlocked with a throw-away password, under `home` (its HOME, and its
// XDG_RUNTIME_DIR below it). The daemon ends with the object.
class TestKeyring {
public:
    explicit TestKeyring(QString home) : home_(std::move(home)) {}
    ~TestKeyring();
    // True once the daemon owns org.freedesktop.secrets (within a few seconds).
    bool start();
    void stop();
    // Stops and resumes the daemon: while stopped it owns the name and answers nothing.
    void freeze();
    void thaw();
    bool running() const { return daemon_.state() != QProcess::NotRunning; }

private:
    QString home_;
    QProcess daemon_;
};

}  // namespace velmorand::testsupport

#include <functional>

class QMessageBox;

namespace velmorand::testsupport {

// Answers the next modal message box as soon as it shows, from inside whatever event loop is
// running then (a dialog's exec() blocks the test). `answer` reads the box and closes it.
// Gives up after `timeoutMs`.
void answerNextMessageBox(std::function<void(QMessageBox*)> answer, int timeoutMs = 15000);

}  // namespace velmorand::testsupport

namespace velmorand::testsupport {

// The error text of a result for a test's failure message; empty on success, so that it can
// be passed to QVERIFY2 (which builds its message even when the check holds).
template <class R>
QByteArray errorText(const R& result) {
    return result.has_value() ? QByteArray() : result.error().message().toUtf8();
}

}  // namespace velmorand::testsupport

namespace velmorand::testsupport {

// The whole file, or nothing when it cannot be read.
QByteArray readFile(const QString& path);

// An http:// base URL on 127.0.0.1 where nothing listens: connections are refused at once.
QString unreachableBaseUrl();

// A figure of this process's memory (or of the process `pid`) in KiB, from /proc/…/status ("VmRSS:"
// resident now, "VmHWM:" its peak); -1 when missing.
qint64 memoryKiB(const char* field, qint64 pid = 0);
// Lowers the peak ("VmHWM:") to what is resident now.
void resetPeakMemory();

// What a fresh channel client (the ws_probe program at `probe`, debug log on) reports of its
// first opening of `wsUrl`: "WS Connected" or "WS Dial error: <reason>", or "(nothing) " and all
// it wrote when it said neither within 20 s. `all` gets everything it wrote on standard error,
// `peakKiB` its peak memory. The calling thread's event loop runs meanwhile (a test's servers
// answer from it).
QString channelOutcome(const QString& probe, const QString& wsUrl, QByteArray& all,
                       qint64* peakKiB = nullptr);

// Built with AddressSanitizer: freed memory waits in its quarantine (256 MiB), so resident and
// peak memory grow with every allocation and say nothing of what the program holds; memory
// bounds are checked outside the sanitizers, and LeakSanitizer looks for leaks at exit instead.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool underAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool underAddressSanitizer = true;
#else
inline constexpr bool underAddressSanitizer = false;
#endif
#else
inline constexpr bool underAddressSanitizer = false;
#endif

// The time-and-memory verdict of one bounded operation of this process. Made just before it
// starts (resident memory noted, the peak lowered to it, the clock started) and asked after it.
// Each answer is empty when the operation kept within the bound, else what it took.
class Bounds {
public:
    Bounds();
    // How long it took, when `ms` or more.
    QByteArray slowerThan(qint64 ms) const;
    // How far the peak memory grew, when by `kib` or more; nothing under AddressSanitizer.
    QByteArray grewBeyond(qint64 kib) const;

private:
    qint64 residentKiB_;
    qint64 startedMs_;
};

// The same for another process's peak memory `peakKiB`: also when it could not be read.
QByteArray peakBeyond(qint64 peakKiB, qint64 kib);

// Fails the test with the verdict when a Bounds answer is not empty.
#define VERIFY_WITHIN(verdict)                                      \
    do {                                                            \
        const QByteArray verdictText_ = (verdict);                  \
        QVERIFY2(verdictText_.isEmpty(), verdictText_.constData()); \
    } while (false)

}  // namespace velmorand::testsupport

#include "devserver/server.h"

namespace velmorand::testsupport {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
QString sha256Hex(const QByteArray& bytes);

// A binary answer (a package, an error page) with its length announced.
devserver::Reply bytesReply(int status, const QByteArray& body);

// POSTs to one of the server's routes (the /dev switches) with the client's HTTP; returns the
// status, or -1 when no answer came.
int devPost(const devserver::Server& server, const QString& path);

}  // namespace velmorand::testsupport
