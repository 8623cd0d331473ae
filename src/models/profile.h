#pragma once

#include "core/error.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

#include <optional>

namespace velmorand::models {

// The user's profile as the service sends it (sign-in reply, session file, live channel).
struct Profile {
    QString Login;
    QString Role;
    QString Etablissement;
    // None when "modules" was missing or null, so that it is written back as null.
    std::optional<QStringList> Modules;

    bool operator==(const Profile&) const = default;
};

// Reads a profile from a JSON object: names matched exactly, then without regard to letter
// case; other members ignored; a missing or null member leaves its field empty; a value of
// another JSON type fails the whole read.
core::Result<Profile> profileFromJson(const QJsonObject& object);

// Reads an optional profile member: a missing member or null gives none; anything but an
// object fails.
core::Result<std::optional<Profile>> optionalProfile(const QJsonObject& parent, QStringView name);
// The same for a member already looked up (json::members); `name` is for the error.
core::Result<std::optional<Profile>> optionalProfile(const std::optional<QJsonValue>& value,
                                                     QStringView name);

// Compact JSON object: "login", "role", "etablissement", "modules", in that order.
QByteArray profileToJson(const Profile& profile);

}  // namespace velmorand::models
