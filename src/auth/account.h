#pragma once

#include "auth/service.h"
#include "auth/session.h"
#include "core/error.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace velmorand::auth {

// The signed-in session of the window, and everything that changes it: restoring the stored one,
// signing in, keeping its tokens at hand, signing out. It is the one holder of the session: the
// account panel and the main window read it here and follow its signals, so that neither can
// end a copy that the other has since completed. Lives on the UI thread.
class Account final : public QObject {
    Q_OBJECT

public:
    // How a held session is ended; `done` runs with what was done, possibly much later (a
    // prompt of the Secret Service waits for its person).
    using Ending = std::function<void(const Session&, std::function<void(LogoutOutcome)> done)>;

    // Sessions end through LogoutAsync against `baseURL`.
    explicit Account(QString baseURL, QObject* parent = nullptr);
    Account(QString baseURL, Ending ending, QObject* parent = nullptr);

    const QString& baseURL() const { return baseURL_; }
    // How the account requests wait: on the UI thread, painting but taking no second click.
    const RequestOptions& requestOptions() const { return requestOptions_; }

    const std::optional<Session>& session() const { return session_; }
    bool signingOut() const { return signingOut_; }

    // Holds the stored session, when there is one, and announces it (signedIn). Nothing is
    // asked of the server or the Secret Service. True when a session was restored.
    bool restore();

    // Login, then Save (failing to store only costs signing in again at the next start), then
    // signedIn. The request waits on the calling thread; its failure is returned and changes
    // nothing.
    core::Result<void> signIn(const QString& login, const QString& password);

    // For the restored session, once the window is on screen, without any prompt: tokens kept
    // in the file move to the Secret Service; tokens kept there are read into memory, so that a
    // sign-out tells the server at once even when the service is locked, slow or asks first by
    // then. Does nothing once the session has changed or a sign-out has begun.
    void keepTokensAtHand();

    // Ends the held session: signingOutStarted at once, then, once the ending is over, the
    // session is dropped and signedOut says what was done. A request while one is under way,
    // or with no session, is ignored.
    void signOut();

    // What the last sign-out could not finish (a revocation, an item in the Secret Service),
    // tried again without any prompt; lastSignOutUnfinished says what still is. Meant for after
    // the first paint.
    void retryUnfinishedSignOut();

Q_SIGNALS:
    void signedIn(const velmorand::auth::Session& session);
    void signingOutStarted();
    void signedOut(const velmorand::auth::LogoutOutcome& outcome);
    void lastSignOutUnfinished(const velmorand::auth::LogoutOutcome& outcome);

private:
    void readKeptTokens(const Session& restored);

    QString baseURL_;
    RequestOptions requestOptions_;
    Ending ending_;
    std::optional<Session> session_;
    // The session as restore() found it, for the work that follows the first paint.
    std::optional<Session> restored_;
    bool signingOut_ = false;
};

}  // namespace velmorand::auth
