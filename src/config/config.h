#pragma once

#include "config/build_settings.h"

#include <QLatin1StringView>

namespace velmorand::config {

// Base URL of the service's HTTP side: every endpoint is this text followed by its path.
inline constexpr QLatin1StringView UpdateBaseURL{generated::updateBaseUrl};
// The service's live WebSocket channel.
inline constexpr QLatin1StringView DefaultWSURL{generated::defaultWsUrl};
// Hex fingerprint of the one OpenPGP key trusted to sign updates; empty trusts nothing.
inline constexpr QLatin1StringView UpdateKeyFingerprint{generated::updateKeyFingerprint};
// The version this build was made from.
inline constexpr QLatin1StringView ProjectVersion{generated::projectVersion};

}  // namespace velmorand::config
