#pragma once

#include "core/error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

#include <functional>
#include <optional>
#include <span>

namespace velmorand::core::json {

// Called for each object member met while scanning, at any depth: the member's name
// (escapes decoded) and the byte range [valueBegin, valueEnd) of its value in the text.
using MemberVisitor =
    std::function<void(const QString& name, qsizetype valueBegin, qsizetype valueEnd)>;

// Returns the offset just past the one JSON value that starts at `pos` (white space before it
// skipped), or the reader's error when the text there is not a well-formed value.
Result<qsizetype> valueEnd(QByteArrayView text, qsizetype pos = 0,
                           const MemberVisitor& visitor = {});

// The first JSON value of `text`; whatever follows it is ignored (a reply read as a stream).
Result<QJsonValue> parseFirst(QByteArrayView text);
// Exactly one JSON value with nothing but white space after it.
Result<QJsonValue> parseOnly(QByteArrayView text);

// Member lookup as the service's JSON is read: the exact name first, then the first name
// that matches without regard to letter case.
std::optional<QJsonValue> member(const QJsonObject& object, QStringView name);

// `member` for several names at once, for records read often: the exact names are searched,
// and the object's members walked (for names in another letter case) only when some of them
// are left over, where each `member` that misses walks them all. found[i] is the value for
// names[i], or none.
void members(const QJsonObject& object, std::span<const QStringView> names,
             std::span<std::optional<QJsonValue>> found);

// Typed readers. A missing member or a null leaves `out` as it was; a value of another JSON
// type is an error that fails the whole read.
Result<void> readText(const QJsonObject& object, QStringView name, QString& out);
Result<void> readTextList(const QJsonObject& object, QStringView name,
                          std::optional<QStringList>& out);
// The same for a value already looked up (by `members`); `name` is for the error.
Result<void> readText(const std::optional<QJsonValue>& value, QStringView name, QString& out);
Result<void> readTextList(const std::optional<QJsonValue>& value, QStringView name,
                          std::optional<QStringList>& out);

// The error for a member whose value has the wrong JSON type.
Error wrongType(QStringView name, QStringView expected);

// Compact JSON text of a string (quoted and escaped) and of any value.
QByteArray quote(QStringView text);
QByteArray write(const QJsonValue& value);

// Writes one compact JSON object with its members in the order they are added.
class ObjectWriter {
public:
    ObjectWriter& add(QStringView name, const QJsonValue& value);
    ObjectWriter& addRaw(QStringView name, const QByteArray& jsonText);
    QByteArray finish() const { return text_ + '}'; }

private:
    QByteArray text_ = "{";
};

}  // namespace velmorand::core::json
