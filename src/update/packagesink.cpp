#include "update/packagesink.h"

#include "config/serverbusy.h"
#include "update/updatedirs.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

using namespace Qt::StringLiterals;

namespace velmorand::update {
namespace {

constexpr QStringView packagePrefix = u"velmorand-update-";

namespace files = core::files;

// A new directory of its own under `root`, mode 0700, with a unique name.
core::Result<QString> makeUpdateDir(const QString& root) {
    QByteArray path = QFile::encodeName(root + u"/velmorand-update-XXXXXX"_s);
    if (::mkdtemp(path.data()) == nullptr) {
        return core::fail(
            files::Failure{u"création du dossier de mise à jour dans"_s, root, errno}.error());
    }
    return QFile::decodeName(path);
}

// A 206 that carries the rest of `part` from byte `from`: the range it names runs from there to
// the end of a package of the announced size, and an ETag it sends is the one the part was
// kept under.
bool carriesTheRest(const net::ReplyFields& fields, qint64 length, const KeptPart& part,
                    qint64 from) {
    const QByteArray expected = "bytes " + QByteArray::number(from) + '-' +
                                QByteArray::number(part.size - 1) + '/' +
                                QByteArray::number(part.size);
    if (fields.contentRange.trimmed() != expected) {
        return false;
    }
    if (length >= 0 && length != part.size - from) {
        return false;
    }
    return fields.etag.isEmpty() || !part.validator.startsWith('"') ||
           fields.etag == part.validator;
}

// Asks for the rest of the kept part (its validator in If-Range, so that another version of the
// file comes whole with 200), or for the whole package.
net::Request packageRequest(const PackageTransfer& t, const std::optional<KeptPart>& part,
                            std::optional<qint64> from) {
    net::Request request;
    request.url = t.offer.url;
    request.timeout = t.options.limits.package;
    request.idleTimeout = t.options.limits.packageIdle;
    request.waitFlags = t.waitFlags;
    if (part && from) {
        request.headers = {{"Range", "bytes=" + QByteArray::number(*from) + '-'},
                           {"If-Range", part->validator}};
    }
    return request;
}

// The head of the package's reply: the rest of the kept part (206), or the whole package (200)
// into a new directory, the kept part then dropped. Once the update directory holds the file,
// gpg has the signature and is fed what is already there.
core::Result<void> openPackage(const PackageTransfer& t, int status, qint64 length,
                               std::optional<std::chrono::seconds> retryAfter,
                               const net::ReplyFields& fields, std::optional<KeptPart>& part,
                               std::optional<qint64> from, PackageSink& sink, StreamedCheck& check,
                               Streamed& out) {
    if (part && (status == 206 || status == 416)) {
        if (status == 416 || !carriesTheRest(fields, length, *part, *from)) {
            out.startOver = true;
            return core::fail(core::ErrorKind::Invalid,
                              u"reprise du téléchargement refusée par le serveur"_s);
        }
        out.validator = part->validator;
        if (t.signature != nullptr) {
            check.begin(part->dir, t.meta, *t.signature);
        }
        KeptPart taken = std::move(*part);
        part.reset();
        const auto resumed =
            sink.resume(std::move(taken), [&check](QByteArrayView piece) { check.add(piece); });
        if (!resumed || sink.written() != *from) {
            out.startOver = true;  // the file is not what it was: it goes, and all comes again
            return resumed ? core::fail(core::ErrorKind::Invalid,
                                        u"reprise du téléchargement impossible"_s)
                           : resumed;
        }
        return {};
    }
    if (auto ok = requireOk(status, retryAfter); !ok) {
        return ok;  // nothing is stored: an error page is not a package
    }
    if (part) {
        discard(*part);  // another version of the file, or a server that sends it all again
        part.reset();
    }
    out.validator = validatorOf(fields.etag, fields.lastModified);
    if (auto opened = sink.open(length); !opened) {
        return opened;
    }
    if (t.signature != nullptr) {
        check.begin(sink.dir(), t.meta, *t.signature);
    }
    return {};
}

}  // namespace

// The size of the kept part's file, when it can be gone on from: a regular file of the user in
// its directory, with some bytes but fewer than the whole package. A file larger than the
// announced size is never trusted.
std::optional<qint64> resumableSize(const KeptPart& part) {
    const auto dir = files::openOwnDirectory(part.dir);
    if (!dir) {
        return std::nullopt;
    }
    qint64 size = -1;
    if (!files::openForReading(dir->get(), part.offer.fileName, part.path(), {.limit = part.size},
                               &size)) {
        return std::nullopt;
    }
    if (size < 1 || size >= part.size) {
        return std::nullopt;
    }
    return size;
}

// The local name keeps only what follows the last "/", so the file stays in its directory.
QString packageFileName(const QString& filename) {
    return packagePrefix.toString() + filename.sliced(filename.lastIndexOf(u'/') + 1);
}

// Only a 200 carries what was asked for; any other answer is named, so that a busy server or an
// error page never passes for metadata nor for a corrupt package.
core::Result<void> requireOk(int status, std::optional<std::chrono::seconds> retryAfter) {
    if (status == 200) {
        return {};
    }
    if (config::isServerBusy(status)) {
        return core::fail(core::ErrorKind::Busy, config::serverBusyText(status, retryAfter));
    }
    return core::fail(core::ErrorKind::Refused, u"le serveur a répondu HTTP %1"_s.arg(status));
}

PackageSink::~PackageSink() {
    file_.reset();  // the lock goes last, once the directory is gone
    if (!kept_ && !dir_.isEmpty()) {
        QDir(dir_).removeRecursively();
    }
}

files::Fd PackageSink::keep() {
    kept_ = true;
    return std::move(lock_);
}

core::Result<void> PackageSink::open(qint64 announced) {
    total_ = announced;
    const auto dir = makeUpdateDir(root_);
    if (!dir) {
        return core::fail(dir.error());
    }
    dir_ = *dir;
    auto lock = holdUpdateDir(dir_);
    if (!lock) {
        return core::fail(lock.error().error());
    }
    lock_ = std::move(*lock);
    path_ = dir_ + u'/' + fileName_;
    // Written straight through: what was received is on disk when the signature check reads
    // the file. A new file in a new directory: O_TRUNC would have ext4 flush the whole
    // package at close (its guard for files rewritten in place), half a second for 512 MiB.
    auto file = files::openForWritingIn(dir_, fileName_, O_CREAT | O_EXCL, 0600);
    if (!file) {
        return core::fail(file.error().error());
    }
    file_ = std::move(*file);
    return {};
}

core::Result<void> PackageSink::resume(KeptPart part,
                                       const std::function<void(QByteArrayView)>& alsoFeed) {
    dir_ = std::exchange(part.dir, {});
    lock_ = std::move(part.lock);
    path_ = dir_ + u'/' + fileName_;
    total_ = part.size;
    const auto dir = files::openOwnDirectory(dir_);
    if (!dir) {
        return core::fail(dir.error().error());
    }
    auto reading = files::openForReading(dir->get(), fileName_, path_, {.limit = total_});
    if (!reading) {
        return core::fail(reading.error().error());
    }
    const auto fed = files::readInPieces(reading->get(), path_, packageChunkSize, total_ - 1,
                                         [this, &alsoFeed](QByteArrayView piece) {
                                             digest_.addData(piece);
                                             alsoFeed(piece);
                                             written_ += piece.size();
                                             return true;
                                         });
    if (!fed) {
        return core::fail(fed.error().error());
    }
    auto file = files::openForWriting(dir->get(), fileName_, path_, O_APPEND, 0600);
    if (!file) {
        return core::fail(file.error().error());
    }
    file_ = std::move(*file);
    report(static_cast<double>(written_) / static_cast<double>(total_));
    return {};
}

core::Result<void> PackageSink::add(QByteArrayView data) {
    if (auto written = files::writeAll(file_.get(), data, path_); !written) {
        return core::fail(written.error().error());
    }
    digest_.addData(data);
    written_ += data.size();
    if (total_ > 0) {
        report(static_cast<double>(written_) / static_cast<double>(total_));
    }
    return {};
}

core::Result<void> PackageSink::finish() {
    const int code = file_.close();
    if (total_ < 1) {
        report(1.0);
    }
    if (code != 0) {
        return core::fail(files::Failure{u"écriture de"_s, path_, code}.error());
    }
    return {};
}

std::optional<KeptPart> PackageSink::breakOff(const OfferKey& offer, const QByteArray& validator) {
    if (dir_.isEmpty() || validator.isEmpty() || total_ < 1 || written_ < 1 || written_ >= total_ ||
        file_.close() != 0) {
        return std::nullopt;
    }
    kept_ = true;
    return KeptPart{offer, total_, validator, dir_, std::move(lock_)};
}

void PackageSink::report(double fraction) const {
    if (onProgress_) {
        onProgress_(fraction);
    }
}

// Streams the package into `sink` and `check`, from the kept part when there is one that can
// be gone on from (any other is dropped first).
Streamed streamPackage(const PackageTransfer& t, std::optional<KeptPart>& part, PackageSink& sink,
                       StreamedCheck& check) {
    const std::optional<qint64> from = part ? resumableSize(*part) : std::nullopt;
    if (part && !from) {
        discard(*part);
        part.reset();
    }
    Streamed out;
    net::ReplyFields fields;
    bool handlerFailed = false;
    const net::StreamHandlers handlers{
        .onHead = [&](int status, qint64 length,
                      std::optional<std::chrono::seconds> retryAfter) -> core::Result<void> {
            auto opened =
                openPackage(t, status, length, retryAfter, fields, part, from, sink, check, out);
            handlerFailed = !opened;
            return opened;
        },
        .onData = [&](QByteArrayView data) -> core::Result<void> {
            if (auto added = sink.add(data); !added) {
                handlerFailed = true;
                return added;
            }
            check.add(data);
            return {};
        },
        .onFields = [&fields](const net::ReplyFields& given) { fields = given; },
    };
    out.result = net::stream(packageRequest(t, part, from), packageChunkSize, handlers);
    out.brokeOff = !out.result && !handlerFailed;
    return out;
}

// After a failed transfer: a kept part that was not used stays as it was; a transfer that broke
// off keeps what it wrote for the next attempt.
void keepForNextAttempt(KeptParts& kept, const Streamed& streamed, std::optional<KeptPart> part,
                        PackageSink& sink, const OfferKey& offer) {
    if (part) {
        kept.keep(std::move(*part));
    } else if (streamed.brokeOff) {
        if (auto broken = sink.breakOff(offer, streamed.validator)) {
            kept.keep(std::move(*broken));
        }
    }
}

}  // namespace velmorand::update
