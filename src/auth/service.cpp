#include "auth/service.h"

#include "config/serverbusy.h"
#include "core/json.h"
#include "core/workers.h"
#include "debug/log.h"

#include <QJsonObject>

#include <memory>

using namespace Qt::StringLiterals;

namespace velmorand::auth {
namespace {

namespace http = net;
namespace json = core::json;

http::Request postRequest(const QString& url, const QByteArray& body, const RequestOptions& options,
                          std::function<bool(int status)> readsBody = {}) {
    http::Request request;
    request.readsBody = std::move(readsBody);
    request.method = "POST";
    request.url = url;
    request.body = body;
    request.contentType = "application/json";
    request.timeout = options.timeout;
    request.waitFlags = options.waitFlags;
    return request;
}

// The refusal text of an error reply; empty when the body is not an object holding a text
// under `key`.
QString refusalReason(const QByteArray& body, QStringView key) {
    const auto value = json::parseFirst(body);
    if (!value || !value->isObject()) {
        return {};
    }
    QString reason;
    if (!json::readText(value->toObject(), key, reason)) {
        return {};
    }
    return reason;
}

// Why the service turned the request down: its own words, or, for a server that asks to wait
// (whose body is rarely more than a generic page), the cause and the wait.
QString refusal(const http::Response& response, QStringView key) {
    if (config::isServerBusy(response.status)) {
        return config::serverBusyText(response.status, response.retryAfter);
    }
    return refusalReason(response.body, key);
}

// A server that asks to wait is busy; any other answer but success turns the request down.
core::ErrorKind statusKind(int status) {
    return config::isServerBusy(status) ? core::ErrorKind::Busy : core::ErrorKind::Refused;
}

}  // namespace

QByteArray encodePayload(const Payload& payload) {
    json::ObjectWriter writer;
    for (auto it = payload.constBegin(); it != payload.constEnd(); ++it) {
        writer.add(QString::fromUtf8(it.key()), it.value());
    }
    return writer.finish();
}

core::Result<http::Response> doPost(const QString& baseURL, const QString& path,
                                    const Payload& payload, const RequestOptions& options,
                                    std::function<bool(int status)> readsBody) {
    const QByteArray body = encodePayload(payload);
    const QString url = baseURL + path;
    debug::Log("HTTP POST %s body=%s", url, QString::fromUtf8(body));
    auto response = http::send(postRequest(url, body, options, std::move(readsBody)));
    if (!response) {
        debug::Log("HTTP POST %s error: %v", url, response.error());
        return core::fail(response.error());
    }
    debug::Log("HTTP POST %s -> status=%d", url, response->status);
    return response;
}

core::Result<Session> decodeSession(const http::Response& resp) {
    const auto value = json::parseFirst(resp.body);
    if (!value) {
        return core::fail(value.error());
    }
    return sessionFromJson(*value);
}

core::Result<Session> Login(const QString& baseURL, const QString& login, const QString& password,
                            const RequestOptions& options) {
    const Payload payload{{"login", login}, {"password", password}};
    const auto response = doPost(baseURL, u"/api/login"_s, payload, options);
    if (!response) {
        return core::fail(response.error());
    }
    if (response->status == 200) {
        return decodeSession(*response);
    }
    return core::fail(statusKind(response->status),
                      u"connexion echouee: "_s + refusal(*response, u"error"));
}

core::Result<void> Register(const QString& baseURL, const QString& login, const QString& email,
                            const QString& password, const QString& nom, const QString& prenom,
                            const QString& pays, const QString& langue,
                            const QString& dateNaissance, bool consentRGPD, bool consentNews,
                            bool consentParental, const RequestOptions& options) {
    const Payload payload{
        {"consentement_news", consentNews},
        {"consentement_parental", consentParental},
        {"consentement_rgpd", consentRGPD},
        {"date_naissance", dateNaissance},
        {"email", email},
        {"langue", langue},
        {"login", login},
        {"nom", nom},
        {"password", password},
        {"pays", pays},
        {"prenom", prenom},
    };
    // 200 and 409 say all: their body is not read, nor waited for.
    const auto response = doPost(baseURL, u"/api/register"_s, payload, options,
                                 [](int status) { return status != 200 && status != 409; });
    if (!response) {
        return core::fail(response.error());
    }
    if (response->status == 409) {
        return core::fail(core::ErrorKind::Refused, u"login ou email deja utilise"_s);
    }
    if (response->status == 200) {
        return {};
    }
    return core::fail(statusKind(response->status),
                      u"inscription echouee: "_s + refusal(*response, u"detail"));
}

namespace {

// Tells the server to end the session of `refreshToken`, from a worker thread, and hands whether
// it answered to `done` on the calling thread. A server that answers anything but "busy" heard it.
void revoke(const QString& baseURL, const QString& refreshToken, const RequestOptions& options,
            std::function<void(bool told)> done) {
    if (refreshToken.isEmpty()) {
        done(false);
        return;
    }
    auto* receiver = new QObject;
    auto work = [baseURL, refreshToken, options, receiver, done] {
        const QByteArray body = encodePayload({{"refresh_token", refreshToken}});
        debug::Log("HTTP POST %s/api/logout", baseURL);
        // The reply is dropped at its status line.
        const auto response = http::send(
            postRequest(baseURL + u"/api/logout"_s, body, options, [](int) { return false; }));
        const bool told = response && !config::isServerBusy(response->status);
        if (!told) {
            debug::Log("HTTP POST %s/api/logout: the server was not told", baseURL);
        }
        QMetaObject::invokeMethod(
            receiver,
            [receiver, done, told] {
                receiver->deleteLater();
                done(told);
            },
            Qt::QueuedConnection);
    };
    if (!core::startWorker({"velmorand-logout", std::move(work), {}, core::WorkerEnd::Awaited})) {
        // The process is ending: nothing more is done, and nothing is reported.
        delete receiver;
    }
}

// Sign-outs of this process not over yet. Each keeps its own note of what is left, which the
// retry of an earlier one must neither act on nor overwrite.
int signoutsUnderWay = 0;

// The sign-out's steps, in order; each one hands over to the next when its answer comes.
class Signout : public std::enable_shared_from_this<Signout> {
public:
    Signout(QString baseURL, Session session, RequestOptions options,
            std::function<void(LogoutOutcome)> done)
        : baseURL_(std::move(baseURL)),
          session_(std::move(session)),
          options_(options),
          done_(std::move(done)) {
        outcome_.hadSession = true;
        inKeyring_ = TokensKeptInKeyring(session_);
    }

    void start() {
        // Noted first: a process that ends before the sign-out does leaves the next start what
        // it needs to finish it, instead of a session file to restore.
        ++signoutsUnderWay;
        NoteUnfinishedLogout({inKeyring_ ? QString() : session_.RefreshToken, inKeyring_, true});
        if (!session_.RefreshToken.isEmpty() || !inKeyring_) {
            tellServer(session_.RefreshToken);
            return;
        }
        // The token was never read: the service is asked now, and may ask the person first.
        ReadKeptTokens(keyring::Prompting::Allowed, [self = shared_from_this()](auto tokens) {
            if (!tokens) {
                debug::Log("Session: refresh token not read from the Secret Service (%v)",
                           tokens.error());
                // A person who declined is not asked a second time to remove what stays, and a
                // service that fell silent is not waited on once more.
                self->skipRemoval_ = tokens.error().is(core::ErrorKind::Refused) ||
                                     tokens.error().is(core::ErrorKind::TimedOut);
            }
            self->tellServer(tokens ? tokens->RefreshToken : QString());
        });
    }

private:
    void tellServer(const QString& refreshToken) {
        refreshToken_ = refreshToken;
        revoke(baseURL_, refreshToken, options_, [self = shared_from_this()](bool told) {
            self->outcome_.serverTold = told;
            Clear();
            NoteUnfinishedLogout({self->fileToken(), self->inKeyring_, false});
            self->removeItem();
        });
    }

    void removeItem() {
        if (!inKeyring_) {
            finish();
            return;
        }
        if (skipRemoval_) {
            outcome_.itemLeft = true;
            finish();
            return;
        }
        RemoveKeptTokens(keyring::Prompting::Allowed, [self = shared_from_this()](auto removed) {
            if (!removed) {
                debug::Log("Session: item in the Secret Service not removed (%v)", removed.error());
            }
            self->outcome_.itemLeft = !removed.has_value();
            self->finish();
        });
    }

    // Only a token that was in the file already is noted again; one kept in the Secret Service
    // is read from its item, when that stays, at the next start.
    QString fileToken() const {
        return !inKeyring_ && !outcome_.serverTold ? refreshToken_ : QString();
    }

    void finish() {
        --signoutsUnderWay;
        NoteUnfinishedLogout({fileToken(), outcome_.itemLeft});
        if (done_) {
            std::exchange(done_, nullptr)(outcome_);
        }
    }

    QString baseURL_;
    Session session_;
    RequestOptions options_;
    std::function<void(LogoutOutcome)> done_;
    LogoutOutcome outcome_;
    QString refreshToken_;
    bool inKeyring_ = false;
    bool skipRemoval_ = false;
};

}  // namespace

void LogoutAsync(const QString& baseURL, const std::optional<Session>& s,
                 std::function<void(LogoutOutcome)> done, const RequestOptions& options) {
    if (!s) {
        Clear();
        done(LogoutOutcome{});
        return;
    }
    std::make_shared<Signout>(baseURL, *s, options, std::move(done))->start();
}

LogoutOutcome Logout(const QString& baseURL, const std::optional<Session>& s,
                     const RequestOptions& options) {
    std::optional<LogoutOutcome> outcome;
    QEventLoop loop;
    LogoutAsync(
        baseURL, s,
        [&outcome, &loop](LogoutOutcome done) {
            outcome = done;
            loop.quit();
        },
        options);
    if (!outcome) {
        loop.exec(options.waitFlags);
    }
    return outcome.value_or(LogoutOutcome{});
}

QString logoutNotice(const LogoutOutcome& outcome) {
    if (!outcome.hadSession) {
        return {};
    }
    if (!outcome.serverTold && outcome.itemLeft) {
        return u"Session fermée sur cet ordinateur, mais le serveur n'a pas été prévenu et le "
               u"trousseau de clés garde encore « Velmorand - Client : session » : supprimez-la "
               u"depuis le gestionnaire du trousseau, sinon le prochain démarrage réessaiera."_s;
    }
    if (!outcome.serverTold) {
        return u"Session fermée sur cet ordinateur, mais le serveur n'a pas été prévenu : elle y "
               u"reste valable jusqu'à son expiration."_s;
    }
    if (outcome.itemLeft) {
        return u"Session fermée, mais le trousseau de clés garde encore « Velmorand - Client : "
               u"session » : supprimez-la depuis le gestionnaire du trousseau, sinon le prochain "
               u"démarrage réessaiera."_s;
    }
    return {};
}

namespace {

// The retry's last step: the item, when it was left and no new session took its place.
void retryRemoval(UnfinishedLogout left, bool serverTold, std::function<void(LogoutOutcome)> done) {
    if (signoutsUnderWay > 0) {
        return;
    }
    if (!left.itemLeft || Load()) {
        NoteUnfinishedLogout({left.refreshToken, false});
        done({true, serverTold, false});
        return;
    }
    RemoveKeptTokens(
        keyring::Prompting::Refused, [left, serverTold, done](core::Result<void> removed) {
            if (!removed) {
                debug::Log("Session: item left by the last sign-out still not removed (%v)",
                           removed.error());
            } else {
                debug::Log("Session: item left by the last sign-out removed");
            }
            if (signoutsUnderWay > 0) {
                return;
            }
            NoteUnfinishedLogout({left.refreshToken, !removed.has_value()});
            done({true, serverTold, !removed.has_value()});
        });
}

// `token` is empty when there is none to revoke, or when the item that holds it could not be
// read (`known` false): the server is then not known to have been told.
void retryRevocation(const QString& baseURL, const RequestOptions& options, UnfinishedLogout left,
                     const QString& token, bool known, std::function<void(LogoutOutcome)> done) {
    revoke(baseURL, token, options, [left, token, known, done](bool told) mutable {
        if (told) {
            debug::Log("Session: the server was told of the last sign-out");
            left.refreshToken.clear();
        }
        retryRemoval(left, told || (token.isEmpty() && known), done);
    });
}

}  // namespace

void RetryUnfinishedLogout(const QString& baseURL, std::function<void(LogoutOutcome)> done,
                           const RequestOptions& options) {
    const auto left = signoutsUnderWay > 0 ? std::nullopt : LeftFromLogout();
    if (!left) {
        return;
    }
    if (!left->refreshToken.isEmpty() || !left->itemLeft || Load()) {
        retryRevocation(baseURL, options, *left, left->refreshToken, true, std::move(done));
        return;
    }
    ReadKeptTokens(
        keyring::Prompting::Refused, [baseURL, options, left = *left, done](auto tokens) {
            retryRevocation(baseURL, options, left, tokens ? tokens->RefreshToken : QString(),
                            tokens.has_value(), done);
        });
}

}  // namespace velmorand::auth
