// Linked into programs that run the network half in their own process (tests, benchmarks)
// rather than open the module: the implementation becomes the process's network before main.
#include "net/module/impl.h"

namespace {

const bool installed = [] {
    velmorand::net::useInProcess(&velmorand::net::implementation());
    return true;
}();

}  // namespace
