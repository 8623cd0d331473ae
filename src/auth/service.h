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

// Asks the service to end the session (when it has a refresh token), then removes the stored
// session whatever came of the request. Reports nothing.
void Logout(const QString& baseURL, const std::optional<Session>& s,
            const RequestOptions& options = {});

}  // namespace velmorand::auth
