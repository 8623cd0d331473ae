#pragma once

#include "net/module/httpexchange.h"

#include <memory>

// The HTTP loop: every exchange of the process runs on one thread, on curl's multi interface,
// driven by the readiness of its sockets and by curl's timer; the request's own bounds (its time
// limit, its silence limit) are kept there on the process's clock. The thread starts with the
// first request and ends after a short while with none.
namespace velmorand::net::http {

// Hands `order` to the loop, which reports to `delivery`; false, running nothing, once the process
// has begun to end.
bool start(Order order, std::shared_ptr<Delivery> delivery);

}  // namespace velmorand::net::http
