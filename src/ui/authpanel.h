#pragma once

#include "auth/session.h"

#include <QDateTime>
#include <QString>

#include <functional>

class QWidget;

namespace velmorand::ui {

using SessionAction = std::function<void(const auth::Session&)>;

// The account panel: sign-in and account-creation tabs when signed out, the profile line and
// "Se déconnecter" when signed in. A stored session is restored, and reported through
// `onLogin`, before this returns. Returns the panel's root widget ("authPanel").
QWidget* AuthPanel(const QString& baseURL, SessionAction onLogin, SessionAction onLogout);

// Width of every form cell: the first window's canvas width less 24 (460 with no window),
// kept between 220 and 460.
float fieldWidth();

// The parental rule: true while fewer than 15 years of 365 days have passed between midnight
// UTC of the date "AAAA-MM-JJ" and `now` (so for every future date); false for any text that is
// not exactly such a date.
bool needsParentalConsent(const QString& dateText, const QDateTime& now);

}  // namespace velmorand::ui
