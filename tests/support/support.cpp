/*
 * Helpers that give tests a controlled environment and measure what a process does in it. Several
 * work by changing this process's own environment, so what they set reaches every child started
 * afterwards. A private bus puts its address there, and the keyring then looks for its service on
 * the session bus; since Qt keeps one shared session connection, the bus has to be started before
 * anything first asks for that connection. The measuring helpers read /proc, and the bound checks
 * return an empty text for a pass and the measured figure otherwise.
 */
#include "support.h"

#include <chrono>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

using namespace Qt::StringLiterals;

namespace velmorand::testsupport {

// A client run as another user could not write in a directory owned by the test's user. A failed
// chown only warns, and construction goes on.
OwnClient::OwnClient(std::optional<unsigned> user) {
    if (user) {
        const QByteArray path = QFile::encodeName(runtime_.path());
        if (::chown(path.constData(), *user, *user) != 0) {
            qWarning("OwnClient: cannot give %s to user %u", path.constData(), *user);
        }
    }
}

// Both changes are needed: with the address unset, a D-Bus library may still look for a bus socket
// in the runtime directory.
void OwnClient::applyTo(QProcessEnvironment& env) const {
    env.remove(u"DBUS_SESSION_BUS_ADDRESS"_s);
    env.insert(u"XDG_RUNTIME_DIR"_s, runtime_.path());
}

// Whether HOME was set is kept apart from its value, because qgetenv gives an empty array both for
// an unset variable and for an empty one.
TempHome::TempHome() : saved_(qgetenv("HOME")), hadHome_(qEnvironmentVariableIsSet("HOME")) {
    qputenv("HOME", QFile::encodeName(dir_.path()));
}

TempHome::~TempHome() {
    if (hadHome_) {
        qputenv("HOME", saved_);
    } else {
        qunsetenv("HOME");
    }
}

QString sourceDir() {
    return qEnvironmentVariable("VELMORAND_SOURCE_DIR", QDir::currentPath());
}

PrivateSessionBus::~PrivateSessionBus() {
    daemon_.kill();
    daemon_.waitForFinished();
}

QString PrivateSessionBus::start() {
    return startWith({u"--session"_s});
}

// The configuration file is found through sourceDir(), so this depends on VELMORAND_SOURCE_DIR or,
// when that is unset, on the current directory.
QString PrivateSessionBus::startBare() {
    return startWith({u"--config-file="_s + sourceDir() + u"/tests/support/bare-bus.conf"_s,
                      u"--address=unix:dir="_s + config_.path()});
}

// With --nofork the daemon stays this object's direct child, so the destructor's kill reaches it.
// Returns the address, or an empty string when the daemon does not start or prints no line in
// time; the environment is changed only on success.
QString PrivateSessionBus::startWith(const QStringList& args) {
    daemon_.start(u"dbus-daemon"_s, args + QStringList{u"--nofork"_s, u"--print-address"_s});
    if (!daemon_.waitForStarted()) {
        return {};
    }
    QElapsedTimer waited;
    waited.start();
    // Waits for a whole line, since a read could otherwise return part of the address.
    while (!daemon_.canReadLine() && waited.elapsed() < 5000) {
        daemon_.waitForReadyRead(100);
    }
    const QByteArray address = daemon_.readLine().trimmed();
    if (!address.isEmpty()) {
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    }
    return QString::fromUtf8(address);
}

namespace {

// The soft and hard core-size limits of a process, as "SOFT HARD".
QByteArray coreLimit(qint64 pid) {
    QFile file(u"/proc/%1/limits"_s.arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("Max core file size")) {
            // "Max core file size 0 unlimited bytes" splits so that fields 0 to 3 are the label, 4
            // the soft limit and 5 the hard one, giving "0 unlimited".
            const QList<QByteArray> fields = line.simplified().split(' ');
            return fields.size() >= 6 ? fields[4] + ' ' + fields[5] : QByteArray();
        }
    }
    return {};
}

}  // namespace

// Linux gives root the /proc files of a non-dumpable process, so their owner tells. No value means
// that the question cannot be answered: the process is gone, does not yet bear `name` (a child
// before its exec), or runs as root, whose files belong to root anyway. The kernel cuts names to
// 15 characters, so `name` must be cut likewise.
std::optional<bool> nonDumpable(qint64 pid, QByteArrayView name) {
    const QByteArray path = "/proc/" + QByteArray::number(pid) + "/status";
    QFile file(QString::fromLatin1(path));
    struct stat info {};
    if (!file.open(QIODevice::ReadOnly) || ::stat(path.constData(), &info) != 0) {
        return std::nullopt;
    }
    const QByteArray status = file.readAll();
    const bool itself = status.startsWith(QByteArray(QByteArray("Name:\t") + name.toByteArray()));
    const bool asUser = !status.contains("\nUid:\t0\t");
    if (!itself || !asUser) {
        return std::nullopt;
    }
    return info.st_uid == 0 && coreLimit(pid) == "0 0";
}

TestKeyring::~TestKeyring() {
    stop();
}

QString makePrivateDir(const QString& path) {
    QDir().mkpath(path);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

bool startGnomeKeyring(QProcess& daemon, const QString& home, const QByteArray& password,
                       const std::function<bool()>& registered) {
    const QString runtime = makePrivateDir(home + u"/.keyring-runtime"_s);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"HOME"_s, home);
    env.insert(u"XDG_RUNTIME_DIR"_s, runtime);
    daemon.setProcessEnvironment(env);
    daemon.setStandardOutputFile(QProcess::nullDevice());
    daemon.setStandardErrorFile(QProcess::nullDevice());
    // --unlock reads the password on standard input, up to its end (no newline: it would be
    // part of it).
    daemon.start(u"gnome-keyring-daemon"_s,
                 {u"--foreground"_s, u"--unlock"_s, u"--components=secrets"_s});
    if (!daemon.waitForStarted()) {
        return false;
    }
    daemon.write(password);
    daemon.closeWriteChannel();
    const auto running = [&daemon] { return daemon.state() != QProcess::NotRunning; };
    // The wait also ends when the daemon dies, hence the second look at running(): an early exit
    // counts as a failure.
    return QTest::qWaitFor([&] { return !running() || registered(); }, 5000) && running();
}

bool TestKeyring::start() {
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    return bus && startGnomeKeyring(daemon_, home_, "throw-away password", [bus] {
               return bus->isServiceRegistered(u"org.freedesktop.secrets"_s).value();
           });
}

void TestKeyring::stop() {
    thaw();
    daemon_.kill();
    daemon_.waitForFinished();
}

void TestKeyring::freeze() {
    // processId() is 0 when no process runs, and kill() with 0 would stop the test's own process
    // group.
    if (running()) {
        ::kill(pid_t(daemon_.processId()), SIGSTOP);
    }
}

void TestKeyring::thaw() {
    if (running()) {
        ::kill(pid_t(daemon_.processId()), SIGCONT);
    }
}

}  // namespace velmorand::testsupport

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>

namespace velmorand::testsupport {

// Call this before the code that opens the box: the timer keeps firing inside the box's own event
// loop, while the caller is blocked there. If no message box is active by the timeout, polling
// ends and `answer` is not called.
void answerNextMessageBox(std::function<void(QMessageBox*)> answer, int timeoutMs) {
    auto* timer = new QTimer(qApp);
    auto* clock = new QElapsedTimer;
    clock->start();
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, clock, answer, timeoutMs] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box && clock->elapsed() < timeoutMs) {
            return;
        }
        timer->stop();
        timer->deleteLater();
        delete clock;
        if (box) {
            answer(box);
        }
    });
    timer->start();
}

}  // namespace velmorand::testsupport

#include <QTcpServer>

namespace velmorand::testsupport {

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Listening on port 0 makes the system pick a free port; nothing reserves it after the close, so
// ask for the address just before using it.
QString unreachableBaseUrl() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

}  // namespace velmorand::testsupport

#include <QCryptographicHash>

namespace velmorand::testsupport {

QString sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

devserver::Reply bytesReply(int status, const QByteArray& body) {
    devserver::Reply reply;
    reply.status = status;
    reply.contentType = "application/octet-stream";
    reply.body = body;
    return reply;
}

}  // namespace velmorand::testsupport

namespace velmorand::testsupport {

// `field` includes its colon: for "VmHWM:", a line "VmHWM: 51200 kB" gives 51200. Returns -1 when
// the file cannot be read or has no such line.
qint64 memoryKiB(const char* field, qint64 pid) {
    QFile status(pid > 0 ? QStringLiteral("/proc/%1/status").arg(pid)
                         : QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
        }
    }
    return -1;
}

// `all` should come in empty, because the search covers all its text and an earlier run's line
// would match at once.
QString channelOutcome(const QString& probe, const QString& wsUrl, QByteArray& all,
                       qint64* peakKiB) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORAND_DEBUG"), QStringLiteral("1"));
    process.setProcessEnvironment(env);
    process.start(probe, {wsUrl});
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                     [&] { all += process.readAllStandardError(); });
    QString outcome;
    const auto settled = [&] {
        for (const QByteArray& line : all.split('\n')) {
            for (const char* tag : {"[DEBUG] WS Connected", "[DEBUG] WS Dial error: "}) {
                // The final newline shows that the last line has arrived whole. Skipping 8
                // characters drops "[DEBUG] ", leaving for instance "WS Connected".
                if (const qsizetype at = line.indexOf(tag); at >= 0 && all.endsWith('\n')) {
                    outcome = QString::fromUtf8(line.sliced(at + 8));
                    return true;
                }
            }
        }
        return false;
    };
    const bool seen = QTest::qWaitFor(settled, 20000);
    // Read before the kill, as the figures go with the process.
    if (peakKiB != nullptr) {
        *peakKiB = memoryKiB("VmHWM:", process.processId());
    }
    process.kill();
    process.waitForFinished();
    return seen ? outcome : QStringLiteral("(nothing) ") + QString::fromUtf8(all);
}

void resetPeakMemory() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) {
        // Writing 5 here makes Linux lower the peak resident size (VmHWM) to the current one.
        clear.write("5");
    }
}

namespace {

qint64 monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The peak belongs to the whole process, so making a second Bounds also resets it for the first.
Bounds::Bounds() : residentKiB_(memoryKiB("VmRSS:")) {
    resetPeakMemory();
    startedMs_ = monotonicMs();
}

QByteArray Bounds::slowerThan(qint64 ms) const {
    const qint64 took = monotonicMs() - startedMs_;
    return took < ms ? QByteArray() : "took " + QByteArray::number(took) + " ms";
}

QByteArray Bounds::grewBeyond(qint64 kib) const {
    // Growth is the peak since construction less the resident size at construction: from 40000 to
    // a peak of 52000 with a limit of 10000 gives "grew by 12000 KiB".
    const qint64 grown = memoryKiB("VmHWM:") - residentKiB_;
    return underAddressSanitizer || grown < kib ? QByteArray()
                                                : "grew by " + QByteArray::number(grown) + " KiB";
}

// A peak of 0 or -1, as memoryKiB() returns on failure, is reported rather than passed, except
// under AddressSanitizer, where no limit applies.
QByteArray peakBeyond(qint64 peakKiB, qint64 kib) {
    return underAddressSanitizer || (peakKiB > 0 && peakKiB < kib)
               ? QByteArray()
               : "peak " + QByteArray::number(peakKiB) + " KiB";
}

}  // namespace velmorand::testsupport

#include "net/net.h"

namespace velmorand::testsupport {

// Sends no body; -1 stands for no response, as it cannot be an HTTP status.
int devPost(const devserver::Server& server, const QString& path) {
    net::Request request;
    request.method = "POST";
    request.url = server.baseUrl() + path;
    const auto response = net::send(request);
    return response ? response->status : -1;
}

}  // namespace velmorand::testsupport
