#pragma once

#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace velmorand::app {

// What a start of the client hands to the one already running, so that the desktop lets that
// window come forward: Wayland's xdg-activation token and X11's startup-notification id, as
// the launcher passed them in the environment.
struct ActivationRequest {
    QString activationToken;
    QString startupId;

    static ActivationRequest fromEnvironment();
};

// A token as it may travel on: printable ASCII without spaces, at most 512 characters;
// anything else gives an empty token.
QString cleanToken(const QString& token);

// Raises and activates `window`, restoring it when minimised. On Wayland the request's token
// goes where Qt's shell integration reads it at the activation.
void bringForward(QWidget* window, const ActivationRequest& request);

class InstanceClaim;

// One client per user and login session. The client owns the session-bus name of its desktop id
// and answers org.freedesktop.Application's Activate there; without a session bus, a lock and a
// socket in $XDG_RUNTIME_DIR stand in for the name. A later start asks the owner to bring its
// window forward and ends.
class SingleInstance {
public:
    enum class Outcome {
        First,           // this process is the user's client
        AlreadyRunning,  // the running client took the request: end with status 0
    };

    // Starts the claim at once, on another thread, while the application sets itself up.
    explicit SingleInstance(const QString& desktopId,
                            ActivationRequest request = ActivationRequest::fromEnvironment());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The claim's outcome, waited for a few seconds at most. A client that does not answer, or
    // a claim that cannot be made at all, gives First: a start never ends without a client.
    Outcome settle();

    // From now on each later start brings `window` forward.
    void serve(QWidget* window);

    // Gives the name or the lock up for good, so that a client started from now on takes it
    // instead of handing itself to this one, which is about to quit. Any thread.
    void release();

private:
    std::shared_ptr<InstanceClaim> claim_;
};

// The client's start for one user: opens the window made by `openWindow` when this process is
// the first client, and then runs the event loop; ends at once with status 0 when another
// client took the start. `beforeWindow` runs meanwhile, whatever the outcome.
int runSingleClient(const QString& desktopId, const std::function<void()>& beforeWindow,
                    const std::function<std::unique_ptr<QWidget>()>& openWindow);

}  // namespace velmorand::app
