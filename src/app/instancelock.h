#pragma once

#include "app/instanceclaim.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>

class QSocketNotifier;

namespace velmorand::app {

// The claim without a session bus: an flock on "<id>.lock" in $XDG_RUNTIME_DIR, which the
// kernel drops with its holder (a killed client leaves nothing that blocks), and a Unix socket
// "<id>.socket" beside it on which later starts send their activation request. The directory is
// the user's own, so another user's client is never seen.
class LockClaim {
public:
    explicit LockClaim(const QString& desktopId);
    ~LockClaim();
    LockClaim(const LockClaim&) = delete;
    LockClaim& operator=(const LockClaim&) = delete;

    // Takes the lock and listens, or hands the request to the holder. A holder that is not
    // listening yet, or is handing over, is tried again until `deadline`.
    ClaimResult claim(const ActivationRequest& request, Deadline deadline);
    // Listens for requests on the UI thread.
    void serve(ActivationHandler handler);
    // Stops listening and drops the lock. Any thread.
    void release();

private:
    bool takeLock();
    bool listen();
    void acceptRequest();

    QByteArray lockPath_;
    QByteArray socketPath_;
    std::atomic<int> lockFd_ = -1;
    std::atomic<int> listenFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    ActivationHandler handler_;
};

// "activate\nactivation-token=…\ndesktop-startup-id=…\n", and back.
QByteArray encodeRequest(const ActivationRequest& request);
ActivationRequest decodeRequest(const QByteArray& message);

}  // namespace velmorand::app
