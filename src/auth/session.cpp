#include "auth/session.h"

#include "core/datadirs.h"
#include "core/files.h"
#include "core/json.h"
#include "debug/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace Qt::StringLiterals;

namespace velmorand::auth {
namespace {

namespace json = core::json;
namespace files = core::files;

// Whatever lies at the session's path is only ever read as a small regular file of the user.
const files::ReadRule sessionRule{.limit = maxSessionFileSize};

constexpr auto sessionName = "session.json";

// The bits a replacement takes. A file that holds a token is the user's alone, whatever the old
// one allowed. Otherwise those of the file it replaces when that is a regular file of the user
// that the user can read and write; 0600 otherwise, so the next start can read it.
mode_t replacementMode(int dir, const char* name, bool holdsToken) {
    struct stat existing {};
    if (holdsToken || ::fstatat(dir, name, &existing, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(existing.st_mode) || existing.st_uid != ::geteuid() ||
        (existing.st_mode & 0600) != 0600) {
        return 0600;
    }
    return existing.st_mode & 07777;
}

// A fresh temporary name beside the file, "session.json.XXXXXX" (Clear knows the pattern).
QByteArray temporaryName(const char* name) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray temp = QByteArray(name) + '.';
    for (int i = 0; i < 6; ++i) {
        temp += alphabet[QRandomGenerator::global()->bounded(int(sizeof alphabet) - 1)];
    }
    return temp;
}

// Replaces the file by one holding `data`: a temporary file beside it, flushed to disk, then
// renamed over it. Until the rename the old file stays as it was. The rename replaces whatever
// stood there (a link, a FIFO) without opening it.
core::Result<void> replaceFile(int dir, const char* name, const QString& path,
                               const QByteArray& data, bool holdsToken) {
    const mode_t mode = replacementMode(dir, name, holdsToken);
    QByteArray temp;
    files::Result<files::Fd> fd = files::failure({}, {}, EEXIST);
    for (int attempt = 0; attempt < 100 && !fd && fd.error().code == EEXIST; ++attempt) {
        temp = temporaryName(name);
        // Created 0600 (less the umask): the tokens are never readable by others, not even for
        // a moment.
        fd = files::openForWriting(dir, QString::fromLatin1(temp), path, O_CREAT | O_EXCL, 0600);
    }
    if (!fd) {
        return core::fail(fd.error().error());
    }
    const auto abandon = [&](const files::Failure& failure) {
        fd->reset();
        ::unlinkat(dir, temp.constData(), 0);
        return core::fail(failure.error());
    };
    // The old file's bits, or 0600 even where the umask took some of them: the next start must
    // be able to read it back, and tokens are for the user alone.
    if (::fchmod(fd->get(), mode) != 0) {
        return abandon({u"droits non reportés sur"_s, path, errno});
    }
    if (auto written = files::writeAll(fd->get(), data, path); !written) {
        return abandon(written.error());
    }
    if (::fsync(fd->get()) != 0) {
        return abandon({u"écriture de"_s, path, errno});
    }
    if (const int code = fd->close()) {
        return abandon({u"écriture de"_s, path, code});
    }
    if (::renameat(dir, temp.constData(), dir, name) != 0) {
        return abandon({u"remplacement de"_s, path, errno});
    }
    return {};
}

constexpr auto tokenStoreKey = u"token_store";
constexpr auto inSecretService = u"secret-service";

// The file's record of a session whose tokens are in the Secret Service: the profile and where
// the tokens are. An older client reads it as a session without a refresh token: none to restore.
QByteArray keyringRecord(const Session& session) {
    json::ObjectWriter writer;
    writer.addRaw(u"profile",
                  session.Profile ? models::profileToJson(*session.Profile) : QByteArray("null"));
    writer.add(tokenStoreKey, QString::fromUtf16(inSecretService));
    return writer.finish();
}

bool holdsToken(const Session& session) {
    return !session.AccessToken.isEmpty() || !session.RefreshToken.isEmpty();
}

// What the Secret Service keeps of a session: its tokens, in the session's own JSON form.
QByteArray tokenSecret(const Session& session) {
    return sessionToJson(Session{session.AccessToken, session.RefreshToken, std::nullopt});
}

// The session as the file keeps it when the tokens stay there.
Session plainSession(Session session) {
    session.TokensInKeyring = false;
    return session;
}

// Writes `data` as the session file at `path`, creating missing directories.
core::Result<void> writeDataFile(const QString& path, const QByteArray& data, bool token) {
    // What Load would refuse is not written: the user would be signed out at the next start
    // while the file said otherwise.
    if (data.size() > maxSessionFileSize) {
        return core::fail(
            u"session non enregistrée : %1 octets, plus que les %2 que le "
            u"programme relit"_s.arg(data.size())
                .arg(maxSessionFileSize));
    }
    const auto made = files::makeDirectories(QFileInfo(path).path(), 0755);
    const auto dir = files::openOwnDirectory(QFileInfo(path).path());
    if (!dir) {
        // A directory that could not be made says more than the open that follows.
        return core::fail(!made && dir.error().code == ENOENT ? made.error().error()
                                                              : dir.error().error());
    }
    const QByteArray name = QFileInfo(path).fileName().toUtf8();
    return replaceFile(dir->get(), name.constData(), path, data, token);
}

// The session the file holds now, if any.
std::optional<Session> currentSession(const QString& path) {
    const auto content =
        files::readFileIn(QFileInfo(path).path(), QString::fromLatin1(sessionName), sessionRule);
    return content ? sessionFromFileContent(*content) : std::nullopt;
}

// The Secret Service took the tokens of `session` (in time or late): the file, if it still holds
// that session with its tokens, is rewritten without them. An item that no file points at any
// more (a sign-out or another save came first) is taken back. True when the tokens moved.
bool adoptStoredTokens(const QString& path, const Session& session, keyring::Prompting prompting) {
    const auto current = currentSession(path);
    if (current != session) {
        if (!current || !current->TokensInKeyring) {
            keyring::RemoveAsync(path, prompting, [path](core::Result<void> removed) {
                if (!removed) {
                    debug::Log("Session: item for %s not taken back (%v)", path, removed.error());
                }
            });
        }
        debug::Log("Session: %s changed meanwhile; its tokens stay where they are", path);
        return false;
    }
    if (auto written = writeDataFile(path, keyringRecord(session), false); !written) {
        keyring::RemoveAsync(path, prompting, [](core::Result<void>) {});
        debug::Log("Session: tokens stay in %s (%v)", path, written.error());
        return false;
    }
    debug::Log("Session: tokens in the Secret Service; %s keeps the profile", path);
    return true;
}

// What to do with the answer of a store that nobody waits for (one that answered after its
// bound, or one made without waiting): the item it made is the session's.
keyring::Reply<void> adoptWhenStored(const QString& path, const Session& session,
                                     keyring::Prompting prompting) {
    return [path, session, prompting](core::Result<void> stored) {
        if (!stored) {
            debug::Log("Session: tokens stay in %s (Secret Service: %v)", path, stored.error());
            return;
        }
        debug::Log("Session: the Secret Service took the tokens");
        (void)adoptStoredTokens(path, session, prompting);
    };
}

// The record to write for `session`: without its tokens when the Secret Service took them.
QByteArray recordToWrite(const QString& path, const Session& session, bool& inKeyring) {
    inKeyring = session.TokensInKeyring && !holdsToken(session);
    if (inKeyring) {
        return keyringRecord(session);
    }
    if (!holdsToken(session)) {
        return sessionToJson(session);
    }
    const auto stored =
        keyring::Store(path, tokenSecret(session), keyring::Prompting::Allowed,
                       adoptWhenStored(path, plainSession(session), keyring::Prompting::Allowed));
    if (!stored) {
        debug::Log("Session: tokens kept in %s (Secret Service: %v)", path, stored.error());
        return sessionToJson(session);
    }
    inKeyring = true;
    debug::Log("Session: tokens stored in the Secret Service; %s keeps the profile", path);
    return keyringRecord(session);
}

// Where a sign-out that could not finish leaves what the next start retries.
constexpr auto unfinishedName = "logout-pending.json";

core::Result<QString> unfinishedFile() {
    const auto path = sessionFile();
    if (!path) {
        return core::fail(path.error());
    }
    return QFileInfo(*path).path() + u"/"_s + QString::fromLatin1(unfinishedName);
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
    const auto dir = core::datadirs::sessionDir();
    if (!dir) {
        return core::fail(dir.error());
    }
    return *dir + u"/session.json"_s;
}

core::Result<void> Save(const std::optional<Session>& session) {
    if (!session) {
        return {};
    }
    const auto path = sessionFile();
    if (!path) {
        return core::fail(
            core::Error(u"session non enregistrée : "_s + path.error().message(), path.error()));
    }
    bool inKeyring = false;
    const QByteArray data = recordToWrite(*path, *session, inKeyring);
    auto written = writeDataFile(*path, data, !inKeyring && holdsToken(*session));
    if (!written && inKeyring && holdsToken(*session)) {
        // No file points at the item any more: it goes too.
        keyring::RemoveAsync(*path, keyring::Prompting::Refused, [](core::Result<void>) {});
    }
    return written;
}

void MoveTokensToKeyring(const Session& restored) {
    if (restored.TokensInKeyring || !holdsToken(restored)) {
        return;
    }
    const auto path = sessionFile();
    if (!path) {
        return;
    }
    const auto refused = keyring::Prompting::Refused;
    keyring::StoreAsync(*path, tokenSecret(restored), refused,
                        adoptWhenStored(*path, restored, refused));
}

void ReadKeptTokens(keyring::Prompting prompting, std::function<void(core::Result<Session>)> done) {
    const auto path = sessionFile();
    if (!path) {
        done(core::fail(path.error()));
        return;
    }
    keyring::ReadAsync(
        *path, prompting, [done, path = *path](core::Result<std::optional<QByteArray>> secret) {
            if (!secret) {
                done(core::fail(secret.error()));
                return;
            }
            const auto tokens = *secret ? sessionFromFileContent(**secret) : std::nullopt;
            if (!tokens) {
                done(core::fail(core::ErrorKind::Absent,
                                u"the Secret Service holds no tokens for "_s + path));
                return;
            }
            done(*tokens);
        });
}

bool TokensKeptInKeyring(const Session& session) {
    if (session.TokensInKeyring) {
        return true;
    }
    // A store that answered late may have moved them since the session was read.
    const auto path = sessionFile();
    const auto current = path ? currentSession(*path) : std::nullopt;
    return current && current->TokensInKeyring && current->Profile == session.Profile;
}

void RemoveKeptTokens(keyring::Prompting prompting, keyring::Reply<void> done) {
    const auto path = sessionFile();
    if (!path) {
        done(core::fail(path.error()));
        return;
    }
    keyring::RemoveAsync(*path, prompting, std::move(done));
}

void NoteUnfinishedLogout(const UnfinishedLogout& left) {
    const auto path = unfinishedFile();
    if (!path) {
        return;
    }
    if (left.refreshToken.isEmpty() && !left.itemLeft && !left.fileLeft) {
        QFile::remove(*path);
        return;
    }
    json::ObjectWriter writer;
    writer.add(u"refresh_token", left.refreshToken).add(u"remove_item", QJsonValue(left.itemLeft));
    if (left.fileLeft) {
        writer.add(u"remove_session_file", QJsonValue(true));
    }
    if (auto written = writeDataFile(*path, writer.finish(), true); !written) {
        debug::Log("Session: what is left of the sign-out not noted (%v)", written.error());
    }
}

std::optional<UnfinishedLogout> LeftFromLogout() {
    const auto path = unfinishedFile();
    if (!path) {
        return std::nullopt;
    }
    const auto content = files::readFileIn(QFileInfo(*path).path(),
                                           QString::fromLatin1(unfinishedName), sessionRule);
    if (!content) {
        return std::nullopt;
    }
    const auto value = json::parseOnly(*content);
    if (!value || !value->isObject()) {
        return std::nullopt;
    }
    UnfinishedLogout left;
    const QJsonObject object = value->toObject();
    if (!json::readText(object, u"refresh_token", left.refreshToken)) {
        return std::nullopt;
    }
    left.itemLeft = object.value(u"remove_item"_s).toBool();
    left.fileLeft = object.value(u"remove_session_file"_s).toBool();
    return left;
}

void FinishInterruptedLogout() {
    auto left = LeftFromLogout();
    if (!left || !left->fileLeft) {
        return;
    }
    debug::Log("Session: the last sign-out ended before the session file went; removing it now");
    Clear();
    left->fileLeft = false;
    NoteUnfinishedLogout(*left);
}

std::optional<Session> Load() {
    const auto path = sessionFile();
    if (!path) {
        debug::Log("Session: none restored (no home directory)");
        return std::nullopt;
    }
    const auto content =
        files::readFileIn(QFileInfo(*path).path(), QString::fromLatin1(sessionName), sessionRule);
    if (!content) {
        debug::Log("Session: none restored from %s (%s)", content.error().path,
                   files::englishReason(content.error().code));
        return std::nullopt;
    }
    auto session = sessionFromFileContent(*content);
    if (session) {
        debug::Log("Session: restored from %s (tokens in %s)", *path,
                   session->TokensInKeyring ? "the Secret Service" : "the file");
    } else {
        debug::Log("Session: none restored from %s (not a restorable session)", *path);
    }
    return session;
}

std::optional<Session> sessionFromFileContent(QByteArrayView content) {
    const auto value = json::parseOnly(content);
    if (!value) {
        return std::nullopt;
    }
    auto session = sessionFromJson(*value);
    if (!session) {
        return std::nullopt;
    }
    QString store;
    if (session->RefreshToken.isEmpty() && value->isObject() &&
        json::readText(value->toObject(), tokenStoreKey, store) && store == inSecretService) {
        session->TokensInKeyring = true;
    }
    if (!restorable(*session)) {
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
