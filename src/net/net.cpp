// The program's side of net.h: every call goes to the process's Network, the module's unless a
// program installed its own.
#include "net/net.h"

#include "net/loader.h"

#include <atomic>

namespace velmorand::net {
namespace {

// A function-local static is initialised at the first call, so useInProcess() works even from
// another file's static initialiser. Null stands for nothing installed.
std::atomic<Network*>& inProcess() {
    static std::atomic<Network*> network = nullptr;
    return network;
}

}  // namespace

void useInProcess(Network* network) {
    inProcess() = network;
}

Result<Network*> network() {
    // One load serves both the test and the return, so a concurrent store cannot slip in between.
    // An installed network is returned without the module being opened.
    if (Network* own = inProcess().load()) {
        return own;
    }
    return netmodule::open();
}

Result<Response> send(const Request& request) {
    const auto net = network();
    if (!net) {
        return core::fail(net.error());
    }
    return (*net)->send(request);
}

Result<void> stream(const Request& request, qint64 chunkSize, const StreamHandlers& handlers) {
    const auto net = network();
    if (!net) {
        return core::fail(net.error());
    }
    return (*net)->stream(request, chunkSize, handlers);
}

Sha256::Sha256() {
    // A constructor cannot return the error, so digest_ stays null: addData() then ignores its
    // input and result() is empty.
    if (const auto net = network()) {
        digest_ = (*net)->newSha256();
    }
}

Sha256::~Sha256() = default;

void Sha256::addData(QByteArrayView data) {
    if (digest_) {
        digest_->add(data);
    }
}

QByteArray Sha256::result() {
    return digest_ ? digest_->finish() : QByteArray();
}

}  // namespace velmorand::net
