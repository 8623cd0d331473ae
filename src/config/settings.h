#pragma once

#include "config/build_settings.h"

#include <QLatin1StringView>

#include <cstddef>

namespace velmorand::config {

// The settings fixed when the client is built (CMake cache variables), and its desktop id.

namespace detail {
// From pointer and size: the pointer-only form tests the pointer against null, which GCC refuses
// in a constant expression under UBSan's nonnull checks (the asan preset).
template <std::size_t N>
constexpr QLatin1StringView view(const char (&text)[N]) {
    return {text, qsizetype(N - 1)};
}
}  // namespace detail

// Base URL of the service's HTTP side: every endpoint is this text followed by its path.
inline constexpr QLatin1StringView UpdateBaseURL{detail::view(generated::updateBaseUrl)};
// The service's live WebSocket channel.
inline constexpr QLatin1StringView DefaultWSURL{detail::view(generated::defaultWsUrl)};
// Hex fingerprint of the one OpenPGP key trusted to sign updates; empty trusts nothing.
inline constexpr QLatin1StringView UpdateKeyFingerprint{
    detail::view(generated::updateKeyFingerprint)};
// The trusted key's block as the package installs it (with the vendor's revocations and expiry
// changes), imported beside the metadata's key at every signature check. Absolute, or relative
// to the running program's directory.
inline constexpr QLatin1StringView UpdateKeyFile{detail::view(generated::updateKeyFile)};
// The id under which desktops know the client: its desktop entry's name, its AppStream id and
// its Wayland app id (packaging/ installs the first two under it).
inline constexpr QLatin1StringView DesktopId{"fr.velmorand.client"};
// The version this build was made from.
inline constexpr QLatin1StringView ProjectVersion{detail::view(generated::projectVersion)};

}  // namespace velmorand::config
