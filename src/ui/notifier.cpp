/*
 * Sends a desktop notification through two chained D-Bus calls: the first asks what the service
 * can display, and the handler of its reply escapes the body to suit and sends the notification
 * itself. The caller gets control back before either is answered, so the second call goes out only
 * if the event loop keeps running.
 */
#include "ui/notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

using namespace Qt::StringLiterals;

namespace velmorand::ui {
namespace {

QDBusMessage notificationsCall(const QString& method) {
    return QDBusMessage::createMethodCall(u"org.freedesktop.Notifications"_s,
                                          u"/org/freedesktop/Notifications"_s,
                                          u"org.freedesktop.Notifications"_s, method);
}

}  // namespace

QString notificationBody(const QString& body, const QStringList& capabilities) {
    return capabilities.contains(u"body-markup"_s) ? body.toHtmlEscaped() : body;
}

void sendNotification(const QString& title, const QString& body, const QDBusConnection& bus) {
    // The handler captures this copy, since the caller's reference may be gone when the reply
    // arrives.
    QDBusConnection connection(bus);
    // Asked at each notification, not at start-up: the desktop's service may change meanwhile.
    // Asynchronous: the UI thread never waits on the desktop.
    auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(
        notificationsCall(u"GetCapabilities"_s), notifierCapabilitiesTimeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, connection, title, body]() mutable {
                         // The watcher has no parent, so the handler frees it; deletion is
                         // deferred, so it can still be read below.
                         watcher->deleteLater();
                         const QDBusPendingReply<QStringList> capabilities = *watcher;
                         // An error or timeout counts as no capabilities, and the notification
                         // still goes out. The argument types must match the signature, hence the
                         // unsigned 0, which replaces no earlier notification; -1 leaves the
                         // duration to the service.
                         QDBusMessage call = notificationsCall(u"Notify"_s);
                         // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints,
                         //        expire_timeout)
                         call << u"velmorand-client"_s << 0u << u"velmorand-client"_s << title
                              << notificationBody(body, capabilities.isError()
                                                            ? QStringList()
                                                            : capabilities.value())
                              << QStringList() << QVariantMap() << -1;
                         connection.asyncCall(call);
                     });
}

}  // namespace velmorand::ui
