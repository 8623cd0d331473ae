#pragma once

#include <optional>

namespace velmorand::app {

// The program's options, read before anything else runs: `--version` and `--help` answer on
// standard output without a display and without touching any file; anything else but no
// argument at all prints the usage on standard error. Gives the exit status when the program
// should end there, nothing when it should open its window.
std::optional<int> HandleCommandLine(int argc, const char* const* argv);

}  // namespace velmorand::app
