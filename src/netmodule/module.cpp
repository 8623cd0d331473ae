// The network module's side: the program's HTTP and live channel behind the table of api.h.

#include "config/config.h"
#include "netmodule/api.h"

#include <cstring>

using namespace velmorand;

namespace {

// api.h only declares Channel: the pointer is really a ws::Client, cast back here, so pass nothing
// but what newChannel returned.
ws::Client& client(netmodule::Channel* channel) {
    return *reinterpret_cast<ws::Client*>(channel);
}

const netmodule::Api table{
    .send = &core::http::send,
    .stream = &core::http::stream,
    .newChannel =
        [](QString url, ws::MsgCallback onMsg, ws::StateCallback onState, ws::Timings timings) {
            // release() ends the unique_ptr's ownership: the caller now holds the client, and
            // deleteChannel is what frees it.
            return reinterpret_cast<netmodule::Channel*>(
                ws::Client::New(std::move(url), std::move(onMsg), std::move(onState), timings)
                    .release());
        },
    .deleteChannel = [](netmodule::Channel* channel) { delete &client(channel); },
    .connect = [](netmodule::Channel* channel) { client(channel).Connect(); },
    .holdFirstDial = [](netmodule::Channel* channel) { client(channel).HoldFirstDial(); },
    .releaseFirstDial = [](netmodule::Channel* channel) { client(channel).ReleaseFirstDial(); },
    .sendMsg = [](netmodule::Channel* channel,
                  const models::WSOut& message) { return client(channel).SendMsg(message); },
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const netmodule::Api* velmorand_net_api(
    int revision, const char* build, debug::StandardStreamWriter writer) {
    // The caller finds this function by name, with no type check, so a signature that drifts from
    // EntryPoint must stop the build here.
    static_assert(std::is_same_v<decltype(&velmorand_net_api), netmodule::EntryPoint>);
    // strcmp compares the text, since the two identifiers lie in different binaries. A refusal
    // returns before the writer is installed or HTTP initialised.
    if (revision != netmodule::apiRevision || std::strcmp(build, netmodule::buildId) != 0) {
        return nullptr;
    }
    debug::UseStandardStreamWriter(writer);
    core::http::initialize();
    return &table;
}
