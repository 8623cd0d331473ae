/*
 * Parses the body, settles null and non-object values first, then fills a Meta through a table
 * pairing each JSON name with its destination; the first error ends the decoding, so a caller gets
 * no half-filled Meta.
 */
#include "update/meta.h"

#include "core/json.h"

#include <QJsonObject>

using namespace Qt::StringLiterals;

namespace velmorand::update {

core::Result<Meta> decodeMeta(QByteArrayView body) {
    const auto value = core::json::parseFirst(body);
    if (!value) {
        return core::fail(value.error());
    }
    Meta meta;
    // Must come before the object test, which would refuse null as an error.
    if (value->isNull()) {
        return meta;
    }
    if (!value->isObject()) {
        return core::fail(core::ErrorKind::Invalid,
                          u"métadonnées de mise à jour : un objet JSON est attendu"_s);
    }
    const QJsonObject object = value->toObject();
    // The pointers aim into the local `meta`, so each read below fills it directly; a new member
    // of Meta stays empty until it has a row here.
    const std::pair<QStringView, QString*> fields[] = {
        {u"version", &meta.Version},         {u"filename", &meta.Filename},
        {u"sha256", &meta.Sha256},           {u"url", &meta.Url},
        {u"description", &meta.Description}, {u"changelog", &meta.Changelog},
        {u"pubkey", &meta.Pubkey},           {u"signature_url", &meta.SignatureURL},
    };
    for (const auto& [name, field] : fields) {
        if (auto ok = core::json::readText(object, name, *field); !ok) {
            return core::fail(ok.error());
        }
    }
    return meta;
}

}  // namespace velmorand::update
