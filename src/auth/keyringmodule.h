#pragma once

// The Secret Service client (secretservice/, on libsecret) is a module the program opens the first
// time it speaks to the keyring, always after its window is on screen: libsecret and the GIO,
// GObject, libmount, libblkid and SELinux libraries it brings would otherwise be loaded and
// relocated before the window could be built. Both sides are built from this header in one build.

#include "auth/keyring.h"

namespace velmorand::keyringmodule {

// Changes whenever Backend, or a type it passes, changes. A module of another revision, or of
// another build of the program, refuses to hand its backend over.
inline constexpr int apiRevision = 1;

// The three exchanges, as keyring.h describes them.
struct Backend {
    void (*storeAsync)(const QString& sessionFile, const QByteArray& secret,
                       auth::keyring::Prompting prompting, auth::keyring::Reply<void> done);
    void (*readAsync)(const QString& sessionFile, auth::keyring::Prompting prompting,
                      auth::keyring::Reply<std::optional<QByteArray>> done);
    void (*removeAsync)(const QString& sessionFile, auth::keyring::Prompting prompting,
                        auth::keyring::Reply<void> done);
};

// The module's file, beside the program, and its one exported function, which takes the
// program's build identifier (netmodule::buildId).
inline constexpr char moduleFileName[] = "velmorand-keyring.so";
inline constexpr char entryPointName[] = "velmorand_keyring_api";
using EntryPoint = const Backend* (*)(int revision, const char* buildId);

// Makes `backend` the process's instead of the module's (tests, benchmarks: before main).
void useInProcess(const Backend* backend);

}  // namespace velmorand::keyringmodule
