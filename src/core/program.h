#pragma once

#include <QString>

namespace velmorand::core {

// The running program's own file, as the kernel knows it (/proc/self/exe), without the
// " (deleted)" it gains once an update replaced it. Empty when it cannot be read.
QString runningExecutable();

}  // namespace velmorand::core
