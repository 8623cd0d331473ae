#pragma once

// The network half of the client program (net/net.h: HTTP, the digest and the live channel, on
// libcurl, libwslay and OpenSSL) is a module the program opens once its window is on screen: those
// libraries and the ones they bring would otherwise be loaded and relocated before the window
// could be built. The module hands the program its net::Network. Both sides are built from this
// header in one build.

#include "core/workers.h"
#include "debug/stdstream.h"
#include "net/net.h"

namespace velmorand::netmodule {

// Changes whenever net::Network, or a type it passes, changes. A module of another revision, or
// of another build of the program (even of the same version), refuses to hand its network over.
inline constexpr int apiRevision = 9;
// This build's identifier: a digest of the sources and settings it was built from (buildid.cmake).
extern const char buildId[];

// The module's file, beside the program, and its one exported function.
inline constexpr char moduleFileName[] = "velmorand-net.so";
inline constexpr char entryPointName[] = "velmorand_net_api";
// The program hands over its standard-stream writer, which the module then writes through, and
// its worker starter, so that the end of the process knows the module's threads too.
using EntryPoint = net::Network* (*)(int revision, const char* buildId,
                                     debug::StandardStreamWriter writer,
                                     core::WorkerStarter starter);

}  // namespace velmorand::netmodule
