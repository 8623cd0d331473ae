#include "auth/service.h"

#include "config/serverbusy.h"
#include "core/json.h"
#include "debug/log.h"

#include <QJsonObject>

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

void Logout(const QString& baseURL, const std::optional<Session>& s,
            const RequestOptions& options) {
    // A token kept in the Secret Service is read now, where it is used, within that store's
    // bounds; without it the session still ends here.
    const QString refreshToken = s ? refreshTokenOf(*s) : QString();
    if (!refreshToken.isEmpty()) {
        const QByteArray body = encodePayload({{"refresh_token", refreshToken}});
        debug::Log("HTTP POST %s/api/logout", baseURL);
        // The service's answer changes nothing here: the session ends locally either way, and
        // the reply is dropped at its status line.
        (void)http::send(
            postRequest(baseURL + u"/api/logout"_s, body, options, [](int) { return false; }));
    }
    Clear();
}

}  // namespace velmorand::auth
