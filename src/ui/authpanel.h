#pragma once

#include "auth/session.h"

#include <QString>

#include <functional>

class QWidget;

namespace velmorand::ui {

using SessionAction = std::function<void(const auth::Session&)>;
// Ends the session it is given and calls `finished` once that is done, possibly much later (a
// prompt of the Secret Service waits for its person); the window runs on meanwhile.
using LogoutAction = std::function<void(const auth::Session&, std::function<void()> finished)>;

// The account panel: sign-in and account-creation tabs when signed out, the profile line and
// "Se déconnecter" when signed in. A stored session is restored, and reported through
// `onLogin`, before this returns. Returns the panel's root widget ("authPanel").
// While a sign-out is under way the logged-in view shows "Déconnexion…" and takes no second one.
QWidget* AuthPanel(const QString& baseURL, SessionAction onLogin, LogoutAction onLogout);
// The same with a sign-out that is over when `onLogout` returns.
QWidget* AuthPanel(const QString& baseURL, SessionAction onLogin, SessionAction onLogout);

// Width of every form cell: the first window's canvas width less 24 (460 with no window),
// kept between 220 and 460.
float fieldWidth();

}  // namespace velmorand::ui
