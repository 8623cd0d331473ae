#include "models/profile.h"

#include "core/json.h"

#include <QJsonArray>

using namespace Qt::StringLiterals;

namespace velmorand::models {

namespace json = core::json;

core::Result<Profile> profileFromJson(const QJsonObject& object) {
    Profile profile;
    if (auto ok = json::readText(object, u"login", profile.Login); !ok) {
        return core::fail(ok.error());
    }
    if (auto ok = json::readText(object, u"role", profile.Role); !ok) {
        return core::fail(ok.error());
    }
    if (auto ok = json::readText(object, u"etablissement", profile.Etablissement); !ok) {
        return core::fail(ok.error());
    }
    if (auto ok = json::readTextList(object, u"modules", profile.Modules); !ok) {
        return core::fail(ok.error());
    }
    return profile;
}

core::Result<std::optional<Profile>> optionalProfile(const QJsonObject& parent, QStringView name) {
    const auto value = json::member(parent, name);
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
    if (profile.Modules) {
        writer.add(u"modules", QJsonArray::fromStringList(*profile.Modules));
    } else {
        writer.addRaw(u"modules", "null");
    }
    return writer.finish();
}

}  // namespace velmorand::models
