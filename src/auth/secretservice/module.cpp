// The keyring module's side: its Secret Service client, handed to the program that opens it.
#include "auth/secretservice/secretservice.h"
#include "net/moduleapi.h"

#include <cstring>

using namespace velmorand;

extern "C" __attribute__((visibility("default"))) const keyringmodule::Backend*
velmorand_keyring_api(int revision, const char* build) {
    static_assert(std::is_same_v<decltype(&velmorand_keyring_api), keyringmodule::EntryPoint>);
    if (revision != keyringmodule::apiRevision || std::strcmp(build, netmodule::buildId) != 0) {
        return nullptr;
    }
    return &secretservice::backend();
}
