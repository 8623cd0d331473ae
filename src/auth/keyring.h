#pragma once

#include "core/error.h"

#include <QString>

#include <chrono>
#include <optional>

namespace velmorand::auth::keyring {

// The desktop's Secret Service (org.freedesktop.secrets on the session bus: GNOME Keyring,
// KWallet, KeePassXC), spoken to over Qt DBus. Every call waits on the calling thread in a
// local event loop that paints but takes no input, and a service that does not answer a call
// within callTimeout counts as absent. Only an unlock prompt, which a person answers, may take
// longer, up to promptTimeout.
inline constexpr std::chrono::milliseconds callTimeout{1000};
inline constexpr std::chrono::milliseconds promptTimeout{std::chrono::seconds(60)};

// Whether an exchange may ask the person to unlock the keyring. Nothing that runs unasked
// (the move of an old file's tokens at start) does.
enum class Prompting { Allowed, Refused };

// The secret of one stored session.
struct Tokens {
    QString access;
    QString refresh;
};

// A failed exchange's text is English, for the debug log only; its kind says what the caller may
// do (Locked: unlock and ask again; Absent: no service; TimedOut: a service that fell silent).

// Stores the tokens of the session whose file is `sessionFile` as the one item of the client
// for that file in the default collection, replacing an earlier one.
core::Result<void> Store(const QString& sessionFile, const Tokens& tokens, Prompting prompting);

// The stored tokens for `sessionFile`; none when there is no such item.
core::Result<std::optional<Tokens>> Read(const QString& sessionFile, Prompting prompting);

// Removes the client's items for `sessionFile`; no item, or no Secret Service, is no failure.
core::Result<void> Remove(const QString& sessionFile, Prompting prompting);

}  // namespace velmorand::auth::keyring
