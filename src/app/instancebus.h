#pragma once

#include "app/instanceclaim.h"

#include <QDBusContext>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <memory>

namespace velmorand::core {
class LoopThread;
}

namespace velmorand::app {

// A session bus that takes connections but never answers would hold up every use of it,
// Qt's own on the UI thread (its accessibility bridge) included, for tens of seconds. When the
// bus's socket takes a connection but gives no word on the first line of its handshake within
// two seconds, the process's DBUS_SESSION_BUS_ADDRESS is made one that fails at once. So it is
// too when no bus is configured (core::sessionBusConfigured): libdbus would otherwise autolaunch
// one, forking dbus-launch from Qt's bus thread while the UI thread waits for the window's first
// use of the bus, and leave that daemon running. Call it before the QApplication, while no other
// thread reads the environment.
void avoidSilentSessionBus();

// org.freedesktop.Application on the client's object path. Every method brings the window
// forward: the client opens no files and has no actions, so Open and ActivateAction are plain
// activations. Lives on the bus claim's own thread, where the bus delivers its calls.
class ApplicationObject final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    // While `quitting`, calls are refused with quittingErrorName.
    ApplicationObject(ActivationHandler handler, std::shared_ptr<const std::atomic<bool>> quitting)
        : handler_(std::move(handler)), quitting_(std::move(quitting)) {}

public Q_SLOTS:
    Q_SCRIPTABLE void Activate(const QVariantMap& platform_data);
    Q_SCRIPTABLE void Open(const QStringList& uris, const QVariantMap& platform_data);
    Q_SCRIPTABLE void ActivateAction(const QString& action_name, const QVariantList& parameter,
                                     const QVariantMap& platform_data);

private:
    const ActivationHandler handler_;
    const std::shared_ptr<const std::atomic<bool>> quitting_;
};

// The holder's name on the session bus, the well-known name `desktopId`, where desktops and
// launchers reach a running application. Taken only by the holder of the lock, which may have to
// queue for it behind a client that is quitting. Everything runs on a thread of its own, so
// a silent bus holds up neither the start nor the UI thread.
class BusClaim {
public:
    // `handler` gets each activation, on the claim's thread.
    BusClaim(const QString& desktopId, ActivationHandler handler);
    ~BusClaim();
    BusClaim(const BusClaim&) = delete;
    BusClaim& operator=(const BusClaim&) = delete;

    // Connects, exports the object and asks for the name, on the claim's thread; returns at once.
    // Called once.
    void start();
    // True once the bus has given the name, or queued this client for it.
    bool requested() const { return names_->requested; }
    // Refuses further activations, then gives the name up. Any thread.
    void release();

private:
    // What the claim's thread reads, shared with it: a thread held up by a silent bus is left
    // running when the claim ends.
    struct Names {
        QString name;
        QString path;
        std::atomic<bool> requested = false;
        // Released, or the claim has ended: a request answered after that gives the name back.
        std::atomic<bool> givenUp = false;
    };
    static void requestName(QObject* object, Names& names);
    static void giveBack(Names& names);

    const std::shared_ptr<Names> names_;
    const ActivationHandler handler_;
    const std::shared_ptr<std::atomic<bool>> quitting_;
    std::unique_ptr<core::LoopThread> thread_;
};

}  // namespace velmorand::app
