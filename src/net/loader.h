#pragma once

#include "core/error.h"
#include "net/moduleapi.h"

#include <QString>

namespace velmorand::netmodule {

// The module the program opens: velmorand-net.so beside the running program, as in the build
// tree and the installed layout. Empty when the program's own path cannot be read.
QString moduleBesideProgram();

// Makes the program open `path` instead, for programs that do not live beside the module (a
// test). Takes effect only before the module is first needed.
void useModuleFile(const QString& path);

// The module's network. The first call opens the module, from whichever thread makes it, and the
// module then stays for the life of the process (its threads and objects live as long). A module
// that cannot be opened fails this call, and every later one, with the same error.
core::Result<net::Network*> open();

}  // namespace velmorand::netmodule
