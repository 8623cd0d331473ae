#pragma once

#include "app/instanceclaim.h"
#include "core/workers.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <vector>

struct pollfd;

namespace velmorand::app {

// The one-client mutex of a user: an flock on "<id>.lock" in $XDG_RUNTIME_DIR (or, where there
// is none, in the user's private state directory, core::datadirs::stateDir), which the kernel
// drops with its holder, so a killed client leaves nothing that blocks. Beside it, the holder
// listens on the Unix socket "<id>.socket", where later starts send their activation request;
// a thread of its own answers them, whatever the UI thread is doing. The directory is the user's
// own, so another user's client is never seen.
class LockClaim {
public:
    // `handler` gets each request the holder takes, on the serving thread.
    LockClaim(const QString& desktopId, ActivationHandler handler);
    ~LockClaim();
    LockClaim(const LockClaim&) = delete;
    LockClaim& operator=(const LockClaim&) = delete;

    // Takes the lock and starts serving, or hands the request to the holder. A holder that is
    // not listening yet, or is handing over, is tried again until `deadline`; one that takes the
    // request but gives no word by then is taken for hung.
    ClaimResult claim(const ActivationRequest& request, Deadline deadline);
    // Stops answering and drops the lock. Any thread.
    void release();

    // The directory of the lock and the socket, or empty when no private one can be had.
    static QByteArray lockDirectory();
    // Where the lock would go when the runtime directory is unusable, as a person reads it.
    static QString fallbackPlace();

    struct Peer;

private:
    bool takeLock();
    bool startServing();
    void serve();
    void hearPeers(std::vector<Peer>& peers, const std::vector<pollfd>& ready);
    void acceptPeers(std::vector<Peer>& peers);
    void answer(int peer, const QByteArray& message);

    QByteArray lockPath_;
    QByteArray socketPath_;
    const ActivationHandler handler_;
    std::atomic<int> lockFd_ = -1;
    int listenFd_ = -1;
    // Wakes the serving thread to end; shared with its stop hook, which may come after this.
    struct Wake;
    std::shared_ptr<const Wake> wake_;
    core::JoinableWorker server_;
};

// "activate\nactivation-token=…\ndesktop-startup-id=…\n", and back.
QByteArray encodeRequest(const ActivationRequest& request);
ActivationRequest decodeRequest(const QByteArray& message);

}  // namespace velmorand::app
