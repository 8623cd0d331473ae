// What a debug line shows of an argument. Masking: a JSON object or array comes out valid, with
// every secret member's value replaced and nothing else changed; the same text cut short anywhere
// masks to a prefix of that (so no part of a secret survives the cut), and several values in a
// row, or text after one, mask value by value; a text without a colon comes out unchanged, and
// masking twice changes nothing more. safeText: no control character comes out, and a text
// without one comes out as masking alone gives it.
//
// What is JSON: our reader (json::parseOnly) decides, as it does for the program. It keeps to the
// grammar, where Qt's reader is looser; so the canonical text of whatever Qt reads is surely JSON
// and is checked as well.
#include "core/json.h"
#include "debug/log.h"
#include "fuzzcheck.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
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

// A cut at `at` that keeps surrogate pairs whole.
bool cutsPair(const QString& text, qsizetype at) {
    return at > 0 && at < text.size() && text[at - 1].isHighSurrogate();
}

void checkMasked(const QString& text, const QJsonValue& value, const QByteArray& input) {
    const QString masked = debug::maskSecrets(text);
    const auto read = qtReading(masked);
    check(read.has_value(), "masking made invalid JSON", input);
    check(rebuilt(*read, false) == rebuilt(value, true),
          "masking left a secret or changed something else", input);
    for (const qsizetype at : {text.size() / 3, text.size() * 2 / 3, text.size() - 1}) {
        if (!cutsPair(text, at)) {
            check(masked.startsWith(debug::maskSecrets(text.first(at))),
                  "a text cut short masked to something else than a prefix: a secret survived",
                  input);
        }
    }
    check(debug::maskSecrets(text + text) == masked + masked,
          "two values in a row were not masked one by one", input);
    check(debug::maskSecrets(text + u" tail"_s) == masked + u" tail"_s,
          "text after the value changed the masking", input);
}

bool hasControl(const QString& text) {
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString text = QString::fromUtf8(input);

    const QString masked = debug::maskSecrets(text);
    if (!text.contains(u':')) {
        check(masked == text, "a text without a member was changed", input);
    }
    check(debug::maskSecrets(masked) == masked, "masking twice changed more", input);
    const QString shown = debug::safeText(text);
    check(!hasControl(shown), "a control character reached the debug line", input);
    if (!hasControl(text)) {
        check(shown == masked, "a text without control characters was changed by escaping", input);
    }

    if (const auto value = ourReading(text)) {
        checkMasked(text, *value, input);
    }
    if (const auto value = qtReading(text)) {
        checkMasked(QString::fromUtf8(core::json::write(*value)), *value, input);
    }
    return 0;
}
