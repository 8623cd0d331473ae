#pragma once

namespace velmorand::core {

// True when the environment names a session bus: DBUS_SESSION_BUS_ADDRESS, or a "bus" socket
// in XDG_RUNTIME_DIR. Without one, the session bus is not asked for at all: libdbus would
// otherwise try to start one of its own (X11 autolaunch).
bool sessionBusConfigured();

}  // namespace velmorand::core
