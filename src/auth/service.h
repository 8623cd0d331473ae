#pragma once

#include "auth/session.h"
#include "core/error.h"
#include "net/net.h"

#include <QByteArray>
#include <QEventLoop>
#include <QJsonValue>
#include <QMap>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace velmorand::auth {

// Bound of every account request, from connecting until the reply has been read.
inline constexpr std::chrono::milliseconds LoginTimeout = std::chrono::seconds(10);

// How an account request waits. The UI thread passes core::uiWaitFlags so that the window
// keeps painting but takes no input; tests shorten the time limit.
struct RequestOptions {
    std::chrono::milliseconds timeout = LoginTimeout;
    QEventLoop::ProcessEventsFlags waitFlags = QEventLoop::AllEvents;
};

// A request body: keys as UTF-8 bytes, so the map's order is ascending byte order.
using Payload = QMap<QByteArray, QJsonValue>;

// Compact JSON object of `payload`, keys in ascending byte order.
QByteArray encodePayload(const Payload& payload);

// POSTs `payload` as JSON to baseURL + path (plain concatenation) and returns the reply
// whatever its status; fails when no reply arrives or its body passes the HTTP layer's bound.
// `readsBody` names the statuses whose body is wanted (unset: all); the others come back at
// their status line with an empty body. Writes the body, status and error debug lines (the
// password masked).
core::Result<net::Response> doPost(const QString& baseURL, const QString& path,
                                   const Payload& payload, const RequestOptions& options = {},
                                   std::function<bool(int status)> readsBody = {});

// The session of a sign-in reply: its first JSON value, whatever follows ignored.
core::Result<Session> decodeSession(const net::Response& resp);

// Signs in with a login or an e-mail address. Any status but 200 fails with
// "connexion echouee: " and the reply's "error" text.
core::Result<Session> Login(const QString& baseURL, const QString& login, const QString& password,
                            const RequestOptions& options = {});

// Creates an account. 200 is success; 409 fails with "login ou email deja utilise"; any other
// status with "inscription echouee: " and the reply's "detail" text.
core::Result<void> Register(const QString& baseURL, const QString& login, const QString& email,
                            const QString& password, const QString& nom, const QString& prenom,
                            const QString& pays, const QString& langue,
                            const QString& dateNaissance, bool consentRGPD, bool consentNews,
                            bool consentParental, const RequestOptions& options = {});

// What a sign-out did. The session always ends on this computer (the file goes); what may be
// left is the server's ignorance of it and the item in the Secret Service.
struct LogoutOutcome {
    bool hadSession = false;
    bool serverTold = false;  // the server answered /api/logout for the refresh token
    bool itemLeft = false;    // the Secret Service may still hold the tokens
};

// Ends the session: its refresh token (in memory, or read from the Secret Service, through the
// prompts the service shows, for as long as the person takes) goes to "/api/logout" from a
// worker thread, then the file is removed, then the item in the Secret Service, again through
// the prompts it asks for. A session kept in the file alone never reaches the Secret Service.
// What could not be done is noted for the next start. `done` runs on the calling thread, which
// keeps running its event loop meanwhile; it is not called when the application ends first.
void LogoutAsync(const QString& baseURL, const std::optional<Session>& s,
                 std::function<void(LogoutOutcome)> done, const RequestOptions& options = {});

// LogoutAsync, waited for on the calling thread (painting, no input).
LogoutOutcome Logout(const QString& baseURL, const std::optional<Session>& s,
                     const RequestOptions& options = {});

// The one French sentence that says what a sign-out left; empty when it left nothing.
QString logoutNotice(const LogoutOutcome& outcome);

// Retries what the last sign-out could not finish, without showing any prompt: the revocation of
// the noted refresh token, or of the one the item left in the Secret Service still holds, and the
// removal of that item. Meant for after the first paint; the window keeps running meanwhile.
// `done` hears what is still left, on the calling thread, once the retry is over; it is not
// called when nothing was noted.
void RetryUnfinishedLogout(const QString& baseURL, std::function<void(LogoutOutcome)> done,
                           const RequestOptions& options = {});

}  // namespace velmorand::auth
