// The JSON reader: valueEnd, parseFirst and parseOnly on any bytes, checked against each other,
// against Qt's own reader and against the writer.
//
// Qt's reader is looser than the JSON grammar ("\q", raw control characters in strings, ".5"), so
// it cannot say what our reader must refuse; but every value it reads has a canonical text (our
// writer's), which our reader must take back as the same value.
#include "core/json.h"
#include "fuzzcheck.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <cstddef>
#include <cstdint>
#include <optional>

using namespace velmorand;
using fuzz::check;

namespace {

// What Qt's reader makes of a whole text holding one object or array.
std::optional<QJsonValue> qtReading(const QByteArray& text) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError) {
        return std::nullopt;
    }
    return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
}

bool validUtf8(QByteArrayView text) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder(text);
    return !decoder.hasError();
}

bool qtRefusesNumber(QByteArrayView value) {
    QJsonParseError error;
    QJsonDocument::fromJson('[' + value.toByteArray() + ']', &error);
    return error.error == QJsonParseError::IllegalNumber;
}

// The writer's text of `value` reads back as `value`.
void checkRoundTrip(const QJsonValue& value, const QByteArray& input) {
    const QByteArray written = core::json::write(value);
    const auto again = core::json::parseOnly(written);
    check(again.has_value(), "our reader refuses the writer's text of a value", input);
    check(*again == value, "the writer's text reads back as another value", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto end = core::json::valueEnd(input);
    const auto first = core::json::parseFirst(input);
    const auto only = core::json::parseOnly(input);

    if (end) {
        check(*end > 0 && *end <= input.size(), "valueEnd outside the text", input);
        // The scanner finds the extent; Qt's reader builds the value: they must agree, but for
        // what the scanner does not check (well-formed UTF-8, numbers beyond a double's range).
        check(first || !validUtf8(input.first(*end)) || qtRefusesNumber(input.first(*end)),
              "Qt refuses what valueEnd took", input);
    }
    check(!first || end, "parseFirst took a text that valueEnd refused", input);
    check(!only || (first && *only == *first), "parseOnly and parseFirst disagree", input);

    // Qt's reader drops a raw U+FEFF at the start of a member name but sorts the member as if it
    // were there; such an object compares unequal to a sound copy of itself.
    if (input.contains("\xef\xbb\xbf")) {
        return 0;
    }
    if (first) {
        checkRoundTrip(*first, input);
    }
    if (const auto qt = qtReading(input)) {
        checkRoundTrip(*qt, input);
    }
    return 0;
}
