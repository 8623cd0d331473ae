#pragma once

#include <QObject>

#include <atomic>

namespace velmorand::net {

// What the system tells about the network's health, for every channel of the process: waking
// from sleep (logind's PrepareForSleep(false) on the system bus) and a change of network
// (NetworkManager's StateChanged, on the same bus). Where neither exists nothing is emitted.
//
// It listens on a thread of its own, so that a slow or stuck system bus never holds a channel,
// started by the first call of instance() and stopped with the application.
class SystemEvents : public QObject {
    Q_OBJECT
public:
    static SystemEvents& instance();

    // True once it listens to what the system offers (which may be nothing).
    bool listening() const { return listening_; }

Q_SIGNALS:
    void resumed();
    void networkChanged();

private Q_SLOTS:
    void prepareForSleep(bool sleeping);
    void networkStateChanged(uint state);

private:
    SystemEvents() = default;
    void listen();

    std::atomic<bool> listening_ = false;
};

}  // namespace velmorand::net
