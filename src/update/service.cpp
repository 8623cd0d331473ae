#include "update/service.h"

#include "config/serverbusy.h"
#include "config/settings.h"
#include "core/program.h"
#include "net/net.h"
#include "update/keptpart.h"
#include "update/packagesink.h"
#include "update/verification.h"

#include <QDir>
#include <QFileInfo>

#include <optional>
#include <utility>

using namespace Qt::StringLiterals;

namespace velmorand::update {
namespace {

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

core::Result<QString> Service::DownloadWithProgress(const Meta& meta,
                                                    const std::function<void(double)>& onProgress,
                                                    QEventLoop::ProcessEventsFlags waitFlags,
                                                    core::files::Fd* holdLock) const {
    auto downloaded = DownloadVerified(meta, onProgress, waitFlags, holdLock);
    if (!downloaded) {
        return core::fail(downloaded.error());
    }
    return downloaded->path;
}

core::Result<Meta> Service::FetchMeta(QEventLoop::ProcessEventsFlags waitFlags) const {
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

core::Result<Download> Service::DownloadVerified(const Meta& meta,
                                                 const std::function<void(double)>& onProgress,
                                                 QEventLoop::ProcessEventsFlags waitFlags,
                                                 core::files::Fd* holdLock) const {
    // The signature is small and named by the metadata: it comes first, so that gpg can check
    // the package as it arrives. A signature that cannot be had does not stop the transfer; it
    // is reported after the digest, as any other failure of the signature.
    const bool signedOffer = !meta.SignatureURL.isEmpty() && !meta.Pubkey.isEmpty();
    const auto signature =
        signedOffer ? fetchSignature(meta, waitFlags) : core::Result<QByteArray>(QByteArray());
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
            return core::fail(core::ErrorKind::Invalid,
                              u"intégrité ÉCHEC: sha256 ne correspond pas"_s);
        }
        if (signedOffer) {
            if (!signature && signature.error().is(core::ErrorKind::Busy)) {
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
        core::files::Fd lock = sink.keep();
        if (holdLock != nullptr) {
            *holdLock = std::move(lock);
        }
        return Download{sink.path(), signedOffer};
    }
}

core::Result<QByteArray> Service::fetchSignature(const Meta& meta,
                                                 QEventLoop::ProcessEventsFlags waitFlags) const {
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
                return core::fail(core::ErrorKind::Invalid, u"signature trop longue"_s);
            }
            return {};
        },
    };
    const auto streamed = net::stream(request, packageChunkSize, handlers);
    if (!status) {
        return core::fail(streamed.error());
    }
    if (config::isServerBusy(*status)) {
        return core::fail(core::ErrorKind::Busy, u"signature non disponible : "_s +
                                                     config::serverBusyText(*status, retryAfter));
    }
    if (*status != 200) {
        return core::fail(core::ErrorKind::Refused,
                          u"signature non disponible (HTTP %1)"_s.arg(*status));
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
    const auto signature = fetchSignature(meta, waitFlags);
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
    return checkPackageSignature(options_, pkgPath, meta, signature);
}

}  // namespace velmorand::update
