#pragma once

#include <QDBusConnection>
#include <QString>
#include <QStringList>

namespace velmorand::ui {

// Sends a desktop notification to org.freedesktop.Notifications, as "velmorand-client", and
// returns without waiting for the answer. A desktop without a notification service loses it.
// The body may hold outside text: it is first asked for the service's capabilities (at most
// notifierCapabilitiesTimeoutMs), and shown through notificationBody.
void sendNotification(const QString& title, const QString& body,
                      const QDBusConnection& bus = QDBusConnection::sessionBus());

// The body as sent to a service with these capabilities: a service that reads markup in bodies
// ("body-markup") gets &, < and > escaped, so that the text shows as the characters it holds;
// any other gets the text as it is.
QString notificationBody(const QString& body, const QStringList& capabilities);

inline constexpr int notifierCapabilitiesTimeoutMs = 1000;

}  // namespace velmorand::ui
