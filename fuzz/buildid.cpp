// The build identifier that the keyring's side of the program hands to a module; a fuzz target
// runs the Secret Service client in its own process and opens none.
#include "net/moduleapi.h"

namespace velmorand::netmodule {
const char buildId[] = "fuzz";
}
