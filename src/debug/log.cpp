#include "debug/log.h"

#include "debug/stdstream.h"

#include <QDateTime>
#include <QStringDecoder>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>

using namespace Qt::StringLiterals;

namespace velmorand::debug {
namespace {

bool readSwitch() {
    const char* value = std::getenv("VELMORAND_DEBUG");
    return value != nullptr && (std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0);
}

// Read during static initialisation, before main runs; never changed afterwards.
const bool switchedOn = readSwitch();

// A closed standard error (a reader gone from the pipe) must not end the process: writes then
// fail with EPIPE and the line is dropped. Set before main runs, so before anything writes.
[[maybe_unused]] const bool brokenPipeIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

void writeStamped(const QDateTime& when, const QString& text) {
    QByteArray line = when.toString(u"yyyy/MM/dd HH:mm:ss "_s).toUtf8() + text.toUtf8();
    if (!line.endsWith('\n')) {
        line.append('\n');
    }
    WriteToStandardStream(STDERR_FILENO, line);
}

bool isSecretName(QStringView name) {
    static const QString names[] = {u"password"_s, u"token"_s, u"access_token"_s,
                                    u"refresh_token"_s};
    for (const QString& secret : names) {
        if (name.compare(secret, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

qsizetype skipSpace(QByteArrayView text, qsizetype pos) {
    while (pos < text.size() && isJsonSpace(text[pos])) {
        ++pos;
    }
    return pos;
}

// One past the closing quote of the string opened at `open`, or the end of a text cut short.
qsizetype stringEnd(QByteArrayView text, qsizetype open) {
    for (qsizetype i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return text.size();
}

// The character a backslash escape stands for (not for "\u"); Qt's reader takes any character
// after a backslash as itself ("\q" is "q").
QChar escaped(char c) {
    switch (c) {
        case 'b':
            return u'\b';
        case 'f':
            return u'\f';
        case 'n':
            return u'\n';
        case 'r':
            return u'\r';
        case 't':
            return u'\t';
        default:
            return QChar::fromLatin1(c);
    }
}

// The code unit of the four hexadecimal digits of a "\u" escape at `digits`, when they are there.
std::optional<char16_t> hexUnit(QByteArrayView text, qsizetype digits) {
    if (digits + 4 > text.size()) {
        return std::nullopt;
    }
    char16_t unit = 0;
    for (const char c : text.sliced(digits, 4)) {
        if (!std::isxdigit(uchar(c))) {
            return std::nullopt;
        }
        unit =
            char16_t(unit * 16 + (std::isdigit(uchar(c)) ? c - '0' : std::tolower(c) - 'a' + 10));
    }
    return unit;
}

// The text of a name between its quotes, escapes decoded, as Qt's JSON reader gives it: a name
// without escapes is read whole, which drops one byte order mark at its start; one with escapes
// is read piece by piece, which keeps every one.
QString decodedName(QByteArrayView inner) {
    if (!inner.contains('\\')) {
        return QString::fromUtf8(inner);
    }
    QStringDecoder piece(QStringDecoder::Utf8,
                         QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString name;
    qsizetype run = 0;
    for (qsizetype i = 0; i + 1 < inner.size(); ++i) {
        if (inner[i] != '\\') {
            continue;
        }
        name += QString(piece.decode(inner.sliced(run, i - run)));
        const auto unit = inner[i + 1] == 'u' ? hexUnit(inner, i + 2) : std::nullopt;
        name += unit ? QChar(*unit) : escaped(inner[i + 1]);
        i += unit ? 5 : 1;
        run = i + 1;
    }
    return name + QString(piece.decode(inner.sliced(run)));
}

bool endsBareWord(char c) {
    return c == ',' || c == '}' || c == ']' || c == '"' || isJsonSpace(c);
}

// One past the value that starts at `pos`: a string, an object or array with all it holds, or a
// bare word (number, literal, anything else) up to a delimiter; the end of a text cut short.
// Nesting is only counted, so no depth is too deep and nothing recurses.
qsizetype valueEnd(QByteArrayView text, qsizetype pos) {
    if (text[pos] == '"') {
        return stringEnd(text, pos);
    }
    if (text[pos] != '{' && text[pos] != '[') {
        qsizetype end = pos;
        while (end < text.size() && !endsBareWord(text[end])) {
            ++end;
        }
        return end;
    }
    qsizetype depth = 0;
    for (qsizetype i = pos; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            i = stringEnd(text, i);
            continue;
        }
        ++i;
        if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i;
        }
    }
    return text.size();
}

struct Span {
    qsizetype begin, end;
};

// The values of secret members, in order: every quoted name followed by a colon, wherever it
// stands, so that a text cut short, with text after it or holding several values is masked too.
QList<Span> secretValues(QByteArrayView text) {
    QList<Span> spans;
    qsizetype i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            ++i;
            continue;
        }
        const qsizetype nameEnd = stringEnd(text, i);
        const qsizetype colon = skipSpace(text, nameEnd);
        const bool closed = nameEnd - i >= 2 && text[nameEnd - 1] == '"';
        if (closed && colon < text.size() && text[colon] == ':' &&
            isSecretName(decodedName(text.sliced(i + 1, nameEnd - i - 2)))) {
            const qsizetype value = skipSpace(text, colon + 1);
            // A value cut off or missing ("token":} or "token": at the end) leaves nothing to mask.
            if (const qsizetype end = value < text.size() ? valueEnd(text, value) : value;
                end > value) {
                spans.append({value, end});
                i = end;
                continue;
            }
        }
        i = nameEnd;
    }
    return spans;
}

// Control characters (below U+0020, and DEL) as \u00XX, so that what came from outside can
// neither end a line nor drive the terminal.
QString escapeControls(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            out += u"\\u%1"_s.arg(uint(c.unicode()), 4, 16, QChar(u'0'));
        } else {
            out += c;
        }
    }
    return out;
}

// Fills the placeholders, each argument's text shown through `shown`.
template <class Shown>
QString fill(const char* fmt, std::initializer_list<Arg> args, Shown shown) {
    QString out;
    auto next = args.begin();
    for (const char* p = fmt; *p != '\0'; ++p) {
        if (*p != '%' || p[1] == '\0') {
            // Plain run: copy up to the next placeholder in one go.
            const char* runEnd = p + 1;
            while (*runEnd != '\0' && *runEnd != '%') {
                ++runEnd;
            }
            out += QString::fromUtf8(p, runEnd - p);
            p = runEnd - 1;
            continue;
        }
        ++p;
        if (*p == '%') {
            out += u'%';
        } else if (next == args.end()) {
            out += u"%!"_s + QChar::fromLatin1(*p) + u"(MISSING)"_s;
        } else {
            out += shown(*next);
            ++next;
        }
    }
    return out;
}

}  // namespace

bool enabled() {
    return switchedOn;
}

QString maskSecrets(const QString& text) {
    if (!text.contains(u':')) {
        return text;
    }
    const QByteArray utf8 = text.toUtf8();
    const QList<Span> secrets = secretValues(utf8);
    if (secrets.isEmpty()) {
        return text;
    }
    QByteArray masked;
    masked.reserve(utf8.size());
    qsizetype pos = 0;
    for (const Span& span : secrets) {
        masked.append(QByteArrayView(utf8).sliced(pos, span.begin - pos)).append(secretMask);
        pos = span.end;
    }
    masked.append(QByteArrayView(utf8).sliced(pos));
    return QString::fromUtf8(masked);
}

QString safeText(const QString& text) {
    return escapeControls(maskSecrets(text));
}

QString format(const char* fmt, std::initializer_list<Arg> args) {
    return fill(fmt, args,
                [](const Arg& arg) { return arg.isText() ? maskSecrets(arg.text()) : arg.text(); });
}

void LogLine(const char* fmt, std::initializer_list<Arg> args) {
    if (!switchedOn) {
        return;
    }
    const QDateTime now = QDateTime::currentDateTime();
    // Every argument may come from outside: error texts included.
    writeStamped(
        now, u"[DEBUG] "_s + fill(fmt, args, [](const Arg& arg) { return safeText(arg.text()); }));
}

void StandardLog(const QString& text) {
    const bool ends = text.endsWith(u'\n');
    writeStamped(QDateTime::currentDateTime(),
                 escapeControls(ends ? text.chopped(1) : text) + (ends ? u"\n"_s : QString()));
}

}  // namespace velmorand::debug
