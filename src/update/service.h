#pragma once

#include "core/error.h"
#include "core/files.h"
#include "update/keptpart.h"
#include "update/logger.h"
#include "update/meta.h"

#include <QEventLoop>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace velmorand::update {

// Bounds of the three requests and of each gpg run.
struct Limits {
    std::chrono::milliseconds meta{15'000};                       // whole metadata exchange
    std::chrono::milliseconds signature{15'000};                  // whole signature exchange
    std::chrono::milliseconds package{std::chrono::minutes(30)};  // whole package transfer
    std::chrono::milliseconds packageIdle{30'000};  // longest silence while the package streams
    std::chrono::milliseconds gpg{std::chrono::minutes(2)};  // one gpg run (it reads the package)
};

// What the program takes from its build settings; tests inject their own.
struct ServiceOptions {
    QString trustedFingerprint;  // default: config::UpdateKeyFingerprint
    // The trusted key as the client ships it, with the vendor's revocations and expiry changes;
    // imported beside the metadata's key. Default: config::UpdateKeyFile (a relative one from
    // the program's directory). Empty trusts nothing.
    QString shippedKeyFile;
    QString updateRoot = QStringLiteral("/var/tmp");  // parent of the update directories
    Limits limits;
};
ServiceOptions defaultServiceOptions();

// A downloaded package: its path, and whether the download verified its signature (only when
// the metadata offered a signature and a key; otherwise the digest alone was checked).
struct Download {
    QString path;
    bool signatureVerified = false;
};

// The client's side of the update server. Shared read-only across threads; every operation
// blocks the calling thread (`waitFlags` tell how it waits: the UI thread passes
// core::uiWaitFlags) and touches no widget.
class Service {
public:
    Service(QString baseURL, std::shared_ptr<Logger> log,
            ServiceOptions options = defaultServiceOptions());

    core::Result<Meta> FetchMeta(
        QEventLoop::ProcessEventsFlags waitFlags = QEventLoop::AllEvents) const;

    // Downloads the package into a new private directory under /var/tmp, calling onProgress
    // with the fraction received, checks its SHA-256 and, when the metadata carries a
    // signature and a key, its signature. Returns the package's path. A transfer that breaks
    // off keeps its file there, and the next download of the same offer (URL, digest, name)
    // asks only for the rest (Range, If-Range with the validator the server gave), its progress
    // starting from the part on disk; the digest and gpg still see the whole file. The directory is
    // locked while the download runs; `holdLock`, when given, receives that lock, which keeps the
    // directory from a sweep (updatedirs.h) until the caller is done with it.
    core::Result<QString> DownloadWithProgress(
        const Meta& meta, const std::function<void(double)>& onProgress,
        QEventLoop::ProcessEventsFlags waitFlags = QEventLoop::AllEvents,
        core::files::Fd* holdLock = nullptr) const;

    // The same, telling whether the signature was verified: the download fetches the signature
    // first and gpg checks the package while it arrives, so a caller that needs a verified
    // package has it without a second pass.
    core::Result<Download> DownloadVerified(
        const Meta& meta, const std::function<void(double)>& onProgress,
        QEventLoop::ProcessEventsFlags waitFlags = QEventLoop::AllEvents,
        core::files::Fd* holdLock = nullptr) const;

    // Checks the package at pkgPath against its signature, made by a key or subkey of the one
    // trusted key (the shipped key file merged with meta.Pubkey). The signature is the one the
    // download stored beside the package when there is one, otherwise fetched from
    // meta.SignatureURL; `notFetched`, when given, tells a signature that could not be fetched
    // (its cause is the error) from one that was refused.
    core::Result<void> VerifyGPG(const QString& pkgPath, const Meta& meta,
                                 QEventLoop::ProcessEventsFlags waitFlags = QEventLoop::AllEvents,
                                 bool* notFetched = nullptr) const;

    const QString& baseURL() const { return baseURL_; }
    const std::shared_ptr<Logger>& log() const { return log_; }
    // Where the update directories are made.
    const QString& updateRoot() const { return options_.updateRoot; }

private:
    // A server that asked to wait (429, 503) fails it as ErrorKind::Busy.
    core::Result<QByteArray> fetchSignature(const Meta& meta,
                                            QEventLoop::ProcessEventsFlags waitFlags) const;
    // gpg's verdict on the package at pkgPath, with `signature` and the key in meta.Pubkey.
    core::Result<void> checkSignature(const QString& pkgPath, const Meta& meta,
                                      const QByteArray& signature) const;

    QString baseURL_;
    std::shared_ptr<Logger> log_;
    ServiceOptions options_;
    // The package file of the last download that broke off, for the next attempt.
    std::shared_ptr<KeptParts> kept_;
};

std::shared_ptr<Service> NewService(const QString& baseURL, std::shared_ptr<Logger> log,
                                    ServiceOptions options = defaultServiceOptions());

}  // namespace velmorand::update
