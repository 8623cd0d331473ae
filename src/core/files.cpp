/*
 * Opens, checks, reads and writes local files through descriptors, and reports a failure as an
 * errno value or a negative Refusal together with the action and the path. The open comes first
 * and the checks then run on the descriptor it gave, so what was checked is what is used, even if
 * the path changes meanwhile. The functions that take a directory path open and check that
 * directory, then look the name up relative to its descriptor.
 */
#include "core/files.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace Qt::StringLiterals;

namespace velmorand::core::files {
namespace {

// The program's own words for what the system reports, so that the text is French whatever
// locale data the machine has.
struct Words {
    int code;
    QStringView french;
};
constexpr Words errnoWords[] = {
    {ENOSPC, u"plus de place sur le disque"},
    {EDQUOT, u"quota d'espace disque dépassé"},
    {EACCES, u"permission refusée"},
    {EPERM, u"opération non permise"},
    {ENOENT, u"fichier ou dossier introuvable"},
    {ENOTDIR, u"un élément du chemin n'est pas un dossier"},
    {EISDIR, u"c'est un dossier"},
    {ELOOP, u"trop de niveaux de liens symboliques"},
    {EROFS, u"système de fichiers en lecture seule"},
    {EIO, u"erreur d'entrée-sortie"},
    {EFBIG, u"fichier trop gros"},
    {ENAMETOOLONG, u"nom de fichier trop long"},
    {EMFILE, u"trop de fichiers ouverts par le programme"},
    {ENFILE, u"trop de fichiers ouverts sur le système"},
    {ENOMEM, u"mémoire insuffisante"},
    {EEXIST, u"le fichier existe déjà"},
    {EBUSY, u"ressource occupée"},
    {ETXTBSY, u"fichier exécutable en cours d'utilisation"},
    {EXDEV, u"déplacement impossible d'un système de fichiers à un autre"},
    {ENOTEMPTY, u"dossier non vide"},
    {EMLINK, u"trop de liens"},
    {EINVAL, u"argument invalide"},
    {EAGAIN, u"ressource temporairement indisponible"},
    {ENXIO, u"périphérique ou adresse introuvable"},
    {ENODEV, u"périphérique introuvable"},
    {EBADF, u"descripteur de fichier invalide"},
    {EINTR, u"appel système interrompu"},
    {ESTALE, u"fichier distant périmé"},
    {EPIPE, u"tube fermé par le lecteur"},
    {ETIMEDOUT, u"délai dépassé"},
    {EOVERFLOW, u"valeur trop grande"},
};

// Our own refusals, in both languages.
struct RefusalWords {
    Refusal code;
    QStringView french;
    QStringView english;
};
constexpr RefusalWords refusalWords[] = {
    {NotRegularFile, u"ce n'est pas un fichier ordinaire", u"not a regular file"},
    {NotADirectory, u"ce n'est pas un dossier", u"not a directory"},
    {OtherOwner, u"il appartient à un autre utilisateur", u"owned by another user"},
    {TooLarge, u"fichier trop grand", u"too large"},
    {SymbolicLink, u"c'est un lien symbolique, qui n'est pas suivi", u"a symbolic link"},
};

// Null means `code` is not one of ours, which sends the callers to the system's errno names.
const RefusalWords* refusal(int code) {
    for (const RefusalWords& words : refusalWords) {
        if (words.code == code) {
            return &words;
        }
    }
    return nullptr;
}

QString frenchErrno(int code) {
    for (const Words& words : errnoWords) {
        if (words.code == code) {
            return words.french.toString();
        }
    }
    // Still the system's own reason, in its words, with the number to look it up by.
    const char* name = ::strerrorname_np(code);
    // This description is not translated by the locale. Both calls return null for a number the C
    // library does not know, hence the "?" below.
    const char* text = ::strerrordesc_np(code);
    return u"erreur système %1 (%2 : %3)"_s.arg(QString::number(code),
                                                QString::fromLatin1(name ? name : "?"),
                                                QString::fromLocal8Bit(text ? text : "?"));
}

// After a failed open: a link or a FIFO says more than ELOOP or ENXIO.
int explainOpenFailure(int dir, const QByteArray& name, int code) {
    // Only these codes are ambiguous: O_NOFOLLOW on a link gives ELOOP, or ENOTDIR when
    // O_DIRECTORY is set too, and a FIFO without a reader gives ENXIO when opened for writing
    // without waiting.
    if (code != ELOOP && code != ENXIO && code != ENOTDIR) {
        return code;
    }
    struct stat info {};
    // This second look only chooses the words, since the open has already failed; if it fails too,
    // the first code stands.
    if (::fstatat(dir, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return code;
    }
    if (S_ISLNK(info.st_mode)) {
        return SymbolicLink;
    }
    if (code == ENOTDIR && !S_ISDIR(info.st_mode)) {
        return NotADirectory;
    }
    // A regular file or a directory does not explain the error, so the system's code is kept.
    return S_ISREG(info.st_mode) || S_ISDIR(info.st_mode) ? code : NotRegularFile;
}

// 0 when the open file is a regular file of `owner`, else why not.
int checkRegular(int fd, Owner owner, struct stat& info) {
    if (::fstat(fd, &info) != 0) {
        return errno;
    }
    // A directory can be opened for reading, so it has to be caught here. It keeps the system's
    // code, whose kind is Failed, where a FIFO or a device gives NotRegularFile and the kind
    // Invalid.
    if (S_ISDIR(info.st_mode)) {
        return EISDIR;
    }
    if (!S_ISREG(info.st_mode)) {
        return NotRegularFile;
    }
    const uid_t me = ::geteuid();
    if (info.st_uid != me && !(owner == Owner::UserOrRoot && info.st_uid == 0)) {
        return OtherOwner;
    }
    return 0;
}

int at(int dir) {
    // Any negative `dir` means the working directory, so the -1 of the readFile overload makes
    // `name` resolve as an ordinary path.
    return dir >= 0 ? dir : AT_FDCWD;
}

}  // namespace

QString reason(int code) {
    const RefusalWords* words = refusal(code);
    return words ? words->french.toString() : frenchErrno(code);
}

QString englishReason(int code) {
    if (const RefusalWords* words = refusal(code)) {
        return words->english.toString();
    }
    const char* name = ::strerrorname_np(code);
    return name ? QString::fromLatin1(name) : u"errno %1"_s.arg(code);
}

QString Failure::message() const {
    // The three values are put in by one call, so a "%3" inside a path is left as it is.
    return u"%1 %2 : %3"_s.arg(action, path, reason(code));
}

// Only ENOENT counts as Absent. A full disk (ENOSPC), a read-only file system or a directory in
// place of a file all end as Failed, so a caller that must tell them apart reads `code`.
ErrorKind Failure::kind() const {
    switch (code) {
        case ENOENT:
            return ErrorKind::Absent;
        case EACCES:
        case EPERM:
        case OtherOwner:
        case SymbolicLink:
            return ErrorKind::Refused;
        case EAGAIN:
        case EBUSY:
            return ErrorKind::Busy;
        case ETIMEDOUT:
            return ErrorKind::TimedOut;
        case NotRegularFile:
        case NotADirectory:
        case TooLarge:
            return ErrorKind::Invalid;
        default:
            return ErrorKind::Failed;
    }
}

void Fd::reset(int fd) {
    // The old descriptor is closed before the new one is stored, so `fd` must not be the one
    // already held. An error of this close is lost; close() is the call that reports it.
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

int Fd::close() {
    // Ownership is given up first, so the destructor cannot close the same number again, even
    // after an error. An empty object gives 0.
    const int fd = release();
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

Result<void> makeDirectories(const QString& path, mode_t mode) {
    const QByteArray native = QFile::encodeName(path);
    Result<void> result;
    // Tries each prefix that ends before a '/' and then the whole path: "/a/b" gives "/a", then
    // "/a/b". Starting at 1 skips the root. EEXIST also covers a plain file at that place, so
    // success does not prove that a directory is there.
    for (qsizetype i = 1; i <= native.size(); ++i) {
        if ((i == native.size() || native[i] == '/') &&
            ::mkdir(native.first(i).constData(), mode) != 0 && errno != EEXIST) {
            result = failure(u"création du dossier"_s, QFile::decodeName(native.first(i)), errno);
        }
    }
    return result;
}

Result<Fd> openOwnDirectory(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    Fd dir(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        return failure(u"ouverture du dossier"_s, path,
                       explainOpenFailure(AT_FDCWD, native, errno));
    }
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0) {
        return failure(u"ouverture du dossier"_s, path, errno);
    }
    // Root's directories are refused too: /tmp, when root owns it, gives OtherOwner unless the
    // program itself runs as root.
    if (info.st_uid != ::geteuid()) {
        return failure(u"ouverture du dossier"_s, path, OtherOwner);
    }
    return dir;
}

Result<QByteArray> readFile(int dir, const QString& name, const QString& path,
                            const ReadRule& rule) {
    qint64 size = 0;
    auto opened = openForReading(dir, name, path, rule, &size);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const Fd fd = std::move(*opened);
    // The size from the open refuses a large file before any memory is set aside for it; the loop
    // below enforces the bound on what is really read.
    if (size > rule.limit) {
        return failure(u"lecture de"_s, path, TooLarge);
    }
    // The file may grow while it is read: one byte past the bound tells.
    QByteArray content(qsizetype(size + 1), Qt::Uninitialized);
    qsizetype done = 0;
    while (true) {
        // With a limit of 100 and a reported size of 10, the buffer starts at 11 bytes; if those
        // fill up, it grows to min(101, 4118) = 101, and filling that means TooLarge. The buffer
        // therefore has room before each read, which matters because a read of zero bytes would
        // look like the end of the file.
        if (done == content.size()) {
            if (done > rule.limit) {
                return failure(u"lecture de"_s, path, TooLarge);
            }
            content.resize(std::min<qint64>(rule.limit + 1, done * 2 + 4096));
        }
        const ssize_t n = ::read(fd.get(), content.data() + done, size_t(content.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return failure(u"lecture de"_s, path, errno);
        }
        if (n == 0) {
            break;
        }
        done += n;
    }
    content.truncate(done);
    return content;
}

Result<Fd> openForReading(int dir, const QString& name, const QString& path, const ReadRule& rule,
                          qint64* size) {
    const QByteArray native = QFile::encodeName(name);
    // O_NONBLOCK lets the open of a FIFO return at once, so that checkRegular can refuse it, and
    // O_NOCTTY keeps a terminal from becoming the controlling one. When links are followed, the
    // checks apply to the target.
    const int flags =
        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (rule.followLink ? 0 : O_NOFOLLOW);
    Fd fd(::openat(at(dir), native.constData(), flags));
    if (fd.get() < 0) {
        return failure(u"ouverture de"_s, path, explainOpenFailure(at(dir), native, errno));
    }
    struct stat info {};
    if (const int refused = checkRegular(fd.get(), rule.owner, info)) {
        return failure(u"ouverture de"_s, path, refused);
    }
    if (size != nullptr) {
        *size = info.st_size;
    }
    return fd;
}

Result<void> readInPieces(int fd, const QString& path, qint64 pieceSize, qint64 limit,
                          const std::function<bool(QByteArrayView piece)>& take) {
    // `pieceSize` must be above zero, or the first read would pass for the end of the file. The
    // buffer is reused, so a piece is valid only during its call to `take`.
    QByteArray buffer(qsizetype(pieceSize), Qt::Uninitialized);
    qint64 done = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return failure(u"lecture de"_s, path, errno);
        }
        if (n == 0) {
            return {};
        }
        done += n;
        // The piece that crosses the limit is not handed over: with pieces of 4 and a limit of 10,
        // two are taken and the third, reaching 12, fails. The caller already has the earlier ones
        // and must allow for that.
        if (done > limit) {
            return failure(u"lecture de"_s, path, TooLarge);
        }
        if (!take(QByteArrayView(buffer.constData(), qsizetype(n)))) {
            return {};
        }
    }
}

Result<Fd> openForWriting(int dir, const QString& name, const QString& path, int flags,
                          mode_t mode) {
    const QByteArray native = QFile::encodeName(name);
    // Truncated only once it is known to be ours.
    const bool truncate = flags & O_TRUNC;
    // The caller's access mode is cleared first, because O_RDWR (2) combined with O_WRONLY (1)
    // would give 3, which is neither.
    flags = (flags & ~(O_TRUNC | O_ACCMODE)) | O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
            O_CLOEXEC;
    const QString action = flags & O_CREAT ? u"création de"_s : u"ouverture de"_s;
    Fd fd(::openat(at(dir), native.constData(), flags, mode));
    if (fd.get() < 0) {
        return failure(action, path, explainOpenFailure(at(dir), native, errno));
    }
    struct stat info {};
    // Owner::User is fixed here, so a file of root is refused even where its mode would let the
    // user write to it.
    if (const int refused = checkRegular(fd.get(), Owner::User, info)) {
        return failure(action, path, refused);
    }
    if (truncate && ::ftruncate(fd.get(), 0) != 0) {
        return failure(u"écriture de"_s, path, errno);
    }
    return fd;
}

Result<void> writeAll(int fd, QByteArrayView bytes, const QString& path) {
    qsizetype done = 0;
    // If 10 bytes are given and the system takes 4, the next write starts at offset 4 with 6 left.
    // Empty input succeeds without a write.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A regular file never takes nothing without saying why; should it, call it EIO.
            return failure(u"écriture de"_s, path, n < 0 ? errno : EIO);
        }
        done += n;
    }
    return {};
}

Result<void> writeFile(int dir, const QString& name, const QString& path, QByteArrayView bytes,
                       mode_t mode) {
    // An existing file is rewritten in place and keeps its mode; `mode` applies only to a new one.
    // A failure after this open can leave the file empty or cut short.
    auto fd = openForWriting(dir, name, path, O_CREAT | O_TRUNC, mode);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    if (auto written = writeAll(fd->get(), bytes, path); !written) {
        return written;
    }
    // Closed by hand because the destructor would drop the error, and with it a write that failed
    // late.
    if (const int code = fd->close()) {
        return failure(u"écriture de"_s, path, code);
    }
    return {};
}

Result<QByteArray> readFileIn(const QString& dirPath, const QString& name, const ReadRule& rule) {
    const auto dir = openOwnDirectory(dirPath);
    if (!dir) {
        return std::unexpected(dir.error());
    }
    // `dir` stays open until the read returns. The joined path serves only for error texts.
    return readFile(dir->get(), name, dirPath + u'/' + name, rule);
}

Result<Fd> openForWritingIn(const QString& dirPath, const QString& name, int flags, mode_t mode) {
    const auto dir = openOwnDirectory(dirPath);
    if (!dir) {
        return std::unexpected(dir.error());
    }
    // The returned descriptor remains usable after `dir` is closed on return.
    return openForWriting(dir->get(), name, dirPath + u'/' + name, flags, mode);
}

Result<void> writeFileIn(const QString& dirPath, const QString& name, QByteArrayView bytes,
                         mode_t mode) {
    const auto dir = openOwnDirectory(dirPath);
    if (!dir) {
        return std::unexpected(dir.error());
    }
    return writeFile(dir->get(), name, dirPath + u'/' + name, bytes, mode);
}

}  // namespace velmorand::core::files
