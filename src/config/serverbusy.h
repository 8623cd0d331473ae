#pragma once

#include <QByteArrayView>
#include <QDateTime>
#include <QString>

#include <chrono>
#include <optional>

namespace velmorand::config {

// 429 and 503: the server is alive and asks to be left alone for a while. Such an answer is
// named as such, never read as a refusal of what was sent nor as a corrupt file.
bool isServerBusy(int status);

// The wait a Retry-After header asks for, as seconds ("120") or an HTTP date, counted from
// `now`; a date already past gives 0. Nothing when the header is missing or unreadable.
std::optional<std::chrono::seconds> retryAfterDelay(QByteArrayView header, const QDateTime& now);

// "le serveur est surchargé (HTTP 503), réessayez dans 2 min" (429: "le serveur reçoit trop de
// demandes"); without a readable wait, "réessayez plus tard".
QString serverBusyText(int status, QByteArrayView retryAfter,
                       const QDateTime& now = QDateTime::currentDateTimeUtc());

}  // namespace velmorand::config
