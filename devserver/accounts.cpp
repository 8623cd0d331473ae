/*
 * Answers registration, login and logout requests from accounts held in memory. One AccountStore
 * is created at installation and shared by the three route handlers, so an account that registers
 * can log in with the next request. Each handler parses the JSON body first; registration and
 * login then stop at the first check that fails, with one reply, and reach the store only with the
 * needed fields present. Passwords are kept as salted hashes, and refresh tokens map to the login
 * they were issued for.
 */
#include "devserver/accounts.h"

#include "devserver/server.h"

#include <QCryptographicHash>
#include <QHash>
#include <QHttpServerRequest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QRandomGenerator>

#include <array>
#include <memory>
#include <optional>

using namespace Qt::StringLiterals;

namespace velmorand::devserver {
namespace {

struct Account {
    QString login;
    QString email;
    QByteArray salt;
    QByteArray passwordHash;
    QString role;
    QString etablissement;
    QStringList modules;
};

// The length is counted in 32-bit words because fillRange() fills quint32 values: 4 words give 16
// bytes.
QByteArray randomBytes(int words) {
    QByteArray bytes(words * int(sizeof(quint32)), Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), words);
    return bytes;
}

// Eight words are 32 random bytes, which make 43 base64url characters once the one "=" of padding
// is left off.
QString randomToken() {
    return QString::fromLatin1(
        randomBytes(8).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray hashPassword(const QByteArray& salt, const QString& password) {
    return QCryptographicHash::hash(QByteArray(salt + password.toUtf8()),
                                    QCryptographicHash::Sha256);
}

class AccountStore {
public:
    AccountStore() {
        add(QString::fromUtf16(DemoLogin), QString::fromUtf16(DemoEmail),
            QString::fromUtf16(DemoPassword), u"enseignant"_s, u"Lycée Velmorand"_s,
            {u"mathematiques"_s, u"physique"_s});
    }

    // Either match is enough. Case is ignored here as in check(), so "Demo" counts as taken once
    // "demo" exists.
    bool taken(const QString& login, const QString& email) const {
        for (const Account& account : accounts_) {
            if (account.login.compare(login, Qt::CaseInsensitive) == 0 ||
                account.email.compare(email, Qt::CaseInsensitive) == 0) {
                return true;
            }
        }
        return false;
    }

    // Appends without looking for duplicates; handleRegister calls taken() first. A fresh salt per
    // account gives equal passwords different hashes.
    void add(const QString& login, const QString& email, const QString& password,
             const QString& role, const QString& etablissement, const QStringList& modules) {
        const QByteArray salt = randomBytes(4);
        accounts_.append(
            {login, email, salt, hashPassword(salt, password), role, etablissement, modules});
    }

    // The account whose login or e-mail address is `who` and whose password matches.
    const Account* check(const QString& who, const QString& password) const {
        for (const Account& account : accounts_) {
            const bool named = account.login.compare(who, Qt::CaseInsensitive) == 0 ||
                               account.email.compare(who, Qt::CaseInsensitive) == 0;
            if (named && hashPassword(account.salt, password) == account.passwordHash) {
                // Points into accounts_, so it holds only until the next add(), which may move the
                // elements.
                return &account;
            }
        }
        return nullptr;
    }

    // Each sign-in adds an entry, so one login can hold several tokens; forget() removes just the
    // one it is given.
    QString issueRefreshToken(const QString& login) {
        const QString token = randomToken();
        refreshTokens_.insert(token, login);
        return token;
    }
    void forget(const QString& refreshToken) { refreshTokens_.remove(refreshToken); }

private:
    QList<Account> accounts_;
    QHash<QString, QString> refreshTokens_;
};

void reply(QTcpSocket* socket, int status, const QJsonObject& body) {
    writeReply(socket, jsonReply(status, QJsonDocument(body).toJson(QJsonDocument::Compact)));
}

std::optional<QJsonObject> bodyObject(const QHttpServerRequest& request) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(request.body(), &error);
    // An empty body is a parse error, and a valid array such as [1] is not an object; both give
    // nullopt.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        return std::nullopt;
    }
    return doc.object();
}

// The first of `names` that is missing, not a text or empty.
QString missingText(const QJsonObject& object, std::initializer_list<QString> names) {
    for (const QString& name : names) {
        const QJsonValue value = object.value(name);
        // A missing member comes back as an undefined value, which is not a string, so one test
        // covers absent, null and number. The order of the names decides the answer: with login
        // present and both email and password absent, "email" is returned.
        if (!value.isString() || value.toString().isEmpty()) {
            return name;
        }
    }
    return {};
}

void handleRegister(AccountStore& store, const QHttpServerRequest& request, QTcpSocket* socket) {
    const auto body = bodyObject(request);
    if (!body) {
        reply(socket, 400, {{u"detail"_s, u"corps JSON invalide"_s}});
        return;
    }
    if (const QString missing = missingText(*body, {u"login"_s, u"email"_s, u"password"_s});
        !missing.isEmpty()) {
        reply(socket, 422, {{u"detail"_s, QString(u"champ manquant : "_s + missing)}});
        return;
    }
    // toBool() is false for a value that is absent or not a boolean, so the text "true" or the
    // number 1 is refused too.
    if (!body->value(u"consentement_rgpd").toBool()) {
        reply(socket, 422, {{u"detail"_s, u"consentement RGPD requis"_s}});
        return;
    }
    const QString login = body->value(u"login").toString();
    const QString email = body->value(u"email").toString();
    if (store.taken(login, email)) {
        reply(socket, 409, {{u"detail"_s, u"login ou email deja utilise"_s}});
        return;
    }
    // The role is fixed here and not read from the body.
    store.add(login, email, body->value(u"password").toString(), u"eleve"_s, QString(), {});
    reply(socket, 200, {{u"detail"_s, u"compte créé"_s}});
}

void handleLogin(AccountStore& store, const QHttpServerRequest& request, QTcpSocket* socket) {
    // The client shows "error"; "detail" keeps the answer in the register route's form.
    const auto refuse = [socket](const QString& text) {
        reply(socket, 400, {{u"error"_s, text}, {u"detail"_s, text}});
    };
    const auto body = bodyObject(request);
    if (!body) {
        refuse(u"corps JSON invalide"_s);
        return;
    }
    if (const QString missing = missingText(*body, {u"login"_s, u"password"_s});
        !missing.isEmpty()) {
        refuse(u"champ manquant : "_s + missing);
        return;
    }
    const Account* account =
        store.check(body->value(u"login").toString(), body->value(u"password").toString());
    // An unknown name and a wrong password both come back as null and get the same reply.
    if (!account) {
        reply(socket, 401, {{u"error"_s, u"identifiants invalides"_s}});
        return;
    }
    // The name typed may have been the e-mail address; the profile carries the stored login in its
    // stored case.
    const QJsonObject profile{{u"login"_s, account->login},
                              {u"role"_s, account->role},
                              {u"etablissement"_s, account->etablissement},
                              {u"modules"_s, QJsonArray::fromStringList(account->modules)}};
    reply(socket, 200,
          {{u"access_token"_s, randomToken()},
           {u"refresh_token"_s, store.issueRefreshToken(account->login)},
           {u"profile"_s, profile}});
}

void handleLogout(AccountStore& store, const QHttpServerRequest& request, QTcpSocket* socket) {
    if (const auto body = bodyObject(request)) {
        // Removing a token that is unknown or already forgotten does nothing, so a repeated logout
        // gets the same 200.
        store.forget(body->value(u"refresh_token").toString());
    }
    reply(socket, 200, {{u"detail"_s, u"session terminée"_s}});
}

}  // namespace

void installAccounts(Server& server) {
    auto store = std::make_shared<AccountStore>();
    server.route("POST", u"/api/register"_s, [store](const auto& request, QTcpSocket* socket) {
        handleRegister(*store, request, socket);
    });
    server.route("POST", u"/api/login"_s, [store](const auto& request, QTcpSocket* socket) {
        handleLogin(*store, request, socket);
    });
    server.route("POST", u"/api/logout"_s, [store](const auto& request, QTcpSocket* socket) {
        handleLogout(*store, request, socket);
    });
}

}  // namespace velmorand::devserver
