#pragma once

#include "devserver/server.h"

#include <QString>
#include <QStringList>

namespace velmorand::devserver {

// What the dev server offers at /api/update.
struct UpdateOptions {
    QString offerVersion;  // empty: no update (the metadata is null)
    QString packagePath;   // empty: a small generated placeholder (see buildPackage)
    QString mode = QStringLiteral("normal");
    QString keyDir;  // holds public.asc and secret.asc; empty: the repository's dev key
};

// The switchable faults, each showing one refusal in the client:
//   normal        a package signed with the dev key
//   tampered      other bytes with their own sha256, under the original signature
//   corrupt       other bytes than the sha256 announces
//   wrong-key     signed by, and offering, another key than the trusted one
//   no-signature  the signature answers 404
//   unsigned      no signature_url and no pubkey in the metadata
//   no-length     the package without a Content-Length
QStringList updateModes();

// Routes GET /api/update, GET /updates/package and /updates/package.sig, and
// POST /dev/update?mode=...&version=... (version "none" withdraws the offer). Signs with gpg
// in a temporary home. Returns an error text, empty on success.
// The package answers Range and If-Range (its ETag and Last-Modified) with 206. Further switches
// of POST /dev/update: range=ignore (a fault of the server's own: always 200 and the whole
// package) or range=honour; cut=N (each package reply ends after N body bytes, the connection
// closed) or cut=none; etag=TEXT (another validator, as when the file was put there again).
QString installUpdates(Server& server, const UpdateOptions& options);

// A real pacman package in `dir`: a .PKGINFO naming `name` and `version` ("1.4.0-1"), with
// `extraInfo` lines, and one file holding the version and `payload`, in a zstd tar (bsdtar), as
// pacman -Qp and -U read it. Returns its path, empty on failure.
QString buildPackage(const QString& dir, const QString& name, const QString& version,
                     const QByteArray& extraInfo = {}, const QByteArray& payload = {});

}  // namespace velmorand::devserver
