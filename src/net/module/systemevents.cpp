#include "net/module/systemevents.h"

#include "core/loopthread.h"

#include <QCoreApplication>
#include <QDBusConnection>

using namespace Qt::StringLiterals;

namespace velmorand::net {
namespace {

core::LoopThread* listenerThread = nullptr;

// A system bus that takes the connection and never answers holds the listener's first call for
// as long as libdbus waits; the end does not wait that long.
constexpr std::chrono::milliseconds listenerEndBound{1000};

// With the application: the thread ends, and the listener goes with it.
void stopListening() {
    if (!listenerThread->end(listenerEndBound)) {
        listenerThread->leave();
    }
}

}  // namespace

SystemEvents& SystemEvents::instance() {
    static SystemEvents* const events = [] {
        auto* created = new SystemEvents;
        // Only Qt D-Bus runs there, which the end of the process does not tear down.
        listenerThread = new core::LoopThread("velmorand-sysev", core::WorkerEnd::Abandoned);
        // Once the process has begun to end, no thread starts: the events are then never heard,
        // and the object stays for those that connect to it.
        if (listenerThread->running()) {
            listenerThread->adopt(created);
            listenerThread->post([created] { created->listen(); });
        }
        qAddPostRoutine(stopListening);
        return created;
    }();
    return *events;
}

void SystemEvents::listen() {
    // The system bus's address comes from DBUS_SYSTEM_BUS_ADDRESS, as for every D-Bus client.
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected()) {
        bus.connect(u"org.freedesktop.login1"_s, u"/org/freedesktop/login1"_s,
                    u"org.freedesktop.login1.Manager"_s, u"PrepareForSleep"_s, this,
                    SLOT(prepareForSleep(bool)));
        // NetworkManager's overall state moves whenever a connection comes, goes or changes.
        bus.connect(u"org.freedesktop.NetworkManager"_s, u"/org/freedesktop/NetworkManager"_s,
                    u"org.freedesktop.NetworkManager"_s, u"StateChanged"_s, this,
                    SLOT(networkStateChanged(uint)));
    }
    listening_ = true;
}

void SystemEvents::networkStateChanged(uint) {
    Q_EMIT networkChanged();
}

void SystemEvents::prepareForSleep(bool sleeping) {
    if (!sleeping) {
        Q_EMIT resumed();
    }
}

}  // namespace velmorand::net
