#pragma once

#include "core/error.h"

#include <QByteArrayView>
#include <QString>

namespace velmorand::update {

// The update metadata as the server sends it (GET /api/update). Every member is a string; a
// missing one stays empty, and the JSON literal null gives an all-empty Meta (no update).
struct Meta {
    QString Version;
    QString Filename;
    QString Sha256;  // 64 lower-case hex digits; empty: no update offered
    QString Url;     // path of the package on the server
    QString Description;
    QString Changelog;
    QString Pubkey;        // armoured OpenPGP key block of the signer
    QString SignatureURL;  // path of the detached signature of the package

    bool operator==(const Meta&) const = default;
};

// The metadata from the body of /api/update: its first JSON value, an object or null.
core::Result<Meta> decodeMeta(QByteArrayView body);

}  // namespace velmorand::update
