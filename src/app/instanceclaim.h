#pragma once

#include "app/singleinstance.h"

#include <chrono>
#include <functional>

namespace velmorand::app {

// How the claim of the client (the per-user lock) ended.
enum class ClaimResult {
    Owned,        // this process holds the lock
    Handed,       // the holder took the activation request
    Unanswered,   // a holder exists but did not take the request in time
    Unavailable,  // there is no private directory for the lock
};

using Deadline = std::chrono::steady_clock::time_point;
using ActivationHandler = std::function<void(const ActivationRequest&)>;

// A holder that is handing over to its successor refuses activation requests on the bus with
// this D-Bus error.
inline constexpr auto quittingErrorName = "fr.velmorand.client.Error.Quitting";

// Between two tries while a holder hands over or sets itself up.
inline constexpr std::chrono::milliseconds claimRetryPause{50};

}  // namespace velmorand::app
