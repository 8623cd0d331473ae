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

// The largest session file that is read; a larger one holds no session.
constexpr qsizetype maxSessionFileSize = 1 << 20;

// Writes the session through a temporary file in the same directory and a rename, so that a
// write cut short leaves the previous file whole. A new file gets 0600 (as reduced by the umask);
// a regular file of the user keeps its bits when they let the user read and write it, otherwise
// the new file gets 0600, so that the next start can always read it. Missing directories get
// 0755 (as reduced by the umask); a data directory that is a link or another user's is refused.
// Errors name the path and the system's reason. No session: nothing happens.
core::Result<void> Save(const std::optional<Session>& session);

// The stored session when the file is a regular file of the user of at most maxSessionFileSize
// bytes, in a data directory of the user, and holds exactly one JSON value that reads as a
// restorable session; none on any failure. Opened without waiting and without following a link,
// so a FIFO, a device or a huge file there delays nothing. Says which on the debug log.
std::optional<Session> Load();

// Load's reading of the file's content: the session, when the content is exactly one JSON
// value that reads as a restorable session.
std::optional<Session> sessionFromFileContent(QByteArrayView content);

// Removes the stored session, with any temporary copy that a save cut short left beside it;
// failures, a missing file included, are ignored.
void Clear();

}  // namespace velmorand::auth
