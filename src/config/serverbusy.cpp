#include "config/serverbusy.h"

#include "config/pkgcommands.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace velmorand::config {
namespace {

// Up to 10 digits: longer than three centuries is not a wait anyone would honour.
std::optional<std::chrono::seconds> delaySeconds(QByteArrayView header) {
    if (header.isEmpty() || header.size() > 10 ||
        !std::ranges::all_of(header, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::chrono::seconds(header.toLongLong());
}

// An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT" (the usual form) or C's asctime form.
QDateTime httpDate(QByteArrayView header) {
    QString text = QString::fromLatin1(header).trimmed();
    if (text.endsWith(u" GMT"_s)) {
        text = text.chopped(4) + u" +0000"_s;  // Qt reads the zone as a numeric offset only
    }
    return QDateTime::fromString(text, Qt::RFC2822Date);
}

// A wait as a person plans around it: seconds under a minute, whole minutes (rounded up) under
// two hours, then whole hours.
QString waitText(std::chrono::seconds wait) {
    using namespace std::chrono;
    if (wait < seconds(1)) {
        return u"réessayez dans un instant"_s;
    }
    if (wait < minutes(1)) {
        return u"réessayez dans "_s + durationText(wait);
    }
    if (wait < hours(2)) {
        return u"réessayez dans "_s + durationText(ceil<minutes>(wait));
    }
    return u"réessayez dans %1 h"_s.arg(ceil<hours>(wait).count());
}

}  // namespace

bool isServerBusy(int status) {
    return status == 429 || status == 503;
}

std::optional<std::chrono::seconds> retryAfterDelay(QByteArrayView header, const QDateTime& now) {
    if (const auto seconds = delaySeconds(header.trimmed())) {
        return seconds;
    }
    const QDateTime when = httpDate(header);
    if (!when.isValid()) {
        return std::nullopt;
    }
    return std::chrono::seconds(std::max<qint64>(0, now.secsTo(when)));
}

QString serverBusyText(int status, QByteArrayView retryAfter, const QDateTime& now) {
    const QString cause =
        status == 429 ? u"le serveur reçoit trop de demandes"_s : u"le serveur est surchargé"_s;
    const auto wait = retryAfterDelay(retryAfter, now);
    return u"%1 (HTTP %2), %3"_s.arg(cause).arg(status).arg(wait ? waitText(*wait)
                                                                 : u"réessayez plus tard"_s);
}

}  // namespace velmorand::config
