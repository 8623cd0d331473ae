#include "config/serverbusy.h"

#include "config/pkgcommands.h"

using namespace Qt::StringLiterals;

namespace velmorand::config {
namespace {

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
    if (const auto inMinutes = ceil<minutes>(wait); inMinutes < hours(2)) {
        return u"réessayez dans "_s + durationText(inMinutes);
    }
    return u"réessayez dans %1 h"_s.arg(ceil<hours>(wait).count());
}

}  // namespace

bool isServerBusy(int status) {
    return status == 429 || status == 503;
}

QString serverBusyText(int status, std::optional<std::chrono::seconds> retryAfter) {
    const QString cause =
        status == 429 ? u"le serveur reçoit trop de demandes"_s : u"le serveur est surchargé"_s;
    return u"%1 (HTTP %2), %3"_s.arg(cause).arg(status).arg(retryAfter ? waitText(*retryAfter)
                                                                       : u"réessayez plus tard"_s);
}

}  // namespace velmorand::config
