#include "app/instancebus.h"

#include "debug/log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>

#include <algorithm>
#include <thread>

using namespace Qt::StringLiterals;

namespace velmorand::app {
namespace {

// Long enough for a busy desktop, short enough that a silent peer never holds up a start.
constexpr std::chrono::milliseconds callTimeout{1000};

// Flags and answers of org.freedesktop.DBus.RequestName.
constexpr uint doNotQueue = 4;
constexpr uint primaryOwner = 1;
constexpr uint alreadyOwner = 4;

int timeoutUntil(Deadline deadline) {
    using namespace std::chrono;
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    return int(std::clamp(left, milliseconds(1), callTimeout).count());
}

QDBusMessage callBus(const QString& method, const QVariantList& args, Deadline deadline) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        u"org.freedesktop.DBus"_s, u"/org/freedesktop/DBus"_s, u"org.freedesktop.DBus"_s, method);
    call.setArguments(args);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, timeoutUntil(deadline));
}

// The freedesktop platform data: the keys a desktop's own launchers send.
QVariantMap platformData(const ActivationRequest& request) {
    QVariantMap data;
    if (!request.activationToken.isEmpty()) {
        data.insert(u"activation-token"_s, request.activationToken);
    }
    if (!request.startupId.isEmpty()) {
        data.insert(u"desktop-startup-id"_s, request.startupId);
    }
    return data;
}

ActivationRequest requestFrom(const QVariantMap& platformData) {
    return {cleanToken(platformData.value(u"activation-token"_s).toString()),
            cleanToken(platformData.value(u"desktop-startup-id"_s).toString())};
}

// The holder is going away or not there yet: the name is worth waiting for.
bool holderInTransit(const QString& errorName) {
    return errorName == QLatin1StringView(quittingErrorName) ||
           errorName == u"org.freedesktop.DBus.Error.ServiceUnknown"_s ||
           errorName == u"org.freedesktop.DBus.Error.NameHasNoOwner"_s ||
           errorName == u"org.freedesktop.DBus.Error.UnknownObject"_s;
}

}  // namespace

void ApplicationObject::Activate(const QVariantMap& platform_data) {
    if (quitting_) {
        sendErrorReply(QLatin1StringView(quittingErrorName), u"the client is restarting"_s);
        return;
    }
    debug::Log("instance: activation requested by a later start");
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

BusClaim::BusClaim(const QString& desktopId)
    : name_(desktopId), path_(u'/' + QString(desktopId).replace(u'.', u'/')) {}

bool BusClaim::sessionBusConfigured() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        return true;
    }
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtimeDir.isEmpty() && QFileInfo(runtimeDir + u"/bus"_s).exists();
}

ClaimResult BusClaim::claim(const ActivationRequest& request, Deadline deadline) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        debug::Log("instance: no session bus: %s", bus.lastError().message());
        return ClaimResult::Unavailable;
    }
    // Exported before the name is owned, so that a later start never finds the name without it.
    bus.registerObject(path_, &object_, QDBusConnection::ExportScriptableSlots);
    while (std::chrono::steady_clock::now() < deadline) {
        const QDBusMessage owner = callBus(u"RequestName"_s, {name_, doNotQueue}, deadline);
        if (owner.type() != QDBusMessage::ReplyMessage) {
            debug::Log("instance: the bus refused the name: %s", owner.errorMessage());
            return ClaimResult::Unanswered;
        }
        const uint answer = owner.arguments().value(0).toUInt();
        if (answer == primaryOwner || answer == alreadyOwner) {
            owned_ = true;
            debug::Log("instance: this client owns the bus name %s", name_);
            return ClaimResult::Owned;
        }
        QDBusMessage activate = QDBusMessage::createMethodCall(
            name_, path_, u"org.freedesktop.Application"_s, u"Activate"_s);
        activate << platformData(request);
        const QDBusMessage reply = bus.call(activate, QDBus::Block, timeoutUntil(deadline));
        if (reply.type() == QDBusMessage::ReplyMessage) {
            return ClaimResult::Handed;
        }
        if (!holderInTransit(reply.errorName())) {
            debug::Log("instance: the running client did not answer: %s", reply.errorName());
            return ClaimResult::Unanswered;
        }
        std::this_thread::sleep_for(claimRetryPause);
    }
    debug::Log("instance: the running client did not hand over in time");
    return ClaimResult::Unanswered;
}

void BusClaim::release() {
    object_.refuseCalls();
    if (owned_.exchange(false)) {
        const auto deadline = std::chrono::steady_clock::now() + callTimeout;
        const QDBusMessage reply = callBus(u"ReleaseName"_s, {name_}, deadline);
        debug::Log("instance: bus name released: %s",
                   reply.type() == QDBusMessage::ReplyMessage ? "yes" : "no");
    }
}

}  // namespace velmorand::app
