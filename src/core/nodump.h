#pragma once

namespace velmorand::core {

// Keeps what the process holds in memory (passwords, tokens) off the disk and away from other
// programs of the user: non-dumpable (no ptrace attach, no /proc/PID/mem for them) and a core
// limit of 0. Non-dumpable alone is not enough: with fs.suid_dumpable=2, which systemd sets, the
// kernel still hands such a process's core to systemd-coredump, which stores it unless the
// process's core limit is 0.
void forbidCoreDumps();

// forbidCoreDumps for the client, as the first thing in main. A build that is not a release
// build leaves the process dumpable when VELMORAND_ALLOW_CORE_DUMPS is "1", so that a developer
// can attach a debugger or read a core; a release build ignores the variable.
void protectClientMemory();

}  // namespace velmorand::core
