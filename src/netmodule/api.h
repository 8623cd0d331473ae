#pragma once

// The network half of the client program (HTTP and the live channel, on Qt Network and Qt
// WebSockets) is a module the program opens once its window is on screen: those two libraries and
// the eight they bring would otherwise be loaded and relocated before the window could be built.
// The module hands the program this table. Both sides are built from this header in one build.

#include "core/http.h"
#include "debug/stdstream.h"
#include "ws/client.h"

namespace velmorand::netmodule {

// A live channel inside the module; the program only holds it.
struct Channel;

struct Api {
    core::Result<core::http::Response> (*send)(const core::http::Request& request);
    core::Result<void> (*stream)(const core::http::Request& request, qint64 chunkSize,
                                 const core::http::StreamHandlers& handlers);

    Channel* (*newChannel)(QString url, ws::MsgCallback onMsg, ws::StateCallback onState,
                           ws::Timings timings);
    void (*deleteChannel)(Channel* channel);
    void (*connect)(Channel* channel);
    void (*holdFirstDial)(Channel* channel);
    void (*releaseFirstDial)(Channel* channel);
    bool (*sendMsg)(Channel* channel, const models::WSOut& message);
};

// Changes whenever Api, or a type it passes, changes. A module of another revision, or of
// another build of the program (even of the same version), refuses to hand its table over.
inline constexpr int apiRevision = 4;
// This build's identifier: a digest of the sources and settings it was built from (buildid.cmake).
extern const char buildId[];

// The module's file, beside the program, and its one exported function.
inline constexpr char moduleFileName[] = "velmorand-net.so";
inline constexpr char entryPointName[] = "velmorand_net_api";
// The program hands over its standard-stream writer, which the module then writes through.
using EntryPoint = const Api* (*)(int revision, const char* buildId,
                                  debug::StandardStreamWriter writer);

}  // namespace velmorand::netmodule
