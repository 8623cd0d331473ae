#pragma once

#include "core/error.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace velmorand::auth::keyring {

// The desktop's Secret Service (org.freedesktop.secrets on the session bus: GNOME Keyring,
// KWallet, KeePassXC), through libsecret. Every exchange runs on the GLib main context that Qt's
// event loop drives, so nothing blocks while the service thinks or a person answers its prompt.
// Nothing here ever dismisses a prompt that a service shows: an answer is the person's.
//
// The secret is bytes; what they mean is the caller's business.

// How long a caller that cannot go on without an answer waits for one. The exchange itself is
// not stopped then: its answer, when it comes, still goes to the `late` receiver.
inline constexpr std::chrono::milliseconds callTimeout{1000};

// Whether an exchange may show the person the service's prompts (an unlock, an access
// confirmation, a confirmation of deletion). Nothing that runs unasked does: a prompt it would
// need is never shown, and the exchange fails with ErrorKind::Locked.
enum class Prompting { Allowed, Refused };

// Failures carry their kind: Absent (no bus, no Secret Service), Locked (a prompt would be
// needed and was not allowed), Refused (the person dismissed the prompt), TimedOut (no answer
// within D-Bus's own bound, or callTimeout for the bounded forms), Failed otherwise.
template <class T>
using Reply = std::function<void(core::Result<T>)>;

// Stores `secret` as the one item of the client for the session file `sessionFile` in the default
// collection, replacing an earlier one.
void StoreAsync(const QString& sessionFile, const QByteArray& secret, Prompting prompting,
                Reply<void> done);

// The stored secret for `sessionFile`; none when there is no such item.
void ReadAsync(const QString& sessionFile, Prompting prompting,
               Reply<std::optional<QByteArray>> done);

// Removes the client's items for `sessionFile`. No item is no failure; no Secret Service is an
// Absent one (an item may still lie in a keyring whose service is not running).
void RemoveAsync(const QString& sessionFile, Prompting prompting, Reply<void> done);

// The same, for a caller that waits: on the calling thread, painting but taking no input, for
// at most callTimeout. Past that the result is a TimedOut failure and the exchange goes on; its
// real answer then goes to `late`, when given.
core::Result<void> Store(const QString& sessionFile, const QByteArray& secret, Prompting prompting,
                         Reply<void> late = {});
core::Result<std::optional<QByteArray>> Read(const QString& sessionFile, Prompting prompting,
                                             Reply<std::optional<QByteArray>> late = {});

}  // namespace velmorand::auth::keyring
