// The program's side of the live channel: the connection loop itself (net::Channel) is made in
// the network module, once the connection is needed.

#include "ws/client.h"

#include "core/workers.h"
#include "net/net.h"

#include <mutex>

using namespace Qt::StringLiterals;

namespace velmorand::ws {

// The first dial's hold lives here and nowhere else: the module's channel is asked to connect
// only once the client is asked to and nothing holds it. Until then the client only notes what it
// was asked: the window holds the first dial until it is on screen, and only then is the module
// opened and its channel made. Releasing the dial or sending a message makes the channel (a
// message sent while the dial is held waits in its queue for the first connection).
class Client::Impl {
public:
    Impl(QString url, MsgCallback onMsg, StateCallback onState, Timings timings)
        : url_(std::move(url)),
          onMsg_(std::move(onMsg)),
          onState_(std::move(onState)),
          timings_(timings) {}

    void connect() {
        std::unique_lock lock(mutex_);
        connectAsked_ = true;
        if (!held_) {
            dialIfAsked(lock);
        }
    }

    // Holds nothing once the channel has been asked to connect: its loop already runs.
    void hold() {
        const std::lock_guard lock(mutex_);
        held_ = true;
    }

    void release() {
        std::unique_lock lock(mutex_);
        held_ = false;
        dialIfAsked(lock);
    }

    bool send(const models::WSOut& message) {
        std::unique_lock lock(mutex_);
        return openOrReport(lock) && channel_->enqueue(message);
    }

private:
    // Opens the module's channel; connects it when the client has been asked to.
    void dialIfAsked(std::unique_lock<std::mutex>& lock) {
        if (openOrReport(lock) && connectAsked_) {
            channel_->connect();
        }
    }

    // Makes the module's channel. A module that cannot be opened is reported once as the
    // channel's state, from a thread of its own as the module's client reports (never the
    // caller's, which may be the UI thread); the client then stays closed.
    bool openOrReport(std::unique_lock<std::mutex>& lock) {
        if (channel_) {
            return true;
        }
        if (failed_) {
            return false;
        }
        const auto network = net::network();
        if (!network) {
            failed_ = true;
            const auto report = [onState = onState_, text = network.error().message()] {
                onState(false, u"Connexion impossible — "_s + text);
            };
            core::startWorker({"velmorand-wsnote", report, {}});
            lock.unlock();
            return false;
        }
        channel_ = (*network)->newChannel(url_, std::move(onMsg_), std::move(onState_), timings_);
        return true;
    }

    std::mutex mutex_;
    QString url_;
    MsgCallback onMsg_;
    StateCallback onState_;
    Timings timings_;
    bool held_ = false;
    bool connectAsked_ = false;
    bool failed_ = false;
    std::unique_ptr<net::Channel> channel_;
};

std::unique_ptr<Client> Client::New(QString url, MsgCallback onMsg, StateCallback onState,
                                    Timings timings) {
    return std::unique_ptr<Client>(new Client(
        std::make_unique<Impl>(std::move(url), std::move(onMsg), std::move(onState), timings)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() = default;

void Client::Connect() {
    impl_->connect();
}

void Client::HoldFirstDial() {
    impl_->hold();
}

void Client::ReleaseFirstDial() {
    impl_->release();
}

bool Client::SendMsg(const models::WSOut& message) {
    return impl_->send(message);
}

}  // namespace velmorand::ws
