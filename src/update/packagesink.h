#pragma once

#include "core/error.h"
#include "core/files.h"
#include "net/net.h"
#include "update/keptpart.h"
#include "update/meta.h"
#include "update/service.h"
#include "update/verification.h"

#include <QByteArray>
#include <QEventLoop>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// The package on its way to disk: the file and its digest, and the transfer that feeds them
// (the whole package, or the rest of a part kept from an attempt that broke off).
namespace velmorand::update {

// One buffer's worth: the most handed over at a time, to the file, the digest and gpg.
inline constexpr qint64 packageChunkSize = 32768;

// The local name keeps only what follows the last "/", so the file stays in its directory.
QString packageFileName(const QString& filename);

// The size of the kept part's file, when it can be gone on from: a regular file of the user in
// its directory, with some bytes but fewer than the whole package. A file larger than the
// announced size is never trusted.
std::optional<qint64> resumableSize(const KeptPart& part);

// Only a 200 carries what was asked for; any other answer is named, so that a busy server or an
// error page never passes for metadata nor for a corrupt package.
core::Result<void> requireOk(int status, std::optional<std::chrono::seconds> retryAfter);

// The package on its way to disk: every piece goes to the file and the digest at once.
// A download that fails takes its update directory with it, so failed attempts do not pile up
// in /var/tmp, unless its file is handed over as a kept part; a good one keeps it for the
// install. The file is the user's alone (0600, in the 0700 directory): a part of it may wait
// there for the next attempt.
class PackageSink {
public:
    PackageSink(QString root, QString fileName, const std::function<void(double)>& onProgress)
        : root_(std::move(root)), fileName_(std::move(fileName)), onProgress_(onProgress) {}
    ~PackageSink();
    PackageSink(const PackageSink&) = delete;
    PackageSink& operator=(const PackageSink&) = delete;

    // Keeps the directory for the install, and hands over its lock so that no sweep takes it
    // meanwhile.
    core::files::Fd keep();

    // A new file in a new directory of its own.
    core::Result<void> open(qint64 announced);

    // Goes on with the kept part: its directory and lock become this download's, the bytes
    // already there go to the digest and to `alsoFeed` (gpg), and the progress starts from them.
    core::Result<void> resume(KeptPart part, const std::function<void(QByteArrayView)>& alsoFeed);

    core::Result<void> add(QByteArrayView data);

    // End of the stream: without a usable announced length, progress jumps to the end. A write
    // error that the file system reports only now (on close) fails the download.
    core::Result<void> finish();

    // The file of a transfer that broke off, as a part to go on from: only when the server
    // announced the whole size and a validator, and some but not all of it is on disk. The
    // directory is then no longer this sink's to remove.
    std::optional<KeptPart> breakOff(const OfferKey& offer, const QByteArray& validator);

    // Empty when the digest could not be computed, which no offered digest matches.
    QString hexDigest() { return QString::fromLatin1(digest_.hexResult()); }
    const QString& path() const { return path_; }
    const QString& dir() const { return dir_; }
    // Bytes on disk so far, a resumed part included.
    qint64 written() const { return written_; }

private:
    void report(double fraction) const;

    QString root_;
    QString dir_;
    QString path_;
    bool kept_ = false;
    QString fileName_;
    const std::function<void(double)>& onProgress_;
    core::files::Fd lock_;
    core::files::Fd file_;
    net::Sha256 digest_;
    qint64 total_ = -1;
    qint64 written_ = 0;
};

// How one transfer of the package went.
struct Streamed {
    core::Result<void> result;
    bool startOver = false;  // the reply cannot go on from the kept part
    bool brokeOff = false;   // the transfer itself failed, not what was done with its bytes
    QByteArray validator;    // what names the version of the file being received
};

// What one transfer of the package needs.
struct PackageTransfer {
    const Meta& meta;
    OfferKey offer;
    const ServiceOptions& options;
    QEventLoop::ProcessEventsFlags waitFlags;
    const QByteArray* signature;  // null: the package is not checked as it arrives
};

// Streams the package into `sink` and `check`, from the kept part when there is one that can
// be gone on from (any other is dropped first).
Streamed streamPackage(const PackageTransfer& t, std::optional<KeptPart>& part, PackageSink& sink,
                       StreamedCheck& check);

// After a failed transfer: a kept part that was not used stays as it was; a transfer that broke
// off keeps what it wrote for the next attempt.
void keepForNextAttempt(KeptParts& kept, const Streamed& streamed, std::optional<KeptPart> part,
                        PackageSink& sink, const OfferKey& offer);

}  // namespace velmorand::update
