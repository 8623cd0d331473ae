/*
 * Splits header lines into name and value, turns a Retry-After value into a bounded wait and words
 * the errors, all without state, so that counting the head's bytes stays with the caller.
 */
#include "net/module/httphead.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>

using namespace Qt::StringLiterals;

namespace velmorand::net {

QString malformed(const QString& why) {
    return u"réponse HTTP mal formée : %1"_s.arg(why);
}

QString headTooLong() {
    return u"en-tête de réponse trop long (plus de %1 Kio)"_s.arg(maxHeadSize / 1024);
}

std::expected<HeaderField, QString> parseFieldLine(QByteArrayView line) {
    if (line.startsWith(' ') || line.startsWith('\t')) {
        return std::unexpected(u"ligne d'en-tête repliée"_s);
    }
    const qsizetype colon = line.indexOf(':');
    // Catches a missing colon (-1) and an empty name (0) alike.
    if (colon <= 0) {
        return std::unexpected(u"ligne d'en-tête sans « : »"_s);
    }
    // Trimming also drops the line ending: "Content-Length: 42\r\n" gives "content-length" and
    // "42".
    return HeaderField{line.first(colon).toByteArray().toLower(),
                       line.sliced(colon + 1).toByteArray().trimmed()};
}

std::optional<std::chrono::seconds> parseRetryAfter(QByteArrayView value,
                                                    std::chrono::system_clock::time_point now) {
    // A copy, because curl_getdate() needs a terminating null byte, which a view does not promise.
    const QByteArray text = value.trimmed().toByteArray();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    // Length is judged before conversion, since toLongLong() gives 0 on overflow, which would read
    // as no wait: "90000" is capped by value, a twenty-digit number by its length.
    if (std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        // Anything past a day is as good as a day: the callers cap it far below.
        return std::chrono::seconds(text.size() > 6 ? 86'400
                                                    : std::min(text.toLongLong(), 86'400LL));
    }
    const time_t when = curl_getdate(text.constData(), nullptr);
    if (when == -1) {
        return std::nullopt;
    }
    // In whole seconds: a date centuries ahead must not overflow the clock's finer units.
    const qint64 wait = qint64(when) - qint64(std::chrono::system_clock::to_time_t(now));
    return std::chrono::seconds(std::clamp<qint64>(wait, 0, 86'400));
}

}  // namespace velmorand::net
