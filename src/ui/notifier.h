#pragma once

#include <QDBusConnection>
#include <QString>

namespace velmorand::ui {

// Sends a desktop notification to org.freedesktop.Notifications, as "velmorand-client", and
// returns without waiting for the answer. A desktop without a notification service loses it.
void sendNotification(const QString& title, const QString& body,
                      const QDBusConnection& bus = QDBusConnection::sessionBus());

}  // namespace velmorand::ui
