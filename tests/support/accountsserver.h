#pragma once

#include "devserver/server.h"

#include <memory>

namespace velmorand::testsupport {

// The dev server serving its accounts (the demo user among them), listening on loopback; null
// when it could not listen. Tests check it with QVERIFY, then reach it by baseUrl().
std::unique_ptr<devserver::Server> startAccountsServer();

}  // namespace velmorand::testsupport
