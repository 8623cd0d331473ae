#pragma once

#include <QString>

namespace velmorand::core {

// The running program's own file, as the kernel knows it (/proc/self/exe), without the
// " (deleted)" it gains once an update replaced it. Empty when it cannot be read.
QString runningExecutable();

// `fileName` in the running program's directory (where its modules are installed); empty when
// the program's own path cannot be read.
QString besideProgram(QStringView fileName);

}  // namespace velmorand::core
