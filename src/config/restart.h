#pragma once

#include <QString>

#include <functional>

namespace velmorand::config {

// How the running client hands over to the program file that replaced it.

// Starts the program file found at the running program's path (the new one after an
// update) without arguments, detached, its standard streams on /dev/null. Reports nothing.
// The hand-over set by SetBeforeRestart runs first.
void RestartClient();

// What the running client gives up before RestartClient starts its successor (its claim to be
// the user's one client), so that the successor opens the window instead of handing the start
// back to this process, which is about to quit. Empty: nothing. Any thread.
void SetBeforeRestart(std::function<void()> handOver);

}  // namespace velmorand::config
