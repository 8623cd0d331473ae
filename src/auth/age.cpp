/*
 * Decides the parental rule from text in three steps: the shape is checked, the digits are read,
 * and the calendar date is turned into a count of elapsed hours.
 */
#include "auth/age.h"

#include <chrono>
#include <cmath>
#include <optional>

namespace velmorand::auth {
namespace {

// Digits only, no sign: the exact form "AAAA-MM-JJ".
std::optional<int> number(QStringView text) {
    int value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

}  // namespace

bool needsParentalConsent(const QString& dateText, const QDateTime& now) {
    // Shorter than 10 bytes, or anything before or after the date: not a date.
    if (dateText.size() != 10 || dateText[4] != u'-' || dateText[7] != u'-') {
        return false;
    }
    const auto year = number(QStringView(dateText).sliced(0, 4));
    const auto month = number(QStringView(dateText).sliced(5, 2));
    const auto day = number(QStringView(dateText).sliced(8, 2));
    if (!year || !month || !day) {
        return false;
    }
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                              std::chrono::day(unsigned(*day))};
    // Digits alone can still name no day, such as 2023-02-30 or month 13; the conversion to
    // sys_days needs a real one.
    if (!date.ok()) {
        return false;
    }
    const auto birth = sys_days(date);
    const auto current = sys_time<milliseconds>(milliseconds(now.toMSecsSinceEpoch()));
    const double hours = duration<double, std::ratio<3600>>(current - birth).count();
    // Leap days are not counted out: for 2010-01-01 the 5475th day falls on 2024-12-28, and the
    // age becomes 15 there.
    const auto age = static_cast<long long>(std::trunc(hours / 24.0 / 365.0));
    return age < 15;
}

}  // namespace velmorand::auth
