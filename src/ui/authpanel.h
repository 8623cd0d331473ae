#pragma once

#include "auth/session.h"

#include <QString>

#include <functional>

class QWidget;

namespace velmorand::auth {
class Account;
}

namespace velmorand::ui {

using SessionAction = std::function<void(const auth::Session&)>;

// The account panel, a view over `account`, which holds the session: sign-in and
// account-creation tabs when signed out, the profile line and "Se déconnecter" when signed in.
// It shows the account as it is when this is called (restore it first), then follows it. While a
// sign-out is under way the logged-in view shows "Déconnexion…" and takes no second one. Once
// the panel is on screen, a restored session's tokens are seen to (auth::Account::
// keepTokensAtHand). Returns the panel's root widget ("authPanel").
QWidget* AuthPanel(auth::Account& account);

// The same over an account of its own, made here and held by the panel: the stored session is
// restored, and reported through `onLogin`, before this returns; a sign-out is `onLogout`
// alone, over when it returns (the server and the session file are left to it).
QWidget* AuthPanel(const QString& baseURL, SessionAction onLogin, SessionAction onLogout);

// Width of every form cell: the first window's canvas width less 24 (460 with no window),
// kept between 220 and 460.
float fieldWidth();

}  // namespace velmorand::ui
