#include "auth/session.h"

#include "core/json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

using namespace Qt::StringLiterals;

namespace velmorand::auth {
namespace {

namespace json = core::json;

QString userDatabaseHome() {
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

core::Error systemError(const QString& what, const QString& path, int code) {
    return core::Error(
        u"%1 « %2 » : %3"_s.arg(what, path, QString::fromLocal8Bit(std::strerror(code))));
}

// Creates each missing directory of `dir` with 0755; existing ones fail harmlessly.
void makeDirectories(const QString& dir) {
    const QByteArray native = QFile::encodeName(dir);
    for (qsizetype i = 1; i <= native.size(); ++i) {
        if (i == native.size() || native[i] == '/') {
            ::mkdir(native.first(i).constData(), 0755);
        }
    }
}

bool writeAll(int fd, const QByteArray& data) {
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += n;
    }
    return true;
}

// Replaces `path` by a file holding `data`: a temporary file beside it, flushed to disk, then
// renamed over it. Until the rename the old file stays as it was.
core::Result<void> replaceFile(const QString& path, const QByteArray& data) {
    const QByteArray target = QFile::encodeName(path);
    QByteArray temp = target + ".XXXXXX";
    struct stat existing {};
    const bool exists = ::stat(target.constData(), &existing) == 0;

    // mkstemp creates the file with 0600 (less the umask): the tokens are never readable by
    // others, not even for a moment.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return core::fail(systemError(u"création impossible de"_s, QFile::decodeName(temp), errno));
    }
    const auto abandon = [&](const QString& what) {
        const int code = errno;
        ::close(fd);
        ::unlink(temp.constData());
        return core::fail(systemError(what, path, code));
    };
    if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0) {
        return abandon(u"droits non reportés sur"_s);
    }
    if (!writeAll(fd, data) || ::fsync(fd) != 0) {
        return abandon(u"écriture impossible de"_s);
    }
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temp.constData());
        return core::fail(systemError(u"écriture impossible de"_s, path, code));
    }
    if (::rename(temp.constData(), target.constData()) != 0) {
        const int code = errno;
        ::unlink(temp.constData());
        return core::fail(systemError(u"remplacement impossible de"_s, path, code));
    }
    return {};
}

}  // namespace

QByteArray sessionToJson(const Session& session) {
    json::ObjectWriter writer;
    writer.add(u"access_token", session.AccessToken).add(u"refresh_token", session.RefreshToken);
    writer.addRaw(u"profile",
                  session.Profile ? models::profileToJson(*session.Profile) : QByteArray("null"));
    return writer.finish();
}

core::Result<Session> sessionFromJson(const QJsonValue& value) {
    Session session;
    if (value.isNull()) {
        return session;
    }
    if (!value.isObject()) {
        return core::fail(u"JSON : la session n'est pas un objet"_s);
    }
    const QJsonObject object = value.toObject();
    if (auto ok = json::readText(object, u"access_token", session.AccessToken); !ok) {
        return core::fail(ok.error());
    }
    if (auto ok = json::readText(object, u"refresh_token", session.RefreshToken); !ok) {
        return core::fail(ok.error());
    }
    auto profile = models::optionalProfile(object, u"profile");
    if (!profile) {
        return core::fail(profile.error());
    }
    session.Profile = std::move(*profile);
    return session;
}

core::Result<QString> sessionFile() {
    QString home = QFile::decodeName(qgetenv("HOME"));
    if (home.isEmpty()) {
        home = userDatabaseHome();
    }
    if (home.isEmpty()) {
        return core::fail(
            u"aucun dossier personnel : HOME est vide et la base des utilisateurs n'en indique pas"_s);
    }
    return QDir::cleanPath(home + u"/.local/share/velmorand-client/session.json"_s);
}

core::Result<void> Save(const std::optional<Session>& session) {
    if (!session) {
        return {};
    }
    const QByteArray data = sessionToJson(*session);
    const auto path = sessionFile();
    if (!path) {
        return core::fail(
            core::Error(u"session non enregistrée : "_s + path.error().message(), path.error()));
    }
    // A directory that cannot be made shows up as the write's own failure.
    makeDirectories(QFileInfo(*path).path());
    return replaceFile(*path, data);
}

std::optional<Session> Load() {
    const auto path = sessionFile();
    if (!path) {
        return std::nullopt;
    }
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return sessionFromFileContent(file.readAll());
}

std::optional<Session> sessionFromFileContent(QByteArrayView content) {
    const auto value = json::parseOnly(content);
    if (!value) {
        return std::nullopt;
    }
    auto session = sessionFromJson(*value);
    if (!session || !restorable(*session)) {
        return std::nullopt;
    }
    return std::move(*session);
}

void Clear() {
    const auto path = sessionFile();
    if (!path) {
        return;
    }
    QFile::remove(*path);
    // A save cut short by the process dying (between mkstemp and rename) leaves its temporary
    // copy beside the file, tokens included: signing out takes those too.
    const QFileInfo file(*path);
    const QDir dir = file.dir();
    const QStringList leftovers =
        dir.entryList({file.fileName() + u".??????"_s}, QDir::Files | QDir::Hidden);
    for (const QString& name : leftovers) {
        QFile::remove(dir.filePath(name));
    }
}

}  // namespace velmorand::auth
