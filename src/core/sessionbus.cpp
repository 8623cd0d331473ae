/*
 * Checks the environment and the file system without connecting to the bus, so true does not
 * promise that a bus answers.
 */
#include "core/sessionbus.h"

#include <QFileInfo>
#include <QString>

using namespace Qt::StringLiterals;

namespace velmorand::core {

bool sessionBusConfigured() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        return true;
    }
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtimeDir.isEmpty() && QFileInfo(runtimeDir + u"/bus"_s).exists();
}

}  // namespace velmorand::core
