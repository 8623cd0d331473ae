#pragma once

#include "core/error.h"
#include "models/profile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace velmorand::auth {

// The signed-in state: what the sign-in reply carries and what "session.json" keeps.
struct Session {
    QString AccessToken;
    QString RefreshToken;
    std::optional<models::Profile> Profile;

    bool operator==(const Session&) const = default;
};

// Compact JSON object: "access_token", "refresh_token", "profile" (null when none).
QByteArray sessionToJson(const Session& session);

// Reads a session from one JSON value: keys matched exactly, then without regard to letter
// case; other keys ignored; missing or null members leave their field empty (null as a whole
// gives an empty session); a value of another JSON type fails the whole read.
core::Result<Session> sessionFromJson(const QJsonValue& value);

// Only a session with a refresh token is worth restoring at the next start.
inline bool restorable(const Session& session) {
    return !session.RefreshToken.isEmpty();
}

// $HOME/.local/share/velmorand-client/session.json, cleaned lexically; when HOME is empty the
// user database's home stands in. Fails when neither gives a home: the file then has no place,
// rather than landing in the working directory or a shared one.
core::Result<QString> sessionFile();

// Writes the session through a temporary file in the same directory and a rename, so that a
// write cut short leaves the previous file whole. A new file gets 0600, an existing one keeps
// its mode; missing directories get 0755 (both as reduced by the umask). No session: nothing
// happens.
core::Result<void> Save(const std::optional<Session>& session);

// The stored session when the file holds exactly one JSON value that reads as a restorable
// session; none on any failure.
std::optional<Session> Load();

// Load's reading of the file's content: the session, when the content is exactly one JSON
// value that reads as a restorable session.
std::optional<Session> sessionFromFileContent(QByteArrayView content);

// Removes the stored session, with any temporary copy that a save cut short left beside it;
// failures, a missing file included, are ignored.
void Clear();

}  // namespace velmorand::auth
