// The network module's side: its net::Network, handed to the program that opens it.

#include "net/module/impl.h"
#include "net/moduleapi.h"

#include <cstring>

using namespace velmorand;

extern "C" __attribute__((visibility("default"))) net::Network* velmorand_net_api(
    int revision, const char* build, debug::StandardStreamWriter writer,
    core::WorkerStarter starter) {
    static_assert(std::is_same_v<decltype(&velmorand_net_api), netmodule::EntryPoint>);
    if (revision != netmodule::apiRevision || std::strcmp(build, netmodule::buildId) != 0) {
        return nullptr;
    }
    debug::UseStandardStreamWriter(writer);
    core::useWorkerStarter(starter);
    return &net::implementation();
}
