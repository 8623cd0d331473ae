#include "app/instancebus.h"

#include "core/loopthread.h"
#include "core/sessionbus.h"
#include "debug/log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>

using namespace Qt::StringLiterals;

namespace velmorand::app {
namespace {

// Long enough for a busy desktop, short enough that a silent bus never holds up an end.
constexpr std::chrono::milliseconds callTimeout{1000};
// How long the end of the program waits for the claim's thread.
constexpr std::chrono::milliseconds threadEndWait{500};

// Flags and answers of org.freedesktop.DBus.RequestName. Queued, the name comes to this client
// by itself once a client that is quitting lets it go.
constexpr uint allowQueueing = 0;
constexpr uint primaryOwner = 1;
constexpr uint inQueue = 2;
constexpr uint alreadyOwner = 4;

QDBusMessage callBus(const QString& method, const QVariantList& args) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        u"org.freedesktop.DBus"_s, u"/org/freedesktop/DBus"_s, u"org.freedesktop.DBus"_s, method);
    call.setArguments(args);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, int(callTimeout.count()));
}

ActivationRequest requestFrom(const QVariantMap& platformData) {
    return {cleanToken(platformData.value(u"activation-token"_s).toString()),
            cleanToken(platformData.value(u"desktop-startup-id"_s).toString())};
}

// The bus's handshake is a line each way; a bus that gives none in this time is not used.
constexpr int handshakeWaitMs = 2000;

// A D-Bus address's value, with its %XX escapes undone.
QByteArray unescapeValue(const QByteArray& value) {
    return QByteArray::fromPercentEncoding(value);
}

// The Unix socket that libdbus would connect to for the session bus: the first unix:path= or
// unix:abstract= address, or $XDG_RUNTIME_DIR/bus when no address is set. Other kinds are left
// to libdbus.
std::optional<std::pair<sockaddr_un, socklen_t>> sessionBusSocket() {
    QByteArray path;
    bool abstract = false;
    const QByteArray addresses = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (addresses.isEmpty()) {
        const QByteArray runtimeDir = qgetenv("XDG_RUNTIME_DIR");
        if (runtimeDir.isEmpty()) {
            return std::nullopt;
        }
        path = runtimeDir + "/bus";
    }
    for (const QByteArray& address : addresses.split(';')) {
        if (!path.isEmpty() || !address.startsWith("unix:")) {
            break;
        }
        for (const QByteArray& pair : address.mid(5).split(',')) {
            if (pair.startsWith("path=")) {
                path = unescapeValue(pair.mid(5));
            } else if (pair.startsWith("abstract=")) {
                path = unescapeValue(pair.mid(9));
                abstract = true;
            }
        }
    }
    sockaddr_un socketAddress{};
    socketAddress.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;  // an abstract name begins with a NUL
    if (path.isEmpty() || size_t(path.size()) + offset >= sizeof socketAddress.sun_path) {
        return std::nullopt;
    }
    std::memcpy(socketAddress.sun_path + offset, path.constData(), size_t(path.size()));
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + size_t(path.size()) +
                                  (abstract ? 0 : 1));
    return std::pair{socketAddress, length};
}

// False only for a bus that takes the connection and then says nothing: one that is not there
// fails at once by itself.
bool busAnswers(const sockaddr_un& address, socklen_t length) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return true;
    }
    bool answers = true;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        const QByteArray auth =
            QByteArray("\0AUTH EXTERNAL ", 15) + QByteArray::number(::getuid()).toHex() + "\r\n";
        pollfd ready{fd, POLLIN, 0};
        answers = ::send(fd, auth.constData(), size_t(auth.size()), MSG_NOSIGNAL) != auth.size() ||
                  ::poll(&ready, 1, handshakeWaitMs) != 0;
    } else {
        answers = errno != EAGAIN;  // a backlog that stays full takes no one
    }
    ::close(fd);
    return answers;
}

}  // namespace

void avoidSilentSessionBus() {
    if (!core::sessionBusConfigured()) {
        qputenv("DBUS_SESSION_BUS_ADDRESS", core::noBus);
        return;
    }
    const auto address = sessionBusSocket();
    if (!address || busAnswers(address->first, address->second)) {
        return;
    }
    debug::Log("instance: the session bus does not answer; this client does without it");
    qputenv("DBUS_SESSION_BUS_ADDRESS", core::noBus);
}

void ApplicationObject::Activate(const QVariantMap& platform_data) {
    if (*quitting_) {
        sendErrorReply(QLatin1StringView(quittingErrorName), u"the client is restarting"_s);
        return;
    }
    debug::Log("instance: activation requested on the bus");
    if (handler_) {
        handler_(requestFrom(platform_data));
    }
}

void ApplicationObject::Open(const QStringList&, const QVariantMap& platform_data) {
    Activate(platform_data);
}

void ApplicationObject::ActivateAction(const QString&, const QVariantList&,
                                       const QVariantMap& platform_data) {
    Activate(platform_data);
}

BusClaim::BusClaim(const QString& desktopId, ActivationHandler handler)
    : names_(std::make_shared<Names>(desktopId, u'/' + QString(desktopId).replace(u'.', u'/'))),
      handler_(std::move(handler)),
      quitting_(std::make_shared<std::atomic<bool>>(false)) {}

BusClaim::~BusClaim() {
    names_->givenUp = true;
    // A thread still waiting on a silent bus is left to end by itself, or with the process.
    if (thread_ && !thread_->end(threadEndWait)) {
        thread_->leave();
    }
}

void BusClaim::start() {
    // Only Qt D-Bus runs there, which the end of the process does not tear down.
    thread_ = std::make_unique<core::LoopThread>("instance-bus", core::WorkerEnd::Abandoned);
    auto* object = new ApplicationObject(handler_, quitting_);
    thread_->adopt(object);
    thread_->post([object, names = names_] { requestName(object, *names); });
}

void BusClaim::requestName(QObject* object, Names& names) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        debug::Log("instance: no session bus: %s", bus.lastError().message());
        return;
    }
    // Exported before the name is asked for, so that whoever finds the name finds the object.
    bus.registerObject(names.path, object, QDBusConnection::ExportScriptableSlots);
    const QDBusMessage reply = callBus(u"RequestName"_s, {names.name, allowQueueing});
    if (reply.type() != QDBusMessage::ReplyMessage) {
        debug::Log("instance: the bus refused the name: %s", reply.errorMessage());
        return;
    }
    const uint answer = reply.arguments().value(0).toUInt();
    if (answer == primaryOwner || answer == alreadyOwner) {
        debug::Log("instance: this client owns the bus name %s", names.name);
    } else if (answer == inQueue) {
        debug::Log("instance: queued for the bus name %s behind a client that is ending",
                   names.name);
    }
    names.requested = true;
    if (names.givenUp) {
        giveBack(names);
    }
}

void BusClaim::giveBack(Names& names) {
    // Only over a connection that is up: a silent bus is not waited for on the way out.
    if (names.requested.exchange(false)) {
        const QDBusMessage reply = callBus(u"ReleaseName"_s, {names.name});
        debug::Log("instance: bus name released: %s",
                   reply.type() == QDBusMessage::ReplyMessage ? "yes" : "no");
    }
}

void BusClaim::release() {
    *quitting_ = true;
    names_->givenUp = true;
    giveBack(*names_);
}

}  // namespace velmorand::app
