#pragma once

#include "auth/keyring.h"
#include "core/error.h"
#include "models/profile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonValue>
#include <QString>

#include <functional>
#include <optional>

namespace velmorand::auth {

// The signed-in state: what the sign-in reply carries and what "session.json" keeps.
struct Session {
    QString AccessToken;
    QString RefreshToken;
    std::optional<models::Profile> Profile;
    // Set on a session restored from a file whose tokens are in the Secret Service: its token
    // fields are then empty until something that needs one reads it from there (sign-out).
    bool TokensInKeyring = false;

    bool operator==(const Session&) const = default;
};

// Compact JSON object: "access_token", "refresh_token", "profile" (null when none).
QByteArray sessionToJson(const Session& session);

// Reads a session from one JSON value: keys matched exactly, then without regard to letter
// case; other keys ignored; missing or null members leave their field empty (null as a whole
// gives an empty session); a value of another JSON type fails the whole read.
core::Result<Session> sessionFromJson(const QJsonValue& value);

// Only a session with a refresh token, here or in the Secret Service, is worth restoring.
inline bool restorable(const Session& session) {
    return !session.RefreshToken.isEmpty() || session.TokensInKeyring;
}

// $HOME/.local/share/velmorand-client/session.json, cleaned lexically; when HOME is empty the
// user database's home stands in. Fails when neither gives a home: the file then has no place,
// rather than landing in the working directory or a shared one.
core::Result<QString> sessionFile();

// The largest session file that is read; a larger one holds no session.
constexpr qsizetype maxSessionFileSize = 1 << 20;

// Stores the session. The tokens go to the Secret Service when one answers within its bound
// (asking to unlock it if it is locked), and the file then keeps the profile and
// "token_store": "secret-service" and no token; otherwise the file keeps the whole record. The
// debug log says which. The file is written through a temporary file in the same directory and
// a rename, so that a write cut short leaves the previous file whole. A file that holds a token
// is always 0600; one without keeps the bits of the file it replaces when that was a regular
// file of the user that the user can read and write, 0600 otherwise. Missing directories get
// 0755 (as reduced by the umask); a data directory that is a link or another user's is refused.
// Errors name the path and the system's reason. No session: nothing happens.
core::Result<void> Save(const std::optional<Session>& session);

// For a session restored from a file that holds its tokens: moves them into the Secret Service,
// without showing any prompt, and rewrites the file without them once the service has taken them,
// if the file still holds that session then. Returns at once: the window never waits for the
// service. Meant for after the first paint.
void MoveTokensToKeyring(const Session& restored);

// The tokens kept in the Secret Service for the session file, as a session without profile.
// Fails with ErrorKind::Absent when the service holds none, and otherwise as keyring:: says.
void ReadKeptTokens(keyring::Prompting prompting, std::function<void(core::Result<Session>)> done);

// Whether the tokens of `session` are kept in the Secret Service: as it was restored, or since
// (a store that answered late). A session kept in the file alone has nothing there.
bool TokensKeptInKeyring(const Session& session);

// Removes the session file's item from the Secret Service.
void RemoveKeptTokens(keyring::Prompting prompting, keyring::Reply<void> done);

// What a sign-out could not finish, for the next start to retry: the refresh token the server
// was not told of (only ever one that was kept in the file before), whether an item may be left
// in the Secret Service, and whether the session file is still that of the session being ended
// (a sign-out notes so before its first step, so that one cut short by the process ending is
// never undone by the next start restoring the session).
struct UnfinishedLogout {
    QString refreshToken;
    bool itemLeft = false;
    bool fileLeft = false;
};
// Notes it beside the session file (0600); nothing left removes the note.
void NoteUnfinishedLogout(const UnfinishedLogout& left);
std::optional<UnfinishedLogout> LeftFromLogout();

// At start, before any session is restored: removes the session file of a sign-out that began
// and never got as far as removing it. The note keeps what the retry needs.
void FinishInterruptedLogout();

// The stored session when the file is a regular file of the user of at most maxSessionFileSize
// bytes, in a data directory of the user, and holds exactly one JSON value that reads as a
// restorable session; none on any failure. Opened without waiting and without following a link,
// so a FIFO, a device or a huge file there delays nothing. Says which on the debug log.
std::optional<Session> Load();

// Load's reading of the file's content: the session, when the content is exactly one JSON
// value that reads as a restorable session. A record without a refresh token whose
// "token_store" is "secret-service" reads as a session whose tokens are kept there.
std::optional<Session> sessionFromFileContent(QByteArrayView content);

// Removes the stored session, with any temporary copy that a save cut short left beside it;
// failures, a missing file included, are ignored. The Secret Service is not asked anything here:
// its item is the sign-out's to remove (RemoveKeptTokens), with the prompts it may need.
void Clear();

}  // namespace velmorand::auth
