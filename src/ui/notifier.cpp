#include "ui/notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>
#include <QVariantMap>

using namespace Qt::StringLiterals;

namespace velmorand::ui {

void sendNotification(const QString& title, const QString& body, const QDBusConnection& bus) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        u"org.freedesktop.Notifications"_s, u"/org/freedesktop/Notifications"_s,
        u"org.freedesktop.Notifications"_s, u"Notify"_s);
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    call << u"velmorand-client"_s << 0u << u"velmorand-client"_s << title << body << QStringList()
         << QVariantMap() << -1;
    // Asynchronous: the UI thread never waits on the desktop.
    QDBusConnection(bus).asyncCall(call);
}

}  // namespace velmorand::ui
