#include "debug/log.h"

#include "core/json.h"

#include <QDateTime>
#include <QMutex>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace Qt::StringLiterals;

namespace velmorand::debug {
namespace {

bool readSwitch() {
    const char* value = std::getenv("VELMORAND_DEBUG");
    return value != nullptr && (std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0);
}

// Read during static initialisation, before main runs; never changed afterwards.
const bool switchedOn = readSwitch();

QMutex& writeLock() {
    static QMutex mutex;
    return mutex;
}

void writeAll(const QByteArray& bytes) {
    const QMutexLocker lock(&writeLock());
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDERR_FILENO, bytes.constData() + done, bytes.size() - done);
        if (n <= 0) {
            return;  // a closed or failing stream loses the line
        }
        done += n;
    }
}

void writeStamped(const QDateTime& when, const QString& text) {
    QByteArray line = when.toString(u"yyyy/MM/dd HH:mm:ss "_s).toUtf8() + text.toUtf8();
    if (!line.endsWith('\n')) {
        line.append('\n');
    }
    writeAll(line);
}

bool isSecretName(const QString& name) {
    static const QString names[] = {u"password"_s, u"token"_s, u"access_token"_s,
                                    u"refresh_token"_s};
    for (const QString& secret : names) {
        if (name.compare(secret, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// JSON's white space only: a form feed or vertical tab after the value makes the text not JSON.
bool onlyJsonSpace(QByteArrayView text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

bool enabled() { return switchedOn; }

QString maskSecrets(const QString& text) {
    const QStringView trimmed = QStringView(text).trimmed();
    if (trimmed.isEmpty() || (trimmed.front() != u'{' && trimmed.front() != u'[')) {
        return text;
    }
    const QByteArray utf8 = text.toUtf8();
    struct Span {
        qsizetype begin, end;
    };
    QList<Span> secrets;
    const auto end = core::json::valueEnd(
        utf8, 0, [&](const QString& name, qsizetype begin, qsizetype valueEnd) {
            if (isSecretName(name)) {
                secrets.append({begin, valueEnd});
            }
        });
    if (!end || !onlyJsonSpace(QByteArrayView(utf8).sliced(*end))) {
        return text;  // not one JSON value: shown as it is
    }
    // Spans are reported inner members first; a secret inside a secret is already covered.
    std::sort(secrets.begin(), secrets.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    QByteArray masked;
    masked.reserve(utf8.size());
    qsizetype pos = 0;
    for (const Span& span : secrets) {
        if (span.begin < pos) {
            continue;
        }
        masked.append(QByteArrayView(utf8).sliced(pos, span.begin - pos)).append(secretMask);
        pos = span.end;
    }
    masked.append(QByteArrayView(utf8).sliced(pos));
    return QString::fromUtf8(masked);
}

QString format(const char* fmt, std::initializer_list<Arg> args) {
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
            out += next->isText() ? maskSecrets(next->text()) : next->text();
            ++next;
        }
    }
    return out;
}

void LogLine(const char* fmt, std::initializer_list<Arg> args) {
    if (!switchedOn) {
        return;
    }
    const QDateTime now = QDateTime::currentDateTime();
    writeStamped(now, u"[DEBUG] "_s + format(fmt, args));
}

void StandardLog(const QString& text) { writeStamped(QDateTime::currentDateTime(), text); }

}  // namespace velmorand::debug
