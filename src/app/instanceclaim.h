#pragma once

#include "app/singleinstance.h"

#include <chrono>
#include <functional>

namespace velmorand::app {

// How one way of claiming the client (the session bus, or the runtime-directory lock) ended.
enum class ClaimResult {
    Owned,        // this process holds the claim
    Handed,       // the holder took the activation request
    Unanswered,   // a holder exists but did not take the request in time
    Unavailable,  // this way cannot be used here (no bus, no runtime directory)
};

using Deadline = std::chrono::steady_clock::time_point;
using ActivationHandler = std::function<void(const ActivationRequest&)>;

// A holder that is handing over to its successor refuses activation requests with this D-Bus
// error; the successor then waits for the name instead.
inline constexpr auto quittingErrorName = "fr.velmorand.client.Error.Quitting";

// Between two tries while a holder hands over or sets itself up.
inline constexpr std::chrono::milliseconds claimRetryPause{50};

}  // namespace velmorand::app
