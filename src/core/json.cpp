#include "core/json.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace Qt::StringLiterals;

namespace velmorand::core::json {
namespace {

// Deeper nesting than this is refused rather than risking the stack.
constexpr int maxDepth = 256;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

class Scanner {
public:
    Scanner(QByteArrayView text, const MemberVisitor& visitor) : s_(text), visit_(visitor) {}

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
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"': return string(nullptr);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    bool object(int depth) {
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
            if (s_[pos_] != '"') {
                return unexpected();
            }
            QString name;
            if (!string(&name)) {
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
        const qsizetype begin = pos_++;
        bool escaped = false;
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                if (decoded) {
                    *decoded = escaped ? decodeEscaped(begin) : QString::fromUtf8(
                                                                    s_.sliced(begin + 1, pos_ - begin - 2));
                }
                return true;
            }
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
            pos_ += 5;
            return true;
        }
        if (QByteArrayView("\"\\/bfnrt").contains(c)) {
            ++pos_;
            return true;
        }
        return unexpected();
    }

    QString decodeEscaped(qsizetype begin) const {
        const QByteArray wrapped = '[' + s_.sliced(begin, pos_ - begin).toByteArray() + ']';
        return QJsonDocument::fromJson(wrapped).array().at(0).toString();
    }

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
        if (peek('0')) {
            ++pos_;
        } else if (!digits()) {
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
    bool unexpected() {
        const char c = s_[pos_];
        const QString shown = (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                                  ? u"\\x%1"_s.arg(uint(static_cast<unsigned char>(c)), 2, 16, QChar(u'0'))
                                  : QString::fromLatin1(&c, 1);
        return failWith(u"JSON : caractère inattendu « %1 » à la position %2"_s.arg(shown).arg(pos_));
    }
    bool failWith(QString message) {
        error_ = Error(std::move(message));
        return false;
    }

    QByteArrayView s_;
    const MemberVisitor& visit_;
    qsizetype pos_ = 0;
    Error error_;
};

Result<QJsonValue> parseRange(QByteArrayView text, qsizetype end) {
    // Qt's reader takes only objects and arrays at the top: wrap the value in an array.
    QByteArray wrapped;
    wrapped.reserve(end + 2);
    wrapped.append('[').append(text.first(end)).append(']');
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(wrapped, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        return fail(u"JSON : "_s + parseError.errorString());
    }
    return doc.array().at(0);
}

void appendEscaped(QByteArray& out, QStringView text) {
    const QByteArray utf8 = text.toUtf8();
    out.reserve(out.size() + utf8.size() + 2);
    out.append('"');
    for (const char c : utf8) {
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out.append("\\u00").append(QByteArray::number(static_cast<int>(c), 16)
                                                   .rightJustified(2, '0'));
                } else {
                    out.append(c);
                }
        }
    }
    out.append('"');
}

}  // namespace

Result<qsizetype> valueEnd(QByteArrayView text, qsizetype pos, const MemberVisitor& visitor) {
    return Scanner(text, visitor).run(pos);
}

Result<QJsonValue> parseFirst(QByteArrayView text) {
    const auto end = valueEnd(text);
    if (!end) {
        return fail(end.error());
    }
    return parseRange(text, *end);
}

Result<QJsonValue> parseOnly(QByteArrayView text) {
    const auto end = valueEnd(text);
    if (!end) {
        return fail(end.error());
    }
    for (qsizetype i = *end; i < text.size(); ++i) {
        if (!isSpace(text[i])) {
            return fail(u"JSON : données en trop après la valeur (position %1)"_s.arg(i));
        }
    }
    return parseRange(text, *end);
}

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
    return Error(u"JSON : la valeur de « %1 » n'est pas %2"_s.arg(name, expected));
}

Result<void> readText(const QJsonObject& object, QStringView name, QString& out) {
    const auto value = member(object, name);
    if (!value || value->isNull()) {
        return {};
    }
    if (!value->isString()) {
        return fail(wrongType(name, u"un texte"));
    }
    out = value->toString();
    return {};
}

Result<void> readTextList(const QJsonObject& object, QStringView name,
                          std::optional<QStringList>& out) {
    const auto value = member(object, name);
    if (!value || value->isNull()) {
        return {};
    }
    if (!value->isArray()) {
        return fail(wrongType(name, u"une liste de textes"));
    }
    QStringList list;
    for (const QJsonValue& item : value->toArray()) {
        if (!item.isString() && !item.isNull()) {
            return fail(wrongType(name, u"une liste de textes"));
        }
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

QByteArray write(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::String: return quote(value.toString());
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
        default:
            // Scalars: Qt's compact writer gives the canonical text.
            return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).sliced(1).chopped(1);
    }
}

ObjectWriter& ObjectWriter::add(QStringView name, const QJsonValue& value) {
    return addRaw(name, write(value));
}

ObjectWriter& ObjectWriter::addRaw(QStringView name, const QByteArray& jsonText) {
    if (text_.size() > 1) {
        text_.append(',');
    }
    appendEscaped(text_, name);
    text_.append(':').append(jsonText);
    return *this;
}

}  // namespace velmorand::core::json
