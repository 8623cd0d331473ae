/*
 * Works out folder paths from the environment and, for the session and state folders, from the
 * user database as well; nothing is created or opened here. Those two share one home lookup and
 * pass its failure on, while the update log reads HOME directly and so ends with a path in every
 * case.
 */
#include "core/datadirs.h"

#include <QDir>
#include <QFile>

#include <pwd.h>
#include <unistd.h>

#include <vector>

using namespace Qt::StringLiterals;

namespace velmorand::core::datadirs {
namespace {

constexpr auto underHome = "/.local/share/velmorand-client";

QString userDatabaseHome() {
    // sysconf gives only a size hint and may return -1, hence the fallback. The entry's strings
    // point into `buffer`, so the folder is decoded into a QString before the buffer goes.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir) {
        return {};
    }
    return QFile::decodeName(found->pw_dir);
}

// HOME, or the home the user database records when HOME is empty.
core::Result<QString> userHome() {
    QString home = QFile::decodeName(qgetenv("HOME"));
    if (home.isEmpty()) {
        home = userDatabaseHome();
    }
    if (home.isEmpty()) {
        return core::fail(
            core::ErrorKind::Absent,
            u"aucun dossier personnel : HOME est vide et la base des utilisateurs n'en indique pas"_s);
    }
    return home;
}

}  // namespace

core::Result<QString> sessionDir() {
    const auto home = userHome();
    if (!home) {
        return home;
    }
    return QDir::cleanPath(*home + QLatin1StringView(underHome));
}

core::Result<QString> stateDir() {
    const QString state = QFile::decodeName(qgetenv("XDG_STATE_HOME"));
    // An unset, empty or relative value, such as "state", is not absolute and leads to the home
    // rule below.
    if (QDir::isAbsolutePath(state)) {
        return QDir::cleanPath(state + u"/velmorand-client"_s);
    }
    const auto home = userHome();
    if (!home) {
        return home;
    }
    return QDir::cleanPath(*home + u"/.local/state/velmorand-client"_s);
}

QString updateLogDir() {
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty()) {
        return u"/tmp/velmorand-client"_s;
    }
    return home + QLatin1StringView(underHome);
}

}  // namespace velmorand::core::datadirs
