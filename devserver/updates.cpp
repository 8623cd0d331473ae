/*
 * Offers a client update over HTTP and can spoil it in chosen ways, so that a client's checks can
 * be tried. Setup loads or builds a package, signs it with the dev key and again with a throw-away
 * stranger's key, and keeps the results in one Offer shared by the request handlers. The stored
 * bytes stay intact: metadata, package and signature are shaped for each request by the current
 * mode, so switching the mode needs no new signing. Switching to another version does, and is
 * prepared on a copy that replaces the offer only on success.
 */
#include "devserver/updates.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <memory>

using namespace Qt::StringLiterals;

namespace velmorand::devserver {
namespace {

// The angle brackets make gpg match the exact mail address. The secret key imported from the key
// directory must carry this one, since signing selects it by this text.
const QString devKeyUser = u"<dev-updates@velmorand.invalid>"_s;
const QString strangerUser = u"<stranger@velmorand.invalid>"_s;
// Both paths are used twice, as routes and in the metadata, and must agree for the client to find
// what it is offered.
const QString packagePath = u"/updates/package"_s;
const QString signaturePath = u"/updates/package.sig"_s;

// gpg in a throw-away home of its own (short path: the agent's socket lives there).
class GpgHome {
public:
    GpgHome() : dir_(u"/tmp/vdXXXXXX"_s) {}
    // gpg starts an agent for this home on demand, and it would outlive the program's use of it.
    // The destructor's body runs before dir_ is destroyed, so the directory still exists when the
    // agent is told to stop.
    ~GpgHome() { runProgram(u"gpgconf"_s, {u"--kill"_s, u"gpg-agent"_s}, nullptr); }

    bool valid() const { return dir_.isValid(); }
    QString path(const QString& name) const { return dir_.filePath(name); }
    const QString& error() const { return error_; }

    bool gpg(const QStringList& args, QByteArray* out = nullptr) {
        return runProgram(u"gpg"_s, QStringList{u"--batch"_s} + args, out);
    }

private:
    // Runs a program to its end with GNUPGHOME set to the temporary directory, so the user's own
    // keyring is not touched. The null input keeps it from waiting for someone to type. Failing to
    // start, running past 60 seconds, crashing and a non-zero exit code all count as failure and
    // leave their text in error_; `out` is filled on success only.
    bool runProgram(const QString& program, const QStringList& args, QByteArray* out) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"GNUPGHOME"_s, dir_.path());
        process.setProcessEnvironment(env);
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(program, args);
        if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            error_ = u"%1 %2: %3 %4"_s.arg(program, args.join(u' '), process.errorString(),
                                           QString::fromUtf8(process.readAllStandardError()));
            return false;
        }
        if (out) {
            *out = process.readAllStandardOutput();
        }
        return true;
    }

    QTemporaryDir dir_;
    QString error_;
};

// The offered update, with everything each mode serves.
struct Offer {
    UpdateOptions options;
    QString filename;
    QByteArray package;
    // A binary detached signature of `package` as stored, made with the dev key; `pubkey` is the
    // key file that goes with it.
    QByteArray signature;
    QByteArray pubkey;
    // Made with a key generated afresh at each signing, so this pair changes whenever the offer is
    // prepared again.
    QByteArray strangerSignature;
    QByteArray strangerPubkey;
    // How the package is served: a part when asked (Range), unless told to ignore it; cut after
    // so many body bytes of each reply (-1: never); the validator's own text, which a change
    // of the served version changes too.
    bool ignoreRange = false;
    qint64 cutAfter = -1;
    QByteArray etagSalt;
};

// The result is lower-case hex, 64 characters long.
QByteArray sha256Hex(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// The same package with one byte changed.
QByteArray altered(QByteArray bytes) {
    // There is no byte to change in an empty package, so one is added to make the result differ.
    if (bytes.isEmpty()) {
        return "x";
    }
    // Flipping the lowest bit turns 0x28 into 0x29 and keeps the size. The result is the same on
    // each call, which the tampered mode relies on: metaJson hashes one altered copy and
    // packageReply sends another.
    bytes[0] = static_cast<char>(bytes[0] ^ 0x01);
    return bytes;
}

// Returns an error text, empty on success, like the other preparing functions here. `out` keeps
// its old value when the file cannot be opened.
QString readFile(const QString& path, QByteArray& out) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return u"%1: %2"_s.arg(path, file.errorString());
    }
    out = file.readAll();
    return {};
}

// The placeholder is a real package of the client at the offered version, so that the client's
// checks of what the package is pass, but it depends on a package that exists nowhere: pacman
// refuses to install it, and so never replaces a real client with it.
QString makePlaceholder(Offer& offer) {
    const QString& version = offer.options.offerVersion;
    QTemporaryDir dir;
    const QString path = dir.isValid()
                             ? buildPackage(dir.path(), u"velmorand-client"_s, version + u"-1"_s,
                                            "depend = velmorand-dev-placeholder-not-installable\n")
                             : QString();
    if (path.isEmpty()) {
        return u"cannot build the placeholder package (bsdtar with zstd is needed)"_s;
    }
    offer.filename = u"velmorand-client-%1-1-placeholder.pkg.tar.zst"_s.arg(version);
    // The package must be in memory before this returns, because `dir` deletes its files when it
    // goes out of scope.
    return readFile(path, offer.package);
}

QString loadPackage(Offer& offer) {
    if (offer.options.packagePath.isEmpty()) {
        return makePlaceholder(offer);
    }
    // A package given by the user is taken as it is. The offered version is then only what the
    // metadata announces; it is not compared with the package here.
    offer.filename = QFileInfo(offer.options.packagePath).fileName();
    return readFile(offer.options.packagePath, offer.package);
}

// Signs the package with the dev key and with a stranger's key made on the spot.
QString signPackage(Offer& offer) {
    GpgHome home;
    if (!home.valid()) {
        return u"cannot make a temporary GNUPGHOME"_s;
    }
    const QString pkg = home.path(u"package"_s);
    const QString sig = home.path(u"package.sig"_s);
    QFile file(pkg);
    if (!file.open(QIODevice::WriteOnly) || file.write(offer.package) != offer.package.size()) {
        return u"cannot write %1"_s.arg(pkg);
    }
    // Closing writes out what QFile still buffers; gpg opens the file by name and would otherwise
    // sign a shorter package.
    file.close();
    const QString keyDir = offer.options.keyDir;
    if (QString error = readFile(keyDir + u"/public.asc"_s, offer.pubkey); !error.isEmpty()) {
        return error;
    }
    // Both signatures go to the same file, so --yes is needed for the second to overwrite the
    // first. Loopback mode takes the passphrase from the command line, so no pinentry dialog
    // appears.
    const QStringList sign{u"--yes"_s, u"--pinentry-mode"_s, u"loopback"_s, u"--passphrase"_s,
                           QString(),  u"--detach-sign"_s,   u"-o"_s,       sig};
    // The order matters: the dev key is imported before it signs, and its signature is read before
    // the stranger's replaces it in the same file. The chain stops at the first step that fails.
    // Everything needed later ends up in `offer`, as the home vanishes on return.
    const bool ok = home.gpg({u"--import"_s, keyDir + u"/secret.asc"_s}) &&
                    home.gpg(QStringList{u"-u"_s, devKeyUser} + sign + QStringList{pkg}) &&
                    readFile(sig, offer.signature).isEmpty() &&
                    home.gpg({u"--passphrase"_s, QString(), u"--quick-gen-key"_s,
                              u"Velmorand devserver stranger "_s + strangerUser, u"ed25519"_s,
                              u"sign"_s, u"never"_s}) &&
                    home.gpg(QStringList{u"-u"_s, strangerUser} + sign + QStringList{pkg}) &&
                    readFile(sig, offer.strangerSignature).isEmpty() &&
                    home.gpg({u"--armor"_s, u"--export"_s, strangerUser}, &offer.strangerPubkey);
    return ok ? QString() : home.error();
}

// An empty version means that nothing is offered, which is a valid state and needs neither package
// nor gpg.
QString prepare(Offer& offer) {
    if (offer.options.offerVersion.isEmpty()) {
        return {};
    }
    if (QString error = loadPackage(offer); !error.isEmpty()) {
        return error;
    }
    return signPackage(offer);
}

// Answers the JSON value null when there is no offer. Otherwise the mode decides which part is
// false, and the other parts stay consistent with it so that a single check is put to the test.
QByteArray metaJson(const Offer& offer) {
    if (offer.options.offerVersion.isEmpty()) {
        return "null";
    }
    const QString& mode = offer.options.mode;
    const bool stranger = mode == u"wrong-key"_s;
    const bool unsignedOffer = mode == u"unsigned"_s;
    // In tampered mode the digest is taken from the altered bytes, so it matches the download and
    // only the signature can reveal the change. In corrupt mode it is that of the intact package,
    // so the digest itself fails.
    const QByteArray served = mode == u"tampered"_s ? altered(offer.package) : offer.package;
    QJsonObject meta{
        {u"version"_s, offer.options.offerVersion},
        {u"filename"_s, offer.filename},
        {u"sha256"_s, QString::fromLatin1(sha256Hex(served))},
        {u"url"_s, packagePath},
        {u"description"_s, u"Dev server update (mode %1)"_s.arg(mode)},
        {u"changelog"_s, u"- nothing real: offered by the local dev server"_s},
        {u"pubkey"_s, unsignedOffer
                          ? QString()
                          : QString::fromUtf8(stranger ? offer.strangerPubkey : offer.pubkey)},
        {u"signature_url"_s, unsignedOffer ? QString() : signaturePath},
    };
    return QJsonDocument(meta).toJson(QJsonDocument::Compact);
}

Reply packageReply(const Offer& offer, const QHttpServerRequest& request) {
    const QString& mode = offer.options.mode;
    const bool changed = mode == u"tampered"_s || mode == u"corrupt"_s;
    const QByteArray body = changed ? altered(offer.package) : offer.package;
    // The ETag follows the bytes served: a switch from normal to corrupt, or a new salt, changes
    // it, and a client resuming with the old one in If-Range gets the whole body again. The date
    // is fixed, so it does not tell versions apart.
    const devserver::Ranged ranged{
        .etag = '"' + sha256Hex(body).left(16) + offer.etagSalt + '"',
        .lastModified = "Tue, 15 Dec 2026 10:00:00 GMT",
        .ignoreRange = offer.ignoreRange,
    };
    Reply reply = rangedReply(request, body, ranged);
    reply.announceLength = mode != u"no-length"_s;
    // Set after the range is applied, so the cut counts from the start of each part. With a cut of
    // 100, a request from byte 0 gets bytes 0 to 99 and one from byte 100 gets 100 to 199, until
    // what is left fits.
    reply.cutAfter = offer.cutAfter;
    return reply;
}

// range=ignore|honour, cut=N|none, etag=TEXT of POST /dev/update; false on a bad value.
bool switchServing(Offer& offer, const QUrlQuery& query) {
    if (query.hasQueryItem(u"range"_s)) {
        const QString range = query.queryItemValue(u"range"_s);
        if (range != u"ignore"_s && range != u"honour"_s) {
            return false;
        }
        offer.ignoreRange = range == u"ignore"_s;
    }
    if (query.hasQueryItem(u"cut"_s)) {
        const QString cut = query.queryItemValue(u"cut"_s);
        bool ok = cut == u"none"_s;
        // "none" has already set ok and gives -1; any other text must parse as a number, and
        // toLongLong reports that through the same flag. A cut of 0 is valid and sends no body at
        // all.
        offer.cutAfter = ok ? -1 : cut.toLongLong(&ok);
        if (!ok || offer.cutAfter < -1) {
            return false;
        }
    }
    if (query.hasQueryItem(u"etag"_s)) {
        // The text ends up inside a quoted header value, so it is kept short and loses its quotes,
        // which would end the ETag early. An empty text removes the salt.
        offer.etagSalt = query.queryItemValue(u"etag"_s).toLatin1().left(32);
        offer.etagSalt.replace('"', "");
    }
    return true;
}

Reply signatureReply(const Offer& offer) {
    const QString& mode = offer.options.mode;
    // The metadata still names the signature's address in this mode, so the client learns only on
    // fetching it that there is none. In unsigned mode the metadata leaves the address empty
    // instead.
    if (mode == u"no-signature"_s) {
        return jsonReply(404, R"({"detail":"not found"})");
    }
    Reply reply;
    reply.contentType = "application/pgp-signature";
    // In wrong-key mode the signature is valid for the key that the metadata carries; only
    // comparing that key with the expected one shows the deception.
    reply.body = mode == u"wrong-key"_s ? offer.strangerSignature : offer.signature;
    return reply;
}

// POST /dev/update?mode=...&version=...: switches the offer at run time.
Reply switchOffer(Offer& offer, const QHttpServerRequest& request) {
    const QUrlQuery query = request.query();
    if (query.hasQueryItem(u"mode"_s)) {
        const QString mode = query.queryItemValue(u"mode"_s);
        if (!updateModes().contains(mode)) {
            return jsonReply(400, R"({"detail":"unknown mode"})");
        }
        offer.options.mode = mode;
    }
    if (!switchServing(offer, query)) {
        return jsonReply(400, R"({"detail":"bad range, cut or etag"})");
    }
    if (query.hasQueryItem(u"version"_s)) {
        QString version = query.queryItemValue(u"version"_s);
        // Building and signing can fail, so they work on a copy and the running offer keeps its
        // version and package until the new one is complete.
        Offer next = offer;
        next.options.offerVersion = version == u"none"_s ? QString() : version;
        if (QString error = prepare(next); !error.isEmpty()) {
            return jsonReply(500, QJsonDocument(QJsonObject{{u"detail"_s, error}}).toJson());
        }
        offer = next;
    }
    return jsonReply(
        200, QJsonDocument(QJsonObject{{u"mode"_s, offer.options.mode},
                                       {u"version"_s, offer.options.offerVersion},
                                       {u"range"_s, offer.ignoreRange ? u"ignore"_s : u"honour"_s},
                                       {u"cut"_s, offer.cutAfter}})
                 .toJson(QJsonDocument::Compact));
}

}  // namespace

// The one list that installUpdates and switchOffer check against. A new mode must be added here to
// be accepted, and handled where metadata, package or signature is made; a name tested nowhere
// behaves like normal.
QStringList updateModes() {
    return {u"normal"_s,       u"tampered"_s, u"corrupt"_s,  u"wrong-key"_s,
            u"no-signature"_s, u"unsigned"_s, u"no-length"_s};
}

// Lays out a file tree under `dir`, packs it with bsdtar and returns the package's path, or an
// empty text on failure. The tree stays behind for the owner of `dir` to remove. `dir` must be
// absolute, because bsdtar runs inside the tree and would resolve a relative output path from
// there.
QString buildPackage(const QString& dir, const QString& name, const QString& version,
                     const QByteArray& extraInfo, const QByteArray& payload) {
    const QString tree = dir + u"/tree-"_s + name + u'-' + version;
    const QString payloadDir = tree + u"/usr/share/"_s + name;
    if (!QDir().mkpath(payloadDir)) {
        return {};
    }
    QFile info(tree + u"/.PKGINFO"_s);
    QFile content(payloadDir + u"/version"_s);
    if (!info.open(QIODevice::WriteOnly) || !content.open(QIODevice::WriteOnly)) {
        return {};
    }
    // extraInfo is appended as it stands, so each of its lines has to be a complete "key = value"
    // ending in a newline.
    info.write("pkgname = " + name.toUtf8() + "\npkgbase = " + name.toUtf8() +
               "\npkgver = " + version.toUtf8() +
               "\npkgdesc = built by the dev server\nurl = https://velmorand.invalid\n"
               "builddate = 1765900000\npackager = Velmorand dev server\nsize = 16\n"
               "arch = any\nlicense = custom\n" +
               extraInfo);
    content.write(version.toUtf8() + '\n' + payload);
    // Both files must be closed before bsdtar reads them, or buffered text would be missing from
    // the archive.
    info.close();
    content.close();
    const QString path = dir + u'/' + name + u'-' + version + u"-any.pkg.tar.zst"_s;
    QProcess tar;
    tar.setWorkingDirectory(tree);
    tar.setStandardInputFile(QProcess::nullDevice());
    // Names relative to the tree put .PKGINFO at the archive's root, where pacman looks for it,
    // and make usr/ unpack under the installation root.
    tar.start(u"bsdtar"_s, {u"--zstd"_s, u"-cf"_s, path, u".PKGINFO"_s, u"usr"_s});
    if (!tar.waitForFinished(60'000) || tar.exitStatus() != QProcess::NormalExit ||
        tar.exitCode() != 0) {
        return {};
    }
    return path;
}

QString installUpdates(Server& server, const UpdateOptions& options) {
    if (!updateModes().contains(options.mode)) {
        return u"unknown update mode '%1' (one of: %2)"_s.arg(options.mode,
                                                              updateModes().join(u", "_s));
    }
    // Each handler holds a share of this one object, so it lives as long as a route uses it, and a
    // change made through /dev/update shows in the next answer of the others.
    auto offer = std::make_shared<Offer>();
    offer->options = options;
    if (offer->options.keyDir.isEmpty()) {
        offer->options.keyDir = QStringLiteral(VELMORAND_DEVKEY_DIR);
    }
    // Done before any route is added, so an error reported here leaves the server without half an
    // update service.
    if (QString error = prepare(*offer); !error.isEmpty()) {
        return error;
    }
    server.route("GET", u"/api/update"_s, [offer](const QHttpServerRequest&, QTcpSocket* socket) {
        writeReply(socket, jsonReply(200, metaJson(*offer)));
    });
    server.route("GET", packagePath,
                 [offer](const QHttpServerRequest& request, QTcpSocket* socket) {
                     writeReply(socket, packageReply(*offer, request));
                 });
    server.route("GET", signaturePath, [offer](const QHttpServerRequest&, QTcpSocket* socket) {
        writeReply(socket, signatureReply(*offer));
    });
    server.route("POST", u"/dev/update"_s,
                 [offer](const QHttpServerRequest& request, QTcpSocket* socket) {
                     writeReply(socket, switchOffer(*offer, request));
                 });
    return {};
}

}  // namespace velmorand::devserver
