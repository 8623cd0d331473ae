/*
 * Decides without connecting to anything: a non-empty address variable settles the answer, and the
 * runtime directory is looked at only without one.
 */
#include "core/sessionbus.h"

#include <QFileInfo>
#include <QString>

using namespace Qt::StringLiterals;

namespace velmorand::core {

bool sessionBusConfigured() {
    if (const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS"); !address.isEmpty()) {
        return address != noBus;
    }
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtimeDir.isEmpty() && QFileInfo(runtimeDir + u"/bus"_s).exists();
}

}  // namespace velmorand::core
