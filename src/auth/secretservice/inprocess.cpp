// Linked into programs that run the Secret Service client in their own process (tests,
// benchmarks) rather than open the keyring module: it becomes the process's before main.
#include "auth/secretservice/secretservice.h"

namespace {

const bool installed = [] {
    velmorand::keyringmodule::useInProcess(&velmorand::secretservice::backend());
    return true;
}();

}  // namespace
