#pragma once

#include "core/error.h"

#include <QString>

namespace velmorand::core::datadirs {

// Both files of the user's live in ~/.local/share/velmorand-client, but each finds it by a rule
// of its own, and the two differ on purpose:
//
// - The session keeps the user signed in, so it belongs in the user's own home or nowhere: when
//   HOME is empty the home the user database records stands in, and with neither the session is
//   not kept (never in a shared /tmp, where another user could read or plant it). The path is
//   cleaned, so "/home/user/" and "/home/user" name the same file.
// - The update log is never allowed to fail anything: it takes HOME as given and, when HOME is
//   unset or empty, falls back to /tmp/velmorand-client rather than give up (the log's opening
//   refuses a folder or file there that is not the user's own).

// The session's folder: <home>/.local/share/velmorand-client, cleaned. Fails, naming both, when
// HOME is empty and the user database records no home.
core::Result<QString> sessionDir();

// The client's state folder, for what must be the user's alone but need not last (the
// one-client lock where there is no runtime directory): $XDG_STATE_HOME/velmorand-client when
// XDG_STATE_HOME is an absolute path, else <home>/.local/state/velmorand-client with the home
// found as for the session. Fails as sessionDir does.
core::Result<QString> stateDir();

// The update log's folder: $HOME/.local/share/velmorand-client, or /tmp/velmorand-client when
// HOME is unset or empty.
QString updateLogDir();

}  // namespace velmorand::core::datadirs
