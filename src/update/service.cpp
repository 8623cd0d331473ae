#include "update/service.h"

#include "config/pkgcommands.h"
#include "config/serverbusy.h"
#include "config/settings.h"
#include "core/files.h"
#include "core/program.h"
#include "net/net.h"
#include "update/gpg.h"
#include "update/keptpart.h"
#include "update/updatedirs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

using namespace Qt::StringLiterals;

namespace velmorand::update {
namespace {

constexpr qint64 chunkSize = 32768;
// A detached signature is a few hundred bytes; more than this is not one, and is not kept.
constexpr qsizetype signatureCap = 1 << 20;

constexpr QStringView packagePrefix = u"velmorand-update-";
constexpr QStringView keyFileName = u"velmorand_pubkey.asc";
constexpr QStringView signatureFileName = u"velmorand-update.sig";
constexpr QStringView keyringFileName = u"velmorand-kr.kbx";
constexpr QStringView gpgHomeName = u"g";  // short: gpg's socket paths have a length limit
// A key block with its revocations is a few KiB.
constexpr qint64 shippedKeyCap = 1 << 20;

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

// The local name keeps only what follows the last "/", so the file stays in its directory.
QString packageFileName(const QString& filename) {
    return packagePrefix.toString() + filename.sliced(filename.lastIndexOf(u'/') + 1);
}

// Writes `bytes` to `name` (created or truncated, 0644) in the update directory `dir`.
core::Result<void> writeInUpdateDir(const QString& dir, QStringView name, QByteArrayView bytes) {
    const auto written = files::writeFileIn(dir, name.toString(), bytes, 0644);
    if (!written) {
        return core::fail(written.error().error());
    }
    return {};
}

// The package on its way to disk: every piece goes to the file and the digest at once.
// A download that fails takes its update directory with it, so failed attempts do not pile up
// in /var/tmp, unless its file is handed over as a kept part; a good one keeps it for the
// install. The file is the user's alone (0600, in the 0700 directory): a part of it may wait
// there for the next attempt.
class PackageSink {
public:
    PackageSink(QString root, QString fileName, const std::function<void(double)>& onProgress)
        : root_(std::move(root)), fileName_(std::move(fileName)), onProgress_(onProgress) {}
    ~PackageSink() {
        file_.reset();  // the lock goes last, once the directory is gone
        if (!kept_ && !dir_.isEmpty()) {
            QDir(dir_).removeRecursively();
        }
    }
    PackageSink(const PackageSink&) = delete;
    PackageSink& operator=(const PackageSink&) = delete;

    // Keeps the directory for the install, and hands over its lock so that no sweep takes it
    // meanwhile.
    files::Fd keep() {
        kept_ = true;
        return std::move(lock_);
    }

    // A new file in a new directory of its own.
    core::Result<void> open(qint64 announced) {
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

    // Goes on with the kept part: its directory and lock become this download's, the bytes
    // already there go to the digest and to `alsoFeed` (gpg), and the progress starts from them.
    core::Result<void> resume(KeptPart part, const std::function<void(QByteArrayView)>& alsoFeed) {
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
        const auto fed = files::readInPieces(reading->get(), path_, chunkSize, total_ - 1,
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

    core::Result<void> add(QByteArrayView data) {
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

    // End of the stream: without a usable announced length, progress jumps to the end. A write
    // error that the file system reports only now (on close) fails the download.
    core::Result<void> finish() {
        const int code = file_.close();
        if (total_ < 1) {
            report(1.0);
        }
        if (code != 0) {
            return core::fail(files::Failure{u"écriture de"_s, path_, code}.error());
        }
        return {};
    }

    // The file of a transfer that broke off, as a part to go on from: only when the server
    // announced the whole size and a validator, and some but not all of it is on disk. The
    // directory is then no longer this sink's to remove.
    std::optional<KeptPart> breakOff(const OfferKey& offer, const QByteArray& validator) {
        if (dir_.isEmpty() || validator.isEmpty() || total_ < 1 || written_ < 1 ||
            written_ >= total_ || file_.close() != 0) {
            return std::nullopt;
        }
        kept_ = true;
        return KeptPart{offer, total_, validator, dir_, std::move(lock_)};
    }

    // Empty when the digest could not be computed, which no offered digest matches.
    QString hexDigest() { return QString::fromLatin1(digest_.hexResult()); }
    const QString& path() const { return path_; }
    const QString& dir() const { return dir_; }
    // Bytes on disk so far, a resumed part included.
    qint64 written() const { return written_; }

private:
    void report(double fraction) const {
        if (onProgress_) {
            onProgress_(fraction);
        }
    }

    QString root_;
    QString dir_;
    QString path_;
    bool kept_ = false;
    QString fileName_;
    const std::function<void(double)>& onProgress_;
    files::Fd lock_;
    files::Fd file_;
    net::Sha256 digest_;
    qint64 total_ = -1;
    qint64 written_ = 0;
};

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

// Only a 200 carries what was asked for; any other answer is named, so that a busy server or an
// error page never passes for metadata nor for a corrupt package.
core::Result<void> requireOk(int status, std::optional<std::chrono::seconds> retryAfter) {
    if (status == 200) {
        return {};
    }
    if (config::isServerBusy(status)) {
        return core::fail(config::serverBusyText(status, retryAfter));
    }
    return core::fail(u"le serveur a répondu HTTP %1"_s.arg(status));
}

gpg::Outcome runGpg(const QString& home, const QString& keyring, const QStringList& args,
                    std::chrono::milliseconds limit, gpg::Streams streams) {
    return gpg::run(
        home, QStringList{u"--batch"_s, u"--no-default-keyring"_s, u"--keyring"_s, keyring} + args,
        limit, streams);
}

// The keys a key block brought (its import's IMPORT_OK lines, `--status-fd`) must be exactly
// one, the trusted one.
core::Result<void> checkReceivedKeys(QStringList keys, const QString& wanted) {
    keys.removeDuplicates();
    if (keys.size() != 1) {
        return core::fail(
            u"clé de signature refusée : %1 clé(s) reçue(s), une seule attendue"_s.arg(
                keys.size()));
    }
    if (keys.first() != wanted) {
        return core::fail(
            u"clé de signature refusée : %1 n'est pas la clé de confiance"_s.arg(keys.first()));
    }
    return {};
}

// The keyring, once both blocks are in, holds exactly one primary key, the trusted one; gives
// its listing.
core::Result<QList<gpg::ListedKey>> listTrustedKeyring(const QString& home, const QString& keyring,
                                                       const QString& wanted,
                                                       std::chrono::milliseconds limit) {
    const gpg::Outcome listing =
        gpg::run(home,
                 {u"--batch"_s, u"--with-colons"_s, u"--no-default-keyring"_s, u"--keyring"_s,
                  keyring, u"--list-keys"_s},
                 limit, gpg::Streams::OutputOnly);
    if (!listing.started) {
        return core::fail(u"impossible de lancer gpg : %1"_s.arg(listing.startError));
    }
    if (auto ok = checkReceivedKeys(gpg::primaryFingerprints(listing.output), wanted); !ok) {
        return core::fail(ok.error());
    }
    return gpg::listedKeys(listing.output);
}

// The shipped key must be readable and hold the trusted key: it carries the vendor's
// revocations, so a client that lost it must not fall back to the metadata's key alone.
core::Result<void> importShippedKey(const QString& home, const QString& keyring,
                                    const QString& shipped, const QString& trusted,
                                    std::chrono::milliseconds limit) {
    if (shipped.isEmpty()) {
        return core::fail(u"clé de confiance livrée absente : aucun fichier n'est configuré"_s);
    }
    // A regular file only: anything else (a FIFO) could hold the check up.
    if (const QFileInfo info(shipped); info.exists() && !info.isFile()) {
        return core::fail(
            u"clé de confiance livrée illisible (%1) : ce n'est pas un fichier"_s.arg(shipped));
    }
    QFile file(shipped);
    if (!file.open(QIODevice::ReadOnly)) {
        return core::fail(
            u"clé de confiance livrée illisible (%1) : %2"_s.arg(shipped, file.errorString()));
    }
    if (file.size() > shippedKeyCap) {
        return core::fail(u"clé de confiance livrée trop longue (%1)"_s.arg(shipped));
    }
    file.close();
    const gpg::Outcome imported =
        runGpg(home, keyring, {u"--status-fd"_s, u"1"_s, u"--import"_s, shipped}, limit,
               gpg::Streams::OutputOnly);
    if (!imported.started) {
        return core::fail(u"impossible de lancer gpg : %1"_s.arg(imported.startError));
    }
    const QString wanted = gpg::normalizedFingerprint(trusted);
    if (!gpg::importedFingerprints(imported.output).contains(wanted)) {
        return core::fail(u"clé de confiance livrée (%1) : elle ne contient pas la clé %2"_s.arg(
            shipped, wanted));
    }
    return {};
}

// Reads the signature that the download stored beside the package, when there is one.
std::optional<QByteArray> storedSignature(const QString& dir) {
    QFile file(dir + u'/' + signatureFileName);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return file.read(signatureCap);
}

// The shipped key's path: a relative setting is taken from the running program's directory, so
// that an installed tree finds the key it was installed with.
QString shippedKeyPath(const QString& setting) {
    if (QDir::isAbsolutePath(setting)) {
        return setting;
    }
    const QString program = core::runningExecutable();
    if (program.isEmpty()) {
        return {};
    }
    return QDir::cleanPath(QFileInfo(program).absolutePath() + u'/' + setting);
}

// The fixed names of one update directory's files.
struct UpdateFiles {
    explicit UpdateFiles(const QString& dir)
        : dir(dir),
          key(dir + u'/' + keyFileName),
          signature(dir + u'/' + signatureFileName),
          keyring(dir + u'/' + keyringFileName),
          home(dir + u'/' + gpgHomeName) {}
    QString dir, key, signature, keyring, home;
};

// Writes the metadata's key and the signature into the update directory and makes its keyring:
// the shipped key, then the metadata's, which gpg merges into it (new subkeys; a revocation
// stays). Gives the keyring's listing once it holds exactly the trusted key.
core::Result<QList<gpg::ListedKey>> prepareKeyring(const ServiceOptions& options,
                                                   const UpdateFiles& files, const Meta& meta,
                                                   const QByteArray& signature) {
    const auto limit = options.limits.gpg;
    if (auto ok = writeInUpdateDir(files.dir, keyFileName, meta.Pubkey.toUtf8()); !ok) {
        return core::fail(ok.error());
    }
    if (auto ok = writeInUpdateDir(files.dir, signatureFileName, signature); !ok) {
        return core::fail(ok.error());
    }
    const QString wanted = gpg::normalizedFingerprint(options.trustedFingerprint);
    if (wanted.isEmpty()) {
        return core::fail(u"clé de signature refusée : aucune clé de confiance n'est configurée"_s);
    }
    // The keyring holds only what this check imports.
    QFile::remove(files.keyring);
    QFile::remove(files.keyring + u'~');
    if (auto ok =
            importShippedKey(files.home, files.keyring, options.shippedKeyFile, wanted, limit);
        !ok) {
        return core::fail(ok.error());
    }
    const gpg::Outcome received =
        runGpg(files.home, files.keyring, {u"--status-fd"_s, u"1"_s, u"--import"_s, files.key},
               limit, gpg::Streams::OutputOnly);
    if (!received.started) {
        return core::fail(u"impossible de lancer gpg : %1"_s.arg(received.startError));
    }
    if (auto ok = checkReceivedKeys(gpg::importedFingerprints(received.output), wanted); !ok) {
        return core::fail(ok.error());
    }
    return listTrustedKeyring(files.home, files.keyring, wanted, limit);
}

// gpg's word on a verification: its own text when it refused, else the verdict of its status.
core::Result<void> verdictOf(const ServiceOptions& options, const gpg::Outcome& verify,
                             const QList<gpg::ListedKey>& listed) {
    if (!verify.started) {
        return core::fail(u"impossible de lancer gpg : %1"_s.arg(verify.startError));
    }
    if (verify.timedOut) {
        return core::fail(u"gpg : délai dépassé (%1)"_s.arg(config::durationText(verify.limit)));
    }
    if (!verify.succeeded) {
        return core::fail(QString::fromUtf8(verify.errors));
    }
    return gpg::judgeSignature(verify.output, options.trustedFingerprint, listed);
}

// The signature check of a download, run while the package arrives: once the update directory
// exists the keyring is made and gpg started on the signature, then fed each piece of the
// package on its standard input; its verdict is read when the stream has ended. One gpg pass
// over the package, and nothing left to do after the last byte but gpg's final word.
class StreamedCheck {
public:
    explicit StreamedCheck(const ServiceOptions& options) : options_(options) {}

    void begin(const QString& dir, const Meta& meta, const QByteArray& signature) {
        const UpdateFiles files(dir);
        auto listed = prepareKeyring(options_, files, meta, signature);
        if (!listed) {
            refusal_ = listed.error();
            return;
        }
        listed_ = std::move(*listed);
        feed_.emplace(files.home, QStringList{u"--batch"_s, u"--no-default-keyring"_s,
                                              u"--keyring"_s, files.keyring, u"--status-fd"_s,
                                              u"1"_s, u"--verify"_s, files.signature, u"-"_s});
    }
    // A gpg that stops reading holds the transfer back: it is named as gpg's time-out before
    // the transfer's own bound on silence could take it for a silent server.
    void add(QByteArrayView data) {
        if (feed_) {
            const auto stall = options_.limits.packageIdle.count() > 0
                                   ? std::min(options_.limits.gpg, options_.limits.packageIdle / 2)
                                   : options_.limits.gpg;
            feed_->feed(data, stall);
        }
    }
    core::Result<void> finish() {
        if (refusal_) {
            return core::fail(*refusal_);
        }
        if (!feed_) {
            return core::fail(u"la signature n'a pas été vérifiée"_s);
        }
        return verdictOf(options_, feed_->finish(options_.limits.gpg), listed_);
    }

private:
    const ServiceOptions& options_;
    std::optional<core::Error> refusal_;
    QList<gpg::ListedKey> listed_;
    std::optional<gpg::Feed> feed_;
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
    out.result = net::stream(packageRequest(t, part, from), chunkSize, handlers);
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

}  // namespace

ServiceOptions defaultServiceOptions() {
    ServiceOptions options;
    options.trustedFingerprint = QString(config::UpdateKeyFingerprint);
    options.shippedKeyFile = shippedKeyPath(QString(config::UpdateKeyFile));
    return options;
}

Service::Service(QString baseURL, std::shared_ptr<Logger> log, ServiceOptions options)
    : baseURL_(std::move(baseURL)),
      log_(std::move(log)),
      options_(std::move(options)),
      kept_(std::make_shared<KeptParts>()) {}

std::shared_ptr<Service> NewService(const QString& baseURL, std::shared_ptr<Logger> log,
                                    ServiceOptions options) {
    return std::make_shared<Service>(baseURL, std::move(log), std::move(options));
}

core::Result<Meta> Service::FetchMeta(QEventLoop::ProcessEventsFlags waitFlags) const {
    return fetchMeta(waitFlags);
}

core::Result<QString> Service::DownloadWithProgress(const Meta& meta,
                                                    const std::function<void(double)>& onProgress,
                                                    QEventLoop::ProcessEventsFlags waitFlags,
                                                    core::files::Fd* holdLock) const {
    auto downloaded = download(meta, onProgress, waitFlags, holdLock);
    if (!downloaded) {
        return core::fail(downloaded.error());
    }
    return downloaded->path;
}

core::Result<Download> Service::DownloadVerified(const Meta& meta,
                                                 const std::function<void(double)>& onProgress,
                                                 QEventLoop::ProcessEventsFlags waitFlags,
                                                 core::files::Fd* holdLock) const {
    return download(meta, onProgress, waitFlags, holdLock);
}

core::Result<Meta> Service::fetchMeta(QEventLoop::ProcessEventsFlags waitFlags) const {
    net::Request request;
    request.url = baseURL_ + u"/api/update"_s;
    request.timeout = options_.limits.meta;
    request.waitFlags = waitFlags;
    const auto response = net::send(request);
    if (!response) {
        return core::fail(response.error());
    }
    if (auto ok = requireOk(response->status, response->retryAfter); !ok) {
        return core::fail(ok.error());
    }
    auto meta = decodeMeta(response->body);
    if (meta) {
        // A part kept for an offer the server no longer makes is of no use.
        kept_->forgetUnless({baseURL_ + meta->Url, meta->Sha256, packageFileName(meta->Filename)});
    }
    return meta;
}

core::Result<Download> Service::download(const Meta& meta,
                                         const std::function<void(double)>& onProgress,
                                         QEventLoop::ProcessEventsFlags waitFlags,
                                         core::files::Fd* holdLock) const {
    // The signature is small and named by the metadata: it comes first, so that gpg can check
    // the package as it arrives. A signature that cannot be had does not stop the transfer; it
    // is reported after the digest, as any other failure of the signature.
    const bool signedOffer = !meta.SignatureURL.isEmpty() && !meta.Pubkey.isEmpty();
    bool serverBusy = false;
    const auto signature = signedOffer ? fetchSignature(meta, waitFlags, serverBusy)
                                       : core::Result<QByteArray>(QByteArray());
    const PackageTransfer transfer{
        .meta = meta,
        .offer = {baseURL_ + meta.Url, meta.Sha256, packageFileName(meta.Filename)},
        .options = options_,
        .waitFlags = waitFlags,
        .signature = signedOffer && signature ? &*signature : nullptr,
    };
    std::optional<KeptPart> part = kept_->take(transfer.offer);
    if (const auto from = part ? resumableSize(*part) : std::nullopt; from && onProgress) {
        onProgress(static_cast<double>(*from) / static_cast<double>(part->size));
    }
    // A reply that cannot go on from the kept part drops it, and the package comes whole.
    for (int round = 0;; ++round) {
        PackageSink sink(options_.updateRoot, transfer.offer.fileName, onProgress);
        StreamedCheck check(options_);
        const Streamed streamed = streamPackage(transfer, part, sink, check);
        if (streamed.startOver && round == 0) {
            if (part) {
                discard(*part);
                part.reset();
            }
            continue;
        }
        if (!streamed.result) {
            keepForNextAttempt(*kept_, streamed, std::move(part), sink, transfer.offer);
            return core::fail(streamed.result.error());
        }
        if (auto finished = sink.finish(); !finished) {
            return core::fail(finished.error());
        }
        if (const QString digest = sink.hexDigest(); digest.isEmpty() || digest != meta.Sha256) {
            return core::fail(u"intégrité ÉCHEC: sha256 ne correspond pas"_s);
        }
        if (signedOffer) {
            if (!signature && serverBusy) {
                return core::fail(signature.error());  // a server that asks to wait forged nothing
            }
            auto verified =
                signature ? check.finish() : core::Result<void>(std::unexpected(signature.error()));
            if (!verified) {
                return core::fail(core::Error(
                    u"signature GPG INVALIDE: "_s + verified.error().message(), verified.error()));
            }
            log_->Log("GPG signature OK");
        }
        files::Fd lock = sink.keep();
        if (holdLock != nullptr) {
            *holdLock = std::move(lock);
        }
        return Download{sink.path(), signedOffer};
    }
}

core::Result<QByteArray> Service::fetchSignature(const Meta& meta,
                                                 QEventLoop::ProcessEventsFlags waitFlags,
                                                 bool& serverBusy) const {
    net::Request request;
    request.url = baseURL_ + meta.SignatureURL;
    request.timeout = options_.limits.signature;
    request.waitFlags = waitFlags;

    std::optional<int> status;
    std::optional<std::chrono::seconds> retryAfter;
    QByteArray body;
    const net::StreamHandlers handlers{
        .onHead = [&status, &retryAfter](int code, qint64, std::optional<std::chrono::seconds> wait)
            -> core::Result<void> {
            status = code;
            retryAfter = wait;
            return {};
        },
        .onData = [&status, &body](QByteArrayView data) -> core::Result<void> {
            if (status != 200) {
                return {};  // an error page is not kept
            }
            body.append(data.first(std::min(data.size(), signatureCap - body.size())));
            if (body.size() >= signatureCap) {
                return core::fail(u"signature trop longue"_s);
            }
            return {};
        },
    };
    const auto streamed = net::stream(request, chunkSize, handlers);
    if (!status) {
        return core::fail(streamed.error());
    }
    serverBusy = config::isServerBusy(*status);
    if (serverBusy) {
        return core::fail(u"signature non disponible : "_s +
                          config::serverBusyText(*status, retryAfter));
    }
    if (*status != 200) {
        return core::fail(u"signature non disponible (HTTP %1)"_s.arg(*status));
    }
    // A body cut short, or stopped at the cap, is used as it arrived: gpg judges it.
    return body;
}

core::Result<void> Service::VerifyGPG(const QString& pkgPath, const Meta& meta,
                                      QEventLoop::ProcessEventsFlags waitFlags,
                                      bool* notFetched) const {
    if (meta.SignatureURL.isEmpty() || meta.Pubkey.isEmpty()) {
        return core::fail(u"la mise à jour n'annonce pas de signature ou pas de clé"_s);
    }
    // The download's own copy: fetching again would check other bytes than those it checked,
    // or turn a busy server into a forged signature.
    if (const auto stored = storedSignature(QFileInfo(pkgPath).absolutePath())) {
        return checkSignature(pkgPath, meta, *stored);
    }
    bool serverBusy = false;
    const auto signature = fetchSignature(meta, waitFlags, serverBusy);
    if (!signature) {
        if (notFetched != nullptr) {
            *notFetched = true;
        }
        return core::fail(signature.error());
    }
    return checkSignature(pkgPath, meta, *signature);
}

core::Result<void> Service::checkSignature(const QString& pkgPath, const Meta& meta,
                                           const QByteArray& signature) const {
    const UpdateFiles files(QFileInfo(pkgPath).absolutePath());
    const auto listed = prepareKeyring(options_, files, meta, signature);
    if (!listed) {
        return core::fail(listed.error());
    }
    const gpg::Outcome verify =
        runGpg(files.home, files.keyring,
               {u"--status-fd"_s, u"1"_s, u"--verify"_s, files.signature, pkgPath},
               options_.limits.gpg, gpg::Streams::Separate);
    return verdictOf(options_, verify, *listed);
}

}  // namespace velmorand::update
