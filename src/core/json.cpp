/*
 * Checks, reads and writes JSON text on top of Qt's JSON types. Reading takes two passes: a
 * scanner walks the bytes, checks the grammar and finds where the first value ends, then Qt's
 * reader builds the value from exactly that range. Lookup helpers then find members by name, the
 * exact spelling winning over one in another letter case, and copy texts or lists of texts out,
 * leaving the output alone for a missing or null member. Writing goes the other way: values,
 * nested ones included, become compact text whose strings are escaped here rather than by Qt, so
 * that unusual code units survive a round trip.
 */
#include "core/json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QVarLengthArray>

using namespace Qt::StringLiterals;

namespace velmorand::core::json {
namespace {

// Deeper nesting than this is refused rather than risking the stack. It is the limit of Qt's
// reader, which builds the values: whatever it can read, the scanner takes too.
constexpr int maxDepth = 1024;

// Just the four whitespace bytes of the JSON grammar; std::isspace would also take vertical tab
// and form feed.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Recursive descent over the bytes. Each grammar method starts with pos_ on the first byte of its
// construct and, when it returns true, leaves pos_ just past the last one. When it returns false,
// error_ is already set and callers only pass the false up to `run`. The visitor is held by
// reference and must outlive the scanner.
class Scanner {
public:
    Scanner(QByteArrayView text, const MemberVisitor& visitor) : s_(text), visit_(visitor) {}

    // Skips leading space but not trailing space, and returns an offset from the start of the
    // text, not from `pos`: for "  12 x" scanned from 0 the result is 4.
    Result<qsizetype> run(qsizetype pos) {
        pos_ = pos;
        skipSpace();
        if (!value(0)) {
            return fail(error_);
        }
        return pos_;
    }

private:
    bool value(int depth) {
        if (pos_ >= s_.size()) {
            return endOfInput();
        }
        switch (s_[pos_]) {
            case '{':
                return object(depth + 1);
            case '[':
                return array(depth + 1);
            case '"':
                return string(nullptr);
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                // Any other byte lands here too, and `number` refuses it. That is how "[1,]"
                // fails: after the comma, the "]" is taken for the start of a value.
                return number();
        }
    }

    bool object(int depth) {
        // The outermost container has depth 1, so 1024 nested levels pass and the 1025th is
        // refused before recursing further.
        if (depth > maxDepth) {
            return failWith(u"JSON : imbrication trop profonde"_s);
        }
        ++pos_;
        skipSpace();
        if (peek('}')) {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            if (pos_ >= s_.size()) {
                return endOfInput();
            }
            // Also reached after a comma, so a trailing comma as in {"a":1,} is refused at the
            // brace.
            if (s_[pos_] != '"') {
                return unexpected();
            }
            QString name;  // decoded only for a visitor
            if (!string(visit_ ? &name : nullptr)) {
                return false;
            }
            skipSpace();
            if (!expect(':')) {
                return false;
            }
            skipSpace();
            const qsizetype begin = pos_;
            if (!value(depth)) {
                return false;
            }
            // Called once the member's value has been scanned, so inner members come before the
            // one that holds them: {"a":{"b":1}} reports b with 10 to 11, then a with 5 to 12. The
            // end is exclusive. Calls already made are not taken back if the text turns out to be
            // malformed further on.
            if (visit_) {
                visit_(name, begin, pos_);
            }
            skipSpace();
            if (peek(',')) {
                ++pos_;
                continue;
            }
            return expect('}');
        }
    }

    bool array(int depth) {
        if (depth > maxDepth) {
            return failWith(u"JSON : imbrication trop profonde"_s);
        }
        ++pos_;
        skipSpace();
        if (peek(']')) {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            if (!value(depth)) {
                return false;
            }
            skipSpace();
            if (peek(',')) {
                ++pos_;
                continue;
            }
            return expect(']');
        }
    }

    // Scans a string; when `decoded` is given, also decodes it (member names).
    bool string(QString* decoded) {
        // `begin` stays on the opening quote, and `decodeEscaped` relies on that to take the
        // string with both its quotes.
        const qsizetype begin = pos_++;
        bool escaped = false;
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == '"') {
                // Must move past the closing quote before decoding, as both branches measure from
                // pos_. With "ab" opening at 4, pos_ becomes 8 and the plain branch takes 8 - 4 -
                // 2 = 2 bytes from 5.
                ++pos_;
                if (decoded) {
                    *decoded = escaped ? decodeEscaped(begin)
                                       : QString::fromUtf8(s_.sliced(begin + 1, pos_ - begin - 2));
                }
                return true;
            }
            // The cast matters where char is signed: the bytes of non-ASCII UTF-8 would be
            // negative there and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                return unexpected();
            }
            if (c == '\\') {
                escaped = true;
                if (!escape()) {
                    return false;
                }
                continue;
            }
            ++pos_;
        }
        return endOfInput();
    }

    // Entered with pos_ on the backslash. On a bad escape, pos_ is moved to the offending byte
    // first, since `unexpected` reports the byte it stands on.
    bool escape() {
        ++pos_;
        if (pos_ >= s_.size()) {
            return endOfInput();
        }
        const char c = s_[pos_];
        if (c == 'u') {
            for (int i = 1; i <= 4; ++i) {
                if (pos_ + i >= s_.size()) {
                    pos_ += i;
                    return endOfInput();
                }
                if (!std::isxdigit(static_cast<unsigned char>(s_[pos_ + i]))) {
                    pos_ += i;
                    return unexpected();
                }
            }
            // pos_ is on the "u": one step for it and four for the hex digits.
            pos_ += 5;
            return true;
        }
        if (QByteArrayView("\"\\/bfnrt").contains(c)) {
            ++pos_;
            return true;
        }
        return unexpected();
    }

    // Lets Qt decode the escapes, which `escape` has already checked. The string is wrapped in an
    // array because Qt's reader wants a container at the top.
    QString decodeEscaped(qsizetype begin) const {
        const QByteArray wrapped = '[' + s_.sliced(begin, pos_ - begin).toByteArray() + ']';
        return QJsonDocument::fromJson(wrapped).array().at(0).toString();
    }

    // Stops on the first byte that differs, so "trux" is reported at position 3. What follows the
    // word is left to the caller: "truex" ends at 4, and the x is refused only by whoever needs a
    // separator or the end there.
    bool literal(QByteArrayView word) {
        for (qsizetype i = 0; i < word.size(); ++i, ++pos_) {
            if (pos_ >= s_.size()) {
                return endOfInput();
            }
            if (s_[pos_] != word[i]) {
                return unexpected();
            }
        }
        return true;
    }

    bool number() {
        if (peek('-')) {
            ++pos_;
        }
        // A leading zero stands alone, so "012" ends after the 0 and the caller meets the 1 as an
        // extra byte.
        if (peek('0')) {
            ++pos_;
        } else if (!digits()) {
            // The end must be tested first, because `unexpected` reads the byte at pos_.
            return pos_ >= s_.size() ? endOfInput() : unexpected();
        }
        if (peek('.')) {
            ++pos_;
            if (!digits()) {
                return pos_ >= s_.size() ? endOfInput() : unexpected();
            }
        }
        if (peek('e') || peek('E')) {
            ++pos_;
            if (peek('+') || peek('-')) {
                ++pos_;
            }
            if (!digits()) {
                return pos_ >= s_.size() ? endOfInput() : unexpected();
            }
        }
        return true;
    }

    // False when there is no digit at all, which is what refuses "-", "1." and "1e".
    bool digits() {
        const qsizetype begin = pos_;
        while (pos_ < s_.size() && isDigit(s_[pos_])) {
            ++pos_;
        }
        return pos_ > begin;
    }

    bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
    bool expect(char c) {
        if (pos_ >= s_.size()) {
            return endOfInput();
        }
        if (s_[pos_] != c) {
            return unexpected();
        }
        ++pos_;
        return true;
    }
    void skipSpace() {
        while (pos_ < s_.size() && isSpace(s_[pos_])) {
            ++pos_;
        }
    }
    bool endOfInput() { return failWith(u"JSON : fin inattendue des données"_s); }
    // Needs pos_ inside the text. The position shown counts bytes, not characters, and a control
    // byte such as 7 is shown as \x07.
    bool unexpected() {
        const char c = s_[pos_];
        const QString shown =
            (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                ? u"\\x%1"_s.arg(uint(static_cast<unsigned char>(c)), 2, 16, QChar(u'0'))
                : QString::fromLatin1(&c, 1);
        return failWith(
            u"JSON : caractère inattendu « %1 » à la position %2"_s.arg(shown).arg(pos_));
    }
    // Returns false so that a grammar method can record the error and give up in one statement.
    bool failWith(QString message) {
        error_ = Error(ErrorKind::Invalid, std::move(message));
        return false;
    }

    QByteArrayView s_;
    const MemberVisitor& visit_;
    qsizetype pos_ = 0;
    Error error_;
};

void appendUnicodeEscape(QByteArray& out, char16_t unit) {
    out.append("\\u").append(QByteArray::number(unit, 16).rightJustified(4, '0'));
}

// `end` must come from `valueEnd` on the same text, so that the range holds one whole value, with
// at most space before it.
Result<QJsonValue> parseRange(QByteArrayView text, qsizetype end) {
    const QByteArrayView value = text.first(end).trimmed();
    // Trimming has put the value's own first byte in front, so that byte alone tells a container
    // from a scalar. A container is then read in place through fromRawData, without a copy.
    const bool container = value.startsWith('{') || value.startsWith('[');
    // Qt's reader takes only objects and arrays at the top: wrap any other value in an array
    // (adding no nesting to a container, which could go past the reader's limit).
    const QByteArray json = container ? QByteArray::fromRawData(value.data(), value.size())
                                      : QByteArray('[' + value.toByteArray() + ']');
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        return fail(ErrorKind::Invalid, u"JSON : "_s + parseError.errorString());
    }
    if (container) {
        return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    }
    return doc.array().at(0);
}

// Escapes UTF-8 text for the inside of a JSON string.
void appendEscapedUtf8(QByteArray& out, QByteArrayView utf8) {
    out.reserve(out.size() + utf8.size());
    // Going byte by byte cannot split a character: in UTF-8 every byte of a multi-byte sequence is
    // 0x80 or more, so none is mistaken for a quote, a backslash or a control character.
    for (const char c : utf8) {
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    appendUnicodeEscape(out, static_cast<unsigned char>(c));
                } else {
                    out.append(c);
                }
        }
    }
}

// Code units that do not survive as raw UTF-8: a lone surrogate (a reader may hand one over from
// a "\ud800" escape) has no UTF-8 form, and Qt's reader takes a raw U+FEFF at the start of a
// string for a byte order mark and drops it.
bool needsUnicodeEscape(QStringView text, qsizetype i) {
    const QChar c = text[i];
    // Each half of a pair looks at its neighbour: D83D DE00 stays raw, while D83D at the end of
    // the text, or before anything but a low surrogate, is escaped.
    if (c.isHighSurrogate()) {
        return i + 1 >= text.size() || !text[i + 1].isLowSurrogate();
    }
    return c.isLowSurrogate() ? i == 0 || !text[i - 1].isHighSurrogate() : c == QChar(0xfeff);
}

// Writes those code units as escapes, so that the text reads back the same.
void appendWithUnicodeEscapes(QByteArray& out, QStringView text) {
    qsizetype run = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (needsUnicodeEscape(text, i)) {
            appendEscapedUtf8(out, text.sliced(run, i - run).toUtf8());
            appendUnicodeEscape(out, text[i].unicode());
            run = i + 1;
        }
    }
    appendEscapedUtf8(out, text.sliced(run).toUtf8());
}

void appendEscaped(QByteArray& out, QStringView text) {
    out.append('"');
    // The common case, converted in one go. The test must cover everything `needsUnicodeEscape`
    // looks for, or toUtf8 would replace lone surrogates without a word.
    if (text.isValidUtf16() && !text.contains(QChar(0xfeff))) {
        appendEscapedUtf8(out, text.toUtf8());
    } else {
        appendWithUnicodeEscapes(out, text);
    }
    out.append('"');
}

}  // namespace

Result<qsizetype> valueEnd(QByteArrayView text, qsizetype pos, const MemberVisitor& visitor) {
    return Scanner(text, visitor).run(pos);
}

// The scanner, not Qt's reader alone, checks the grammar and finds where the value ends: Qt's
// reader takes "1.", ".5", unknown escapes and raw control characters inside strings, and gives
// for text after a value only an error, without the value.
Result<QJsonValue> parseFirst(QByteArrayView text) {
    const auto end = valueEnd(text);
    if (!end) {
        return fail(end.error());
    }
    // Whatever follows the value is ignored: {"a":1} followed by other text gives the object.
    return parseRange(text, *end);
}

Result<QJsonValue> parseOnly(QByteArrayView text) {
    const auto end = valueEnd(text);
    if (!end) {
        return fail(end.error());
    }
    // Only space may follow the value: "1 2" fails at position 2, and "012" at position 1.
    for (qsizetype i = *end; i < text.size(); ++i) {
        if (!isSpace(text[i])) {
            return fail(ErrorKind::Invalid,
                        u"JSON : données en trop après la valeur (position %1)"_s.arg(i));
        }
    }
    return parseRange(text, *end);
}

// An exact match wins wherever it stands; otherwise the first key in the object's iteration order
// that differs only in case is taken. A member that is present but null gives a null value, not
// nullopt.
std::optional<QJsonValue> member(const QJsonObject& object, QStringView name) {
    if (const auto it = object.constFind(name); it != object.constEnd()) {
        return *it;
    }
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) {
            return *it;
        }
    }
    return std::nullopt;
}

Error wrongType(QStringView name, QStringView expected) {
    // Both arguments go in through one call, so a "%2" inside a member name is not itself
    // replaced.
    return Error(ErrorKind::Invalid,
                 u"JSON : la valeur de « %1 » n'est pas %2"_s.arg(name, expected));
}

// Gives for each name what `member` would, but walks the object at most once for the inexact
// matches. `found` runs parallel to `names` and needs at least as many entries; old contents are
// cleared. The names must differ from each other, since a repeated one would be counted twice in
// exactCount and could end the search early.
void members(const QJsonObject& object, std::span<const QStringView> names,
             std::span<std::optional<QJsonValue>> found) {
    QVarLengthArray<bool, 16> exact(qsizetype(names.size()), false);
    qsizetype exactCount = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        found[i].reset();
        if (const auto it = object.constFind(names[i]); it != object.constEnd()) {
            found[i] = *it;
            exact[i] = true;
            ++exactCount;
        }
    }
    // Every member was taken by its exact name (the usual case): none is left to match the
    // other names without regard to case.
    if (exactCount == object.size()) {
        return;
    }
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QString key = it.key();
        for (size_t i = 0; i < names.size(); ++i) {
            // Qt folds letter case one UTF-16 code unit at a time, so names of other lengths
            // never match, with or without regard to case.
            if (!exact[i] && !found[i] && key.size() == names[i].size() &&
                key.compare(names[i], Qt::CaseInsensitive) == 0) {
                found[i] = *it;
            }
        }
    }
}

Result<void> readText(const QJsonObject& object, QStringView name, QString& out) {
    return readText(member(object, name), name, out);
}

Result<void> readTextList(const QJsonObject& object, QStringView name,
                          std::optional<QStringList>& out) {
    return readTextList(member(object, name), name, out);
}

// A missing or null value succeeds and leaves `out` as it was, so the caller can put a default
// there beforehand.
Result<void> readText(const std::optional<QJsonValue>& value, QStringView name, QString& out) {
    if (!value || value->isNull()) {
        return {};
    }
    if (!value->isString()) {
        return fail(wrongType(name, u"un texte"));
    }
    out = value->toString();
    return {};
}

Result<void> readTextList(const std::optional<QJsonValue>& value, QStringView name,
                          std::optional<QStringList>& out) {
    if (!value || value->isNull()) {
        return {};
    }
    if (!value->isArray()) {
        return fail(wrongType(name, u"une liste de textes"));
    }
    // Filled aside and moved at the end, so a wrong item halfway leaves `out` untouched. An empty
    // array still sets `out`, to an empty list, unlike a missing member.
    QStringList list;
    for (const QJsonValue& item : value->toArray()) {
        if (!item.isString() && !item.isNull()) {
            return fail(wrongType(name, u"une liste de textes"));
        }
        // A null item becomes an empty string, which keeps the places of the others:
        // ["a",null,"b"] gives three entries.
        list.append(item.toString());
    }
    out = std::move(list);
    return {};
}

QByteArray quote(QStringView text) {
    QByteArray out;
    appendEscaped(out, text);
    return out;
}

// Recurses directly for arrays, and through `ObjectWriter::add` for objects. Strings and member
// names both end up in `appendEscaped`, so they follow the same escaping rules.
QByteArray write(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::String:
            return quote(value.toString());
        case QJsonValue::Array: {
            QByteArray out = "[";
            const QJsonArray array = value.toArray();
            for (qsizetype i = 0; i < array.size(); ++i) {
                if (i > 0) {
                    out.append(',');
                }
                out.append(write(array.at(i)));
            }
            return out + ']';
        }
        case QJsonValue::Object: {
            ObjectWriter writer;
            const QJsonObject object = value.toObject();
            for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
                writer.add(it.key(), it.value());
            }
            return writer.finish();
        }
        // Wrapped in an array for Qt's writer, then stripped of the bracket at each end: [1.5]
        // becomes 1.5. The compact format is needed here, as the indented one adds line breaks and
        // spaces.
        default:
            // Scalars: Qt's compact writer gives the canonical text.
            return QJsonDocument(QJsonArray{value})
                .toJson(QJsonDocument::Compact)
                .sliced(1)
                .chopped(1);
    }
}

ObjectWriter& ObjectWriter::add(QStringView name, const QJsonValue& value) {
    return addRaw(name, write(value));
}

// `jsonText` is inserted as it is, so it must already be one whole JSON value; the name is escaped
// here.
ObjectWriter& ObjectWriter::addRaw(QStringView name, const QByteArray& jsonText) {
    // Once a member is in, the text is longer than one byte, so its size tells whether a comma is
    // due.
    if (text_.size() > 1) {
        text_.append(',');
    }
    appendEscaped(text_, name);
    text_.append(':').append(jsonText);
    return *this;
}

}  // namespace velmorand::core::json
