#pragma once

namespace velmorand::core {

// The address that names no bus and fails at once: what a process without a usable session bus
// is given, so that nothing in it waits on one.
inline constexpr char noBus[] = "disabled:";

// True when the environment names a session bus: DBUS_SESSION_BUS_ADDRESS (but noBus), or a
// "bus" socket in XDG_RUNTIME_DIR. Without one, the session bus is not asked for at all: libdbus
// would otherwise try to start one of its own (X11 autolaunch).
bool sessionBusConfigured();

}  // namespace velmorand::core
