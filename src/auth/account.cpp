/*
 * Holds one session and takes it through signing in and signing out. restore and signIn both set
 * session_ before emitting signedIn, so slots can read it from the account. keepTokensAtHand works
 * only on a session that restore found and that has not changed since. Callbacks that come later
 * hold a QPointer and do nothing once the account is destroyed.
 */
#include "auth/account.h"

#include "core/wait.h"
#include "debug/log.h"

#include <QPointer>

#include <utility>

namespace velmorand::auth {
namespace {

Account::Ending logoutAgainst(const QString& baseURL) {
    return [baseURL](const Session& session, std::function<void(LogoutOutcome)> done) {
        LogoutAsync(baseURL, session, std::move(done));
    };
}

}  // namespace

// The address is copied, not moved, because logoutAgainst reads it in the same argument list and
// arguments are evaluated in no fixed order.
Account::Account(QString baseURL, QObject* parent)
    : Account(baseURL, logoutAgainst(baseURL), parent) {}

Account::Account(QString baseURL, Ending ending, QObject* parent)
    : QObject(parent),
      baseURL_(std::move(baseURL)),
      requestOptions_{LoginTimeout, core::uiWaitFlags},
      ending_(std::move(ending)) {
    setObjectName(QStringLiteral("account"));
}

bool Account::restore() {
    FinishInterruptedLogout();
    session_ = Load();
    restored_ = session_;
    if (!session_) {
        return false;
    }
    Q_EMIT signedIn(*session_);
    return true;
}

core::Result<void> Account::signIn(const QString& login, const QString& password) {
    auto session = Login(baseURL_, login, password, requestOptions_);
    if (!session) {
        return core::fail(session.error());
    }
    session_ = std::move(*session);
    // Failing to store it only costs signing in again at the next start.
    (void)Save(session_);
    Q_EMIT signedIn(*session_);
    return {};
}

void Account::keepTokensAtHand() {
    if (!restored_ || session_ != restored_ || signingOut_) {
        return;
    }
    // Emptying restored_ makes this a one-time job: a second call stops at the first test.
    const Session restored = *std::exchange(restored_, std::nullopt);
    if (!restored.TokensInKeyring) {
        MoveTokensToKeyring(restored);
        return;
    }
    readKeptTokens(restored);
}

void Account::readKeptTokens(const Session& restored) {
    ReadKeptTokens(
        keyring::Prompting::Refused, [self = QPointer(this), restored](core::Result<Session> read) {
            // An answer for a session since replaced or dropped is discarded, or its tokens would
            // end up in another session.
            if (!self || self->session_ != restored) {
                return;
            }
            if (!read) {
                debug::Log("Session: tokens not read after the first paint (%v)", read.error());
                return;
            }
            self->session_->AccessToken = read->AccessToken;
            self->session_->RefreshToken = read->RefreshToken;
        });
}

void Account::signOut() {
    if (!session_ || signingOut_) {
        return;
    }
    // Set before the signal, so a slot that calls signOut again is turned away.
    signingOut_ = true;
    Q_EMIT signingOutStarted();
    // The answer may come after the window, and this account with it, is gone.
    ending_(*session_, [self = QPointer(this)](LogoutOutcome outcome) {
        if (!self) {
            return;
        }
        // The state is cleared before signedOut, so its slots find no session and no sign-out
        // under way.
        self->signingOut_ = false;
        self->session_.reset();
        Q_EMIT self->signedOut(outcome);
    });
}

void Account::retryUnfinishedSignOut() {
    RetryUnfinishedLogout(baseURL_, [self = QPointer(this)](LogoutOutcome left) {
        if (self && !logoutNotice(left).isEmpty()) {
            Q_EMIT self->lastSignOutUnfinished(left);
        }
    });
}

}  // namespace velmorand::auth
