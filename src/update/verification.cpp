#include "update/verification.h"

#include "config/pkgcommands.h"
#include "core/files.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <utility>

using namespace Qt::StringLiterals;

namespace velmorand::update {
namespace {

constexpr QStringView keyFileName = u"velmorand_pubkey.asc";
constexpr QStringView shippedCopyName = u"velmorand-shipped-key.asc";
constexpr QStringView signatureFileName = u"velmorand-update.sig";
constexpr QStringView keyringFileName = u"velmorand-kr.kbx";
constexpr QStringView gpgHomeName = u"g";  // short: gpg's socket paths have a length limit
// A key block with its revocations is a few KiB.
constexpr qint64 shippedKeyCap = 1 << 20;

namespace files = core::files;

// Writes `bytes` to `name` (created or truncated, 0644) in the update directory `dir`.
core::Result<void> writeInUpdateDir(const QString& dir, QStringView name, QByteArrayView bytes) {
    const auto written = files::writeFileIn(dir, name.toString(), bytes, 0644);
    if (!written) {
        return core::fail(written.error().error());
    }
    return {};
}

gpg::RunReport runGpg(const QString& home, const QString& keyring, const QStringList& args,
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
    const gpg::RunReport listing =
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

// The fixed names of one update directory's files.
struct UpdateFiles {
    explicit UpdateFiles(const QString& dir)
        : dir(dir),
          key(dir + u'/' + keyFileName),
          signature(dir + u'/' + signatureFileName),
          keyring(dir + u'/' + keyringFileName),
          shippedCopy(dir + u'/' + shippedCopyName),
          home(dir + u'/' + gpgHomeName) {}
    QString dir, key, signature, keyring, shippedCopy, home;
};

// Why the shipped key at `path` could not be read, from the code core/files gave.
QString shippedKeyUnreadable(const QString& path, int code) {
    if (code == files::TooLarge) {
        return u"clé de confiance livrée trop longue (%1)"_s.arg(path);
    }
    const QString why = code == EISDIR || code == files::NotRegularFile
                            ? u"ce n'est pas un fichier"_s
                            : files::reason(code);
    return u"clé de confiance livrée illisible (%1) : %2"_s.arg(path, why);
}

// The shipped key must be readable and hold the trusted key: it carries the vendor's
// revocations, so a client that lost it must not fall back to the metadata's key alone.
core::Result<void> importShippedKey(const UpdateFiles& files, const QString& shipped,
                                    const QString& trusted, std::chrono::milliseconds limit) {
    if (shipped.isEmpty()) {
        return core::fail(core::ErrorKind::Absent,
                          u"clé de confiance livrée absente : aucun fichier n'est configuré"_s);
    }
    // A regular file only (anything else, a FIFO, could hold the check up), of the user or of
    // root, who installed it with the program.
    const auto read = files::readFile(
        shipped, {.limit = shippedKeyCap, .owner = files::Owner::UserOrRoot, .followLink = true});
    if (!read) {
        return core::fail(shippedKeyUnreadable(shipped, read.error().code));
    }
    // gpg imports the bytes just checked, from the update directory: not the path again, which
    // could name another file by now.
    if (auto ok = writeInUpdateDir(files.dir, shippedCopyName, *read); !ok) {
        return core::fail(ok.error());
    }
    const gpg::RunReport imported = runGpg(
        files.home, files.keyring, {u"--status-fd"_s, u"1"_s, u"--import"_s, files.shippedCopy},
        limit, gpg::Streams::OutputOnly);
    if (!imported.started) {
        return core::fail(u"impossible de lancer gpg : %1"_s.arg(imported.startError));
    }
    const QString wanted = gpg::normalizedFingerprint(trusted);
    if (!gpg::importedFingerprints(imported.output).contains(wanted)) {
        return core::fail(core::ErrorKind::Invalid,
                          u"clé de confiance livrée (%1) : elle ne contient pas la clé %2"_s.arg(
                              shipped, wanted));
    }
    return {};
}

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
        return core::fail(core::ErrorKind::Refused,
                          u"clé de signature refusée : aucune clé de confiance n'est configurée"_s);
    }
    // The keyring holds only what this check imports.
    QFile::remove(files.keyring);
    QFile::remove(files.keyring + u'~');
    if (auto ok = importShippedKey(files, options.shippedKeyFile, wanted, limit); !ok) {
        return core::fail(ok.error());
    }
    const gpg::RunReport received =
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
core::Result<void> verdictOf(const ServiceOptions& options, const gpg::RunReport& verify,
                             const QList<gpg::ListedKey>& listed) {
    if (!verify.started) {
        return core::fail(u"impossible de lancer gpg : %1"_s.arg(verify.startError));
    }
    if (verify.timedOut) {
        return core::fail(core::ErrorKind::TimedOut,
                          u"gpg : délai dépassé (%1)"_s.arg(config::durationText(verify.limit)));
    }
    if (!verify.succeeded) {
        return core::fail(core::ErrorKind::Refused, QString::fromUtf8(verify.errors));
    }
    return gpg::judgeSignature(verify.output, options.trustedFingerprint, listed);
}

}  // namespace

// Reads the signature that the download stored beside the package, when there is one.
std::optional<QByteArray> storedSignature(const QString& dir) {
    auto read = files::readFileIn(dir, signatureFileName.toString(), {.limit = signatureCap});
    if (!read) {
        return std::nullopt;
    }
    return std::move(*read);
}

void StreamedCheck::begin(const QString& dir, const Meta& meta, const QByteArray& signature) {
    const UpdateFiles files(dir);
    auto listed = prepareKeyring(options_, files, meta, signature);
    if (!listed) {
        refusal_ = listed.error();
        return;
    }
    listed_ = std::move(*listed);
    feed_.emplace(files.home, QStringList{u"--batch"_s, u"--no-default-keyring"_s, u"--keyring"_s,
                                          files.keyring, u"--status-fd"_s, u"1"_s, u"--verify"_s,
                                          files.signature, u"-"_s});
}

void StreamedCheck::add(QByteArrayView data) {
    if (feed_) {
        const auto stall = options_.limits.packageIdle.count() > 0
                               ? std::min(options_.limits.gpg, options_.limits.packageIdle / 2)
                               : options_.limits.gpg;
        feed_->feed(data, stall);
    }
}

core::Result<void> StreamedCheck::finish() {
    if (refusal_) {
        return core::fail(*refusal_);
    }
    if (!feed_) {
        return core::fail(core::ErrorKind::Refused, u"la signature n'a pas été vérifiée"_s);
    }
    return verdictOf(options_, feed_->finish(options_.limits.gpg), listed_);
}

core::Result<void> checkPackageSignature(const ServiceOptions& options, const QString& pkgPath,
                                         const Meta& meta, const QByteArray& signature) {
    const UpdateFiles files(QFileInfo(pkgPath).absolutePath());
    const auto listed = prepareKeyring(options, files, meta, signature);
    if (!listed) {
        return core::fail(listed.error());
    }
    const gpg::RunReport verify =
        runGpg(files.home, files.keyring,
               {u"--status-fd"_s, u"1"_s, u"--verify"_s, files.signature, pkgPath},
               options.limits.gpg, gpg::Streams::Separate);
    return verdictOf(options, verify, *listed);
}

}  // namespace velmorand::update
