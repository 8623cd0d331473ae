#include "models/wsmessages.h"

#include "core/json.h"

using namespace Qt::StringLiterals;

namespace velmorand::models {

namespace json = core::json;

namespace {

core::Result<void> readFields(const QJsonObject& object, WSIn& in) {
    const std::pair<QStringView, QString*> texts[] = {
        {u"type", &in.Type},
        {u"status", &in.Status},
        {u"title", &in.Title},
        {u"message", &in.Message},
        {u"client_version", &in.ClientVer},
        {u"token", &in.Token},
        {u"refresh_token", &in.RefreshTok},
        {u"reason", &in.Reason},
    };
    for (const auto& [name, field] : texts) {
        if (auto ok = json::readText(object, name, *field); !ok) {
            return core::fail(ok.error());
        }
    }
    auto profile = optionalProfile(object, u"profile");
    if (!profile) {
        return core::fail(profile.error());
    }
    in.Profile = std::move(*profile);
    return {};
}

}  // namespace

core::Result<WSIn> decodeWSIn(QByteArrayView text) {
    const auto value = json::parseOnly(text);
    if (!value) {
        return core::fail(value.error());
    }
    WSIn in;
    if (value->isNull()) {
        return in;
    }
    if (!value->isObject()) {
        return core::fail(u"JSON : le message n'est pas un objet"_s);
    }
    if (auto ok = readFields(value->toObject(), in); !ok) {
        return core::fail(ok.error());
    }
    return in;
}

QByteArray encodeWSOut(const WSOut& message) {
    json::ObjectWriter writer;
    writer.add(u"type", message.Type);
    const std::pair<QStringView, const QString*> optional[] = {
        {u"login", &message.Login},
        {u"password", &message.Password},
        {u"token", &message.Token},
        {u"refresh_token", &message.RefreshToken},
    };
    for (const auto& [name, field] : optional) {
        if (!field->isEmpty()) {
            writer.add(name, *field);
        }
    }
    if (message.T && !message.T->isUndefined()) {
        writer.add(u"t", *message.T);
    }
    return writer.finish();
}

}  // namespace velmorand::models
