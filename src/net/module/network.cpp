/*
 * Puts the module's own functions behind the Network interface through one stateless object that
 * forwards each call and is shared by the whole process.
 */
#include "net/module/curlsupport.h"
#include "net/module/impl.h"

namespace velmorand::net {
namespace {

class CurlNetwork final : public Network {
public:
    // Runs before a caller can hold the object, so no request made through it precedes curl's
    // setup.
    CurlNetwork() { initializeCurl(); }

    Result<Response> send(const Request& request) override { return impl::send(request); }
    Result<void> stream(const Request& request, qint64 chunkSize,
                        const StreamHandlers& handlers) override {
        return impl::stream(request, chunkSize, handlers);
    }
    std::unique_ptr<Digest> newSha256() override { return impl::newSha256(); }
    std::unique_ptr<Channel> newChannel(QString url, MsgCallback onMsg, StateCallback onState,
                                        Timings timings) override {
        return newLiveChannel(std::move(url), std::move(onMsg), std::move(onState), timings);
    }
};

}  // namespace

Network& implementation() {
    // Built on the first call, once even if threads race; callers borrow it.
    static CurlNetwork network;
    return network;
}

}  // namespace velmorand::net
