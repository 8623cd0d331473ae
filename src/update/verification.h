#pragma once

#include "core/error.h"
#include "update/gpg.h"
#include "update/meta.h"
#include "update/service.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// The verification of an update: the keyring of its directory (the shipped key and the
// metadata's, exactly the one trusted key) and gpg's verdict on the package and its detached
// signature, either while the package arrives or over a stored file.
namespace velmorand::update {

// A detached signature is a few hundred bytes; more than this is not one, and is not kept.
inline constexpr qsizetype signatureCap = 1 << 20;

// The signature that the download stored beside the package in `dir`, when there is one.
std::optional<QByteArray> storedSignature(const QString& dir);

// gpg's verdict on the package at `pkgPath`, with `signature` and the key in meta.Pubkey.
core::Result<void> checkPackageSignature(const ServiceOptions& options, const QString& pkgPath,
                                         const Meta& meta, const QByteArray& signature);

// The signature check of a download, run while the package arrives: once the update directory
// exists the keyring is made and gpg started on the signature, then fed each piece of the
// package on its standard input; its verdict is read when the stream has ended. One gpg pass
// over the package, and nothing left to do after the last byte but gpg's final word.
class StreamedCheck {
public:
    explicit StreamedCheck(const ServiceOptions& options) : options_(options) {}

    void begin(const QString& dir, const Meta& meta, const QByteArray& signature);
    // A gpg that stops reading holds the transfer back: it is named as gpg's time-out before
    // the transfer's own bound on silence could take it for a silent server.
    void add(QByteArrayView data);
    core::Result<void> finish();

private:
    const ServiceOptions& options_;
    std::optional<core::Error> refusal_;
    QList<gpg::ListedKey> listed_;
    std::optional<gpg::Feed> feed_;
};

}  // namespace velmorand::update
