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
class Activations;

// One client per user. Every start takes the user's lock (LockClaim); the holder answers later
// starts on its socket and desktops on the session-bus name of its desktop id
// (org.freedesktop.Application), each from a thread of its own. A later start asks the holder to
// bring its window forward and ends; when the holder does not answer, it ends all the same.
class SingleInstance {
public:
    enum class Outcome {
        First,           // this process is the user's client
        AlreadyRunning,  // the running client took the request: end with status 0
        Unresponsive,    // a client runs but does not answer: end without a client of our own
        NoPrivateLock,   // no place only the user can write holds the lock: end, saying so
    };

    // Starts the claim at once, on another thread, while the application sets itself up.
    explicit SingleInstance(const QString& desktopId,
                            ActivationRequest request = ActivationRequest::fromEnvironment());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The claim's outcome, within a few seconds. A claim that cannot be made at all (no private
    // directory for the lock) gives NoPrivateLock: a client without its lock could run twice.
    Outcome settle();

    // True when the claim has already settled on another client's being there (it took the
    // request, or does not answer); false while it has not settled yet. Does not wait.
    bool anotherClientRuns() const;

    // Brings `window` forward for the activation that came before it was shown, if any, and for
    // each later one. UI thread.
    void serve(QWidget* window);

    // Gives the lock and the name up for good, so that a client started from now on takes them
    // instead of handing itself to this one, which is about to quit. Any thread.
    void release();

private:
    std::shared_ptr<Activations> activations_;
    std::unique_ptr<InstanceClaim> claim_;
};

// What a start prepares before it knows whether it is the user's client: the window, composed
// but not shown, and the call that starts its work (files, channel, update check) once it is.
struct PendingWindow {
    std::unique_ptr<QWidget> window;
    std::function<void()> start;
};

// The text a start shows when the user's client runs but does not answer.
QString unresponsiveClientText();

// The text a start shows when its lock has no private place.
QString noPrivateLockText();

// The client's start for one user: composes the window made by `composeWindow` while the claim
// settles (unless it has already settled on another client); when this process is the first
// client, starts it, shows it and runs the event loop.
// Ends at once with status 0 when another client took the start, and with status 1, after
// saying so, when the running client does not answer or the lock has no private place.
// `beforeWindow` runs first, whatever the outcome.
int runSingleClient(const QString& desktopId, const std::function<void()>& beforeWindow,
                    const std::function<PendingWindow()>& composeWindow);

}  // namespace velmorand::app
