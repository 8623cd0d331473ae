#pragma once

#include "auth/keyringmodule.h"

namespace velmorand::secretservice {

// The exchanges with the desktop's Secret Service, on libsecret.
const keyringmodule::Backend& backend();

}  // namespace velmorand::secretservice
