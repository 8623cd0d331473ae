/*
 * Converts live-channel text to a WSIn and a WSOut to compact JSON. Decoding parses the text once,
 * looks up all member names in one pass and copies the values into the record. The first failure
 * is passed back as the error, so a caller never receives a half-filled record.
 */
#include "models/wsmessages.h"

#include "core/json.h"

using namespace Qt::StringLiterals;

namespace velmorand::models {

namespace json = core::json;

namespace {

core::Result<void> readFields(const QJsonObject& object, WSIn& in) {
    // Read for every message of the channel: all names are looked up at once.
    static constexpr QStringView names[] = {
        u"type",  u"status",        u"title",  u"message", u"client_version",
        u"token", u"refresh_token", u"reason", u"profile",
    };
    // texts[i] receives the member called names[i], so both lists must keep the same order. The
    // last name, "profile" at index 8, has no slot here: std::size(texts) is 8 and picks it out
    // below.
    QString* const texts[] = {
        &in.Type,      &in.Status, &in.Title,      &in.Message,
        &in.ClientVer, &in.Token,  &in.RefreshTok, &in.Reason,
    };
    std::optional<QJsonValue> found[std::size(names)];
    json::members(object, names, found);
    for (size_t i = 0; i < std::size(texts); ++i) {
        if (auto ok = json::readText(found[i], names[i], *texts[i]); !ok) {
            return core::fail(ok.error());
        }
    }
    auto profile = optionalProfile(found[std::size(texts)], names[std::size(texts)]);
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
    // Has to come before the object test, which would reject null as not an object.
    if (value->isNull()) {
        return in;
    }
    if (!value->isObject()) {
        return core::fail(core::ErrorKind::Invalid, u"JSON : le message n'est pas un objet"_s);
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
    // An empty field is left out rather than written as "", so the receiver cannot tell empty from
    // unset.
    for (const auto& [name, field] : optional) {
        if (!field->isEmpty()) {
            writer.add(name, *field);
        }
    }
    // An undefined value counts as unset, while a JSON null passes this test and is written.
    if (message.T && !message.T->isUndefined()) {
        writer.add(u"t", *message.T);
    }
    return writer.finish();
}

}  // namespace velmorand::models
