#pragma once

#include "net/channel.h"

// The live channel's settings and callbacks under the names the program's side uses; they are
// defined once, in net/channel.h, where the connection loop reads them too.
namespace velmorand::ws {

using net::MsgCallback;
using net::StateCallback;
using net::Timings;

using net::maxIncomingMessageSize;
using net::queueCapacity;

}  // namespace velmorand::ws
