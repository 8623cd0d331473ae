#pragma once

#include "core/error.h"
#include "models/profile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace velmorand::models {

// A message received on the live channel.
struct WSIn {
    QString Type;
    QString Status;
    QString Title;
    QString Message;
    QString ClientVer;
    // None when "profile" was missing or null.
    std::optional<models::Profile> Profile;
    QString Token;
    QString RefreshTok;
    QString Reason;

    bool operator==(const WSIn&) const = default;
};

// Reads one received message: a JSON object, or the literal null for an empty record. Names
// are matched exactly, then without regard to letter case; unknown members are ignored; a
// missing or null member leaves its field empty. Anything else (not JSON, a member of another
// type, data after the value) fails.
core::Result<WSIn> decodeWSIn(QByteArrayView text);

// A message sent on the live channel.
struct WSOut {
    QString Type;
    QString Login;
    QString Password;
    QString Token;
    QString RefreshToken;
    // Written whenever set, null included.
    std::optional<QJsonValue> T;

    bool operator==(const WSOut&) const = default;
};

// Compact JSON object: "type" always, then "login", "password", "token", "refresh_token" when
// not empty and "t" when set, in that order.
QByteArray encodeWSOut(const WSOut& message);

}  // namespace velmorand::models
