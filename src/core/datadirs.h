#pragma once

#include "core/error.h"

#include <QString>

namespace velmorand::core::datadirs {

// The client keeps two files of the user's in one folder, ~/.local/share/velmorand-client, but
// the two find it by different rules, on purpose:
//
// - The session holds what keeps the user signed in. It must sit in the user's own home or
//   nowhere: when HOME is empty the user database's home stands in, and without either the
//   session is not kept at all (a shared, wiped-at-boot /tmp would be the wrong home for it).
//   The path is cleaned, so a home given as "/home/user/" names the same file.
// - The update log must never stop an update and is read by whoever looks after the machine:
//   it takes HOME as it is, and falls back to /tmp/velmorand-client when HOME is unset or empty
//   rather than fail (its opening refuses a folder or file of another user there).

// The session's folder: <home>/.local/share/velmorand-client, cleaned. Fails, naming both, when
// HOME is empty and the user database records no home.
core::Result<QString> sessionDir();

// The update log's folder: $HOME/.local/share/velmorand-client, or /tmp/velmorand-client when
// HOME is unset or empty.
QString updateLogDir();

}  // namespace velmorand::core::datadirs
