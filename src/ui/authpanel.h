#pragma once

#include "auth/session.h"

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

}  // namespace velmorand::ui
