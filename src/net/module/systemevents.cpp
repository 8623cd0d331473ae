#include "net/module/systemevents.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QThread>

using namespace Qt::StringLiterals;

namespace velmorand::net {
namespace {

QThread* listenerThread = nullptr;

// With the application: the thread ends, and the listener goes with it.
void stopListening() {
    listenerThread->quit();
    listenerThread->wait();
}

}  // namespace

SystemEvents& SystemEvents::instance() {
    static SystemEvents* const events = [] {
        auto* created = new SystemEvents;
        listenerThread = new QThread;
        listenerThread->setObjectName(u"velmorand-sysev"_s);
        created->moveToThread(listenerThread);
        QObject::connect(listenerThread, &QThread::finished, created, &QObject::deleteLater);
        listenerThread->start(QThread::LowPriority);
        QMetaObject::invokeMethod(created, &SystemEvents::listen, Qt::QueuedConnection);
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
