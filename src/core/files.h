#pragma once

#include "core/error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <sys/types.h>

#include <expected>
#include <functional>

// The one way the program opens its local files. Anyone may have put something at a path we use:
// a FIFO (reading or writing it waits for a peer for ever), a device, a directory, a huge file, a
// link, a file of another user. So every open is non-blocking and, unless told, follows no link;
// only a regular file of the right owner is used; every read has a bound; and every failure says
// why in French and names the path.
namespace velmorand::core::files {

// Refusals of our own, beside the system's errno values (which are all positive).
enum Refusal : int {
    NotRegularFile = -1,  // a FIFO, a device, a directory, a socket…
    NotADirectory = -2,   // where a directory was wanted
    OtherOwner = -3,      // belongs to another user
    TooLarge = -4,        // over the bound of its kind
    SymbolicLink = -5,    // a link where none is followed
};

// Why an operation on a file failed: an errno value or a Refusal.
QString reason(int code);         // French, for users: ENOSPC is "plus de place sur le disque"
QString englishReason(int code);  // for the debug log

// A failed operation on one path: "<action> <path> : <reason>", e.g.
// "écriture de /var/tmp/…/pkg : plus de place sur le disque".
struct Failure {
    QString action;  // "écriture de", "ouverture de", …
    QString path;
    int code = 0;

    QString message() const;
    ErrorKind kind() const;
    Error error() const { return Error(kind(), message()); }
};

template <class T>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> failure(QString action, QString path, int code) {
    return std::unexpected<Failure>(Failure{std::move(action), std::move(path), code});
}

// An open descriptor, closed when the object goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    // Closes now, reporting the system's error (a delayed write error shows up here).
    int close();

private:
    int fd_ = -1;
};

// Who may own a file that is read.
enum class Owner {
    User,        // the user running the program (its own data)
    UserOrRoot,  // also root: files installed with the program
};

// Creates `path` and any missing parent, each with `mode` as reduced by the umask; existing
// directories are left as they are. Goes on past a failure (the open that follows tells whether it
// mattered) and returns the last one.
Result<void> makeDirectories(const QString& path, mode_t mode = 0755);

// The directory at `path`, when it is a directory of the user and not a symbolic link.
Result<Fd> openOwnDirectory(const QString& path);

struct ReadRule {
    qint64 limit;  // at most this many bytes; a larger file is TooLarge
    Owner owner = Owner::User;
    bool followLink = false;
};

// Reads the whole file `name` in `dir` (or `path` itself when `dir` is -1) under `rule`: opened
// without waiting, used only when it is a regular file of the owner, within the bound.
Result<QByteArray> readFile(int dir, const QString& name, const QString& path,
                            const ReadRule& rule);
inline Result<QByteArray> readFile(const QString& path, const ReadRule& rule) {
    return readFile(-1, path, path, rule);
}

// Opens `name` in the directory `dir` for reading under `rule` (its bound not applied): a regular
// file of the owner, opened without waiting. `size`, when given, receives its size.
Result<Fd> openForReading(int dir, const QString& name, const QString& path, const ReadRule& rule,
                          qint64* size = nullptr);

// Reads `fd` to its end in pieces of at most `pieceSize` bytes, handing each to `take`; stops
// early, with no failure, once `take` returns false, and past `limit` bytes (TooLarge).
Result<void> readInPieces(int fd, const QString& path, qint64 pieceSize, qint64 limit,
                          const std::function<bool(QByteArrayView piece)>& take);

// Opens `name` in the directory `dir` for writing: `flags` (O_CREAT, O_TRUNC, O_EXCL, O_APPEND…)
// with O_WRONLY, never following a link, never waiting; a file that is found must be a regular
// file of the user. `path` names it in errors.
Result<Fd> openForWriting(int dir, const QString& name, const QString& path, int flags,
                          mode_t mode);

// Writes all of `bytes`: a short write (a disk filling up) is continued until it completes or
// fails with the system's reason.
Result<void> writeAll(int fd, QByteArrayView bytes, const QString& path);

// Creates or truncates `name` in `dir` (mode 0644 as reduced by the umask for a new file) and
// writes `bytes` to it.
Result<void> writeFile(int dir, const QString& name, const QString& path, QByteArrayView bytes,
                       mode_t mode = 0644);

// The same in the directory at `dirPath`, which must be a directory of the user and not a link.
Result<QByteArray> readFileIn(const QString& dirPath, const QString& name, const ReadRule& rule);
Result<Fd> openForWritingIn(const QString& dirPath, const QString& name, int flags, mode_t mode);
Result<void> writeFileIn(const QString& dirPath, const QString& name, QByteArrayView bytes,
                         mode_t mode = 0644);

}  // namespace velmorand::core::files
