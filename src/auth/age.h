#pragma once

#include <QDateTime>
#include <QString>

namespace velmorand::auth {

// The parental rule: true while fewer than 15 years of 365 days have passed between midnight
// UTC of the date "AAAA-MM-JJ" and `now` (so for every future date); false for any text that is
// not exactly such a date.
bool needsParentalConsent(const QString& dateText, const QDateTime& now);

}  // namespace velmorand::auth
