/*
 * Sets up the accounts before the server listens, so that the first request to arrive already
 * finds them.
 */
#include "accountsserver.h"

#include "devserver/accounts.h"

namespace velmorand::testsupport {

std::unique_ptr<devserver::Server> startAccountsServer() {
    auto server = std::make_unique<devserver::Server>();
    devserver::installAccounts(*server);
    if (server->listenLocal() == 0) {
        return nullptr;
    }
    return server;
}

}  // namespace velmorand::testsupport
