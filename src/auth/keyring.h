#pragma once

#include <QString>

#include <chrono>
#include <expected>
#include <optional>

namespace velmorand::auth::keyring {

// The desktop's Secret Service (org.freedesktop.secrets on the session bus: GNOME Keyring,
// KWallet, KeePassXC), spoken to over Qt DBus. Every call waits on the calling thread in a
// local event loop that paints but takes no input, and a service that does not answer a call
// within callTimeout counts as absent. Only an unlock prompt, which a person answers, may take
// longer, up to promptTimeout.
inline constexpr std::chrono::milliseconds callTimeout{1000};
inline constexpr std::chrono::milliseconds promptTimeout{std::chrono::seconds(60)};

// Why an exchange failed, in English, for the debug log only.
template <class T>
using Outcome = std::expected<T, QString>;

// Whether an exchange may ask the person to unlock the keyring. Nothing that runs unasked
// (the move of an old file's tokens at start) does.
enum class Prompting { Allowed, Refused };

// The secret of one stored session.
struct Tokens {
    QString access;
    QString refresh;
};

// Stores the tokens of the session whose file is `sessionFile` as the one item of the client
// for that file in the default collection, replacing an earlier one.
Outcome<void> Store(const QString& sessionFile, const Tokens& tokens, Prompting prompting);

// The stored tokens for `sessionFile`; none when there is no such item.
Outcome<std::optional<Tokens>> Read(const QString& sessionFile, Prompting prompting);

// Removes the client's items for `sessionFile`; no item, or no Secret Service, is no failure.
Outcome<void> Remove(const QString& sessionFile, Prompting prompting);

}  // namespace velmorand::auth::keyring
