#pragma once

#include "app/instanceclaim.h"

#include <QDBusContext>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <atomic>

namespace velmorand::app {

// org.freedesktop.Application on the client's object path. Every method brings the window
// forward: the client opens no files and has no actions, so Open and ActivateAction are plain
// activations. Lives on the UI thread, where the bus delivers its calls.
class ApplicationObject final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    using QObject::QObject;

    void setHandler(ActivationHandler handler) { handler_ = std::move(handler); }
    // From now on calls are refused with quittingErrorName. Any thread.
    void refuseCalls() { quitting_ = true; }

public Q_SLOTS:
    Q_SCRIPTABLE void Activate(const QVariantMap& platform_data);
    Q_SCRIPTABLE void Open(const QStringList& uris, const QVariantMap& platform_data);
    Q_SCRIPTABLE void ActivateAction(const QString& action_name, const QVariantList& parameter,
                                     const QVariantMap& platform_data);

private:
    ActivationHandler handler_;
    std::atomic<bool> quitting_ = false;
};

// The claim on the session bus: the well-known name `desktopId`, requested without queueing.
// Every bus call has a short timeout, so a silent bus or holder costs a bounded wait.
class BusClaim {
public:
    explicit BusClaim(const QString& desktopId);

    // True when the environment names a session bus: DBUS_SESSION_BUS_ADDRESS, or the user
    // bus socket in $XDG_RUNTIME_DIR. Nothing else is tried (no autolaunch of a bus).
    static bool sessionBusConfigured();

    // Connects, exports the object and requests the name; when another client holds it, asks
    // that one to activate. A holder handing over is waited for until `deadline`. Any thread.
    ClaimResult claim(const ActivationRequest& request, Deadline deadline);
    void serve(ActivationHandler handler) { object_.setHandler(std::move(handler)); }
    // Refuses further activations, then releases the name. Any thread.
    void release();

private:
    const QString name_;
    const QString path_;
    ApplicationObject object_;
    std::atomic<bool> owned_ = false;
};

}  // namespace velmorand::app
