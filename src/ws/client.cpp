// The program's side of the live channel: the connection loop itself (net::Channel) is made in
// the network module, once the connection is needed.

#include "ws/client.h"

#include "core/workers.h"
#include "net/net.h"

#include <mutex>

using namespace Qt::StringLiterals;

namespace velmorand::ws {

// Until the connection is needed, the client only notes what it was asked: the window holds the
// first dial until it is on screen, and only then is the module opened and its client made, with
// the same calls in the same order. Connecting without a held dial, releasing the dial or
// sending a message needs the connection.
class Client::Impl {
public:
    Impl(QString url, MsgCallback onMsg, StateCallback onState, Timings timings)
        : url_(std::move(url)),
          onMsg_(std::move(onMsg)),
          onState_(std::move(onState)),
          timings_(timings) {}

    void connect() {
        std::unique_lock lock(mutex_);
        if (channel_) {
            channel_->connect();
            return;
        }
        connectAsked_ = true;
        if (!held_) {
            openOrReport(lock);
        }
    }

    void hold() {
        const std::lock_guard lock(mutex_);
        if (channel_) {
            channel_->holdFirstDial();
        } else {
            held_ = true;
        }
    }

    void release() {
        std::unique_lock lock(mutex_);
        if (openOrReport(lock)) {
            channel_->releaseFirstDial();
        }
    }

    bool send(const models::WSOut& message) {
        std::unique_lock lock(mutex_);
        return openOrReport(lock) && channel_->enqueue(message);
    }

private:
    // Makes the module's client and replays what was asked before. A module that cannot be
    // opened is reported once as the channel's state, from a thread of its own as the module's
    // client reports (never the caller's, which may be the UI thread); the client then stays
    // closed.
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
        if (held_) {
            channel_->holdFirstDial();
        }
        if (connectAsked_) {
            channel_->connect();
        }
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
