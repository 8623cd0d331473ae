#pragma once

// The network module's own side of net.h: what implements it, on libcurl, libwslay and OpenSSL.
// Only the module (and programs that run the implementation in their own process) include it.

#include "net/net.h"

namespace velmorand::net {

// The implementation of net.h's Network, one for the process; its first use prepares libcurl.
Network& implementation();

namespace impl {

// net::send and net::stream as net.h tells, on libcurl.
Result<Response> send(const Request& request);
Result<void> stream(const Request& request, qint64 chunkSize, const StreamHandlers& handlers);

// SHA-256 by OpenSSL's EVP interface.
std::unique_ptr<Digest> newSha256();

}  // namespace impl

// The live channel's connection loop (the working half of ws::Client), on a thread of its own.
std::unique_ptr<Channel> newLiveChannel(QString url, MsgCallback onMsg, StateCallback onState,
                                        Timings timings);

// What the live channels of this process have done so far, for tests that must know a step has
// happened, or has not, without waiting for it in real time.
struct ChannelActivity {
    // Live channels made.
    quint64 channelsMade = 0;
    // Connect() requests each channel's loop has dealt with (each dials).
    quint64 connectsTakenIn = 0;
    // Openings begun.
    quint64 dialsStarted = 0;
    // Reads that brought bytes from the server, each counted once the channel has dealt with
    // them (its watch included): an answer must be in before a test clock passes the time it was
    // awaited.
    quint64 readsTakenIn = 0;
};
ChannelActivity channelActivity();

}  // namespace velmorand::net
