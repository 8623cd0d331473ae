// Secret masking of debug-log arguments: a JSON object or array comes out valid, with every
// secret member's value replaced and nothing else changed; any other text comes out unchanged.
//
// What is JSON: our reader (json::parseOnly) decides, as it does for the program. It keeps to the
// grammar, where Qt's reader is looser; so a text Qt refuses is surely not JSON, and the canonical
// text of whatever Qt reads is surely JSON: both are checked as well.
#include "core/json.h"
#include "debug/log.h"
#include "fuzzcheck.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <optional>

using namespace Qt::StringLiterals;
using namespace velmorand;
using fuzz::check;

namespace {

bool isSecretName(const QString& name) {
    for (const QString& secret :
         {u"password"_s, u"token"_s, u"access_token"_s, u"refresh_token"_s}) {
        if (name.compare(secret, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// The value rebuilt, with every secret member at any depth replaced by the mask when `mask` is
// set. (Rebuilding also mends the order of members that Qt's reader files out of order when their
// name starts with a raw U+FEFF.)
QJsonValue rebuilt(const QJsonValue& value, bool mask) {
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue& item : value.toArray()) {
            out.append(rebuilt(item, mask));
        }
        return out;
    }
    if (value.isObject()) {
        QJsonObject out;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            const bool secret = mask && isSecretName(it.key());
            out.insert(it.key(), secret ? QJsonValue(u"***"_s) : rebuilt(*it, mask));
        }
        return out;
    }
    return value;
}

// Qt's reading of a text holding one JSON object or array.
std::optional<QJsonValue> qtReading(const QString& text) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        return std::nullopt;
    }
    return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
}

// Our reading of a text holding one JSON object or array.
std::optional<QJsonValue> ourReading(const QString& text) {
    const auto value = core::json::parseOnly(text.toUtf8());
    if (!value || !(value->isObject() || value->isArray())) {
        return std::nullopt;
    }
    return *value;
}

void checkMasked(const QString& text, const QJsonValue& value, const QByteArray& input) {
    const auto read = qtReading(debug::maskSecrets(text));
    check(read.has_value(), "masking made invalid JSON", input);
    check(rebuilt(*read, false) == rebuilt(value, true),
          "masking left a secret or changed something else", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString text = QString::fromUtf8(input);

    if (const auto value = ourReading(text)) {
        checkMasked(text, *value, input);
    } else {
        check(debug::maskSecrets(text) == text, "a text that is not JSON was changed", input);
    }
    if (const auto value = qtReading(text)) {
        checkMasked(QString::fromUtf8(core::json::write(*value)), *value, input);
    }
    return 0;
}
