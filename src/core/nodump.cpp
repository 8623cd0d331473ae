/*
 * Shuts the calling process off from core dumps and ptrace access.
 */
#include "core/nodump.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

namespace velmorand::core {

void forbidCoreDumps() {
    ::prctl(PR_SET_DUMPABLE, 0);
    // The hard limit drops to 0 too, so an unprivileged process cannot raise it again.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
}

void protectClientMemory() {
#ifndef VELMORAND_RELEASE_BUILD
    // Read before Qt is up: plain getenv.
    if (const char* allow = std::getenv("VELMORAND_ALLOW_CORE_DUMPS");
        allow && std::strcmp(allow, "1") == 0) {
        return;
    }
#endif
    forbidCoreDumps();
}

}  // namespace velmorand::core
