/*
 * Converts a Profile to and from JSON. On the way in, the optionalProfile overloads settle a
 * missing, null or mistyped member before profileFromJson reads the object, and its errors pass
 * through them unchanged. On the way out, profileToJson writes all four members even when they are
 * empty.
 */
#include "models/profile.h"

#include "core/json.h"

#include <QJsonArray>

using namespace Qt::StringLiterals;

namespace velmorand::models {

namespace json = core::json;

core::Result<Profile> profileFromJson(const QJsonObject& object) {
    static constexpr QStringView names[] = {u"login", u"role", u"etablissement", u"modules"};
    std::optional<QJsonValue> found[std::size(names)];
    json::members(object, names, found);
    Profile profile;
    // Runs parallel to the first three names, as one index serves both: i = 1 reads "role" into
    // Role. A text added here must go before "modules" in names, and the fixed index 3 below must
    // move with it.
    QString* const texts[] = {&profile.Login, &profile.Role, &profile.Etablissement};
    for (size_t i = 0; i < std::size(texts); ++i) {
        if (auto ok = json::readText(found[i], names[i], *texts[i]); !ok) {
            return core::fail(ok.error());
        }
    }
    if (auto ok = json::readTextList(found[3], names[3], profile.Modules); !ok) {
        return core::fail(ok.error());
    }
    return profile;
}

core::Result<std::optional<Profile>> optionalProfile(const QJsonObject& parent, QStringView name) {
    return optionalProfile(json::member(parent, name), name);
}

core::Result<std::optional<Profile>> optionalProfile(const std::optional<QJsonValue>& value,
                                                     QStringView name) {
    if (!value || value->isNull()) {
        return std::optional<Profile>{};
    }
    if (!value->isObject()) {
        return core::fail(json::wrongType(name, u"un objet"));
    }
    auto profile = profileFromJson(value->toObject());
    if (!profile) {
        return core::fail(profile.error());
    }
    return std::optional<Profile>(std::move(*profile));
}

QByteArray profileToJson(const Profile& profile) {
    json::ObjectWriter writer;
    writer.add(u"login", profile.Login)
        .add(u"role", profile.Role)
        .add(u"etablissement", profile.Etablissement);
    // An empty list is written as [], so it stays distinct from none.
    if (profile.Modules) {
        writer.add(u"modules", QJsonArray::fromStringList(*profile.Modules));
    } else {
        writer.addRaw(u"modules", "null");
    }
    return writer.finish();
}

}  // namespace velmorand::models
