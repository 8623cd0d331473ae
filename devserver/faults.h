#pragma once

#include "devserver/server.h"

#include <QString>
#include <QStringList>

namespace velmorand::devserver {

class Channel;

// Faults of a hostile service, for watching the client stay bounded and show server text as
// text. Each one is switched on at start (--fault NAME, repeatable) or while the server runs
// (POST /dev/fault?name=NAME, with status=N or size=N where they apply; name=none clears all):
//   endless-update   GET /api/update answers 200 with a body that never ends
//   endless-account  every account request answers `status` (default 200) with a body that
//                    never ends
//   oversize-frame   every greeting is answered with one text frame of `size` bytes (default
//                    2 MiB), sent as a single frame
//   markup           server texts hold markup: the greeting's profile (role, etablissement),
//                    an auth_error reason after it, the sign-in refusal's "error" (every
//                    sign-in is refused), the registration refusal's "detail" and the offered
//                    version of a fixed update offer
//   broken-secret    after each greeting, a frame cut short that holds a token
//   control-bytes    after each greeting, a frame holding ESC sequences, a newline and a
//                    forged "[DEBUG]" line
//   deep-secret      after each greeting, a token nested 2000 levels deep
//   freeze           every open connection, and each new one once its greeting is answered,
//                    stops reading and writing without closing (Channel::freeze): no pong, no
//                    notice. Switching the fault off (name=none) spares new connections only.
// POST /dev/frame sends the request body, byte for byte, as one text frame to every client.
QStringList faultNames();

// The secret that the secret-bearing frames carry, for checks that it never shows.
inline constexpr char FaultSecret[] = "devserver-fault-s3cret";

// Installs the fault switches over the routes already on `server` (accounts, update, channel),
// with `initial` switched on. Returns an error text (an unknown name), empty on success.
QString installFaults(Server& server, Channel& channel, const QStringList& initial = {});

}  // namespace velmorand::devserver
