// The update benchmark: a fake update server that streams a generated, signed package, and the
// client's side of one update as the update window runs it (metadata, then DownloadVerified,
// which checks the digest and the signature as the package arrives). bench/run.sh times the client
// against curl, sha256sum and gpg on the same bytes.
//
//   velmorand-bench-update serve MIB          (GNUPGHOME holds the signing key; prints "port=N")
//   velmorand-bench-update client BASE FPR DIR KEYFILE   (KEYFILE: the key the client ships)
//       prints "ms=... tail_ms=... hwm_kb=... bytes=..." (time of the update, from the last
//       byte received to the end of the checks, peak resident memory)
//
// The package is made block by block as the socket drains, so the server holds a few MiB
// whatever the size; its signature and digest are made once at start from the same blocks.
#include "devserver/server.h"
#include "update/logger.h"
#include "update/service.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTextStream>

#include <cstdio>
#include <memory>

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

constexpr qint64 blockSize = 1 << 20;

// Block `index` of the package: a letter repeated, behind the block's number.
class Blocks {
public:
    Blocks() {
        for (int i = 0; i < 26; ++i) {
            templates_.append(QByteArray(blockSize, static_cast<char>('a' + i)));
        }
    }
    QByteArray at(qint64 index) const {
        QByteArray block = templates_[index % 26];
        block.replace(0, 16, QByteArray::number(index).rightJustified(16, '0'));
        return block;
    }

private:
    QList<QByteArray> templates_;
};

QByteArray gpgOutput(const QStringList& args, const std::function<void(QProcess&)>& feed = {}) {
    QProcess gpg;
    gpg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    gpg.start(u"gpg"_s, QStringList{u"--batch"_s} + args);
    if (!gpg.waitForStarted()) {
        return {};
    }
    if (feed) {
        feed(gpg);
    }
    gpg.closeWriteChannel();
    gpg.waitForFinished(-1);
    return gpg.exitCode() == 0 ? gpg.readAllStandardOutput() : QByteArray();
}

int serve(qint64 mib) {
    const auto blocks = std::make_shared<Blocks>();
    QCryptographicHash digest(QCryptographicHash::Sha256);
    const QByteArray signature = gpgOutput({u"--detach-sign"_s}, [&](QProcess& gpg) {
        for (qint64 i = 0; i < mib; ++i) {
            const QByteArray block = blocks->at(i);
            digest.addData(block);
            gpg.write(block);
            while (gpg.bytesToWrite() > 0) {
                gpg.waitForBytesWritten(-1);
            }
        }
    });
    const QByteArray pubkey = gpgOutput({u"--armor"_s, u"--export"_s});
    if (signature.isEmpty() || pubkey.isEmpty()) {
        std::fprintf(stderr, "serve: gpg could not sign (is there a key in GNUPGHOME?)\n");
        return 1;
    }
    const QJsonObject meta{
        {u"version"_s, u"9.9.9"_s},
        {u"filename"_s, u"velmorand-client-9.9.9.pkg.tar.zst"_s},
        {u"sha256"_s, QString::fromLatin1(digest.result().toHex())},
        {u"url"_s, u"/pkg"_s},
        {u"pubkey"_s, QString::fromLatin1(pubkey)},
        {u"signature_url"_s, u"/pkg.sig"_s},
    };

    devserver::Server server;
    server.routeReply("GET", u"/api/update"_s,
                      devserver::jsonReply(200, QJsonDocument(meta).toJson()));
    devserver::Reply sigReply;
    sigReply.contentType = "application/pgp-signature";
    sigReply.body = signature;
    server.routeReply("GET", u"/pkg.sig"_s, sigReply);
    server.route("GET", u"/pkg"_s, [blocks, mib](const QHttpServerRequest&, QTcpSocket* socket) {
        socket->write(
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: " +
            QByteArray::number(mib * blockSize) + "\r\n\r\n");
        auto next = std::make_shared<qint64>(0);
        const auto feed = [socket, next, blocks, mib] {
            while (*next < mib && socket->bytesToWrite() < 2 * blockSize) {
                socket->write(blocks->at((*next)++));
            }
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, feed);
        feed();
    });
    if (server.listenLocal() == 0) {
        std::fprintf(stderr, "serve: cannot listen on 127.0.0.1\n");
        return 1;
    }
    QTextStream(stdout) << "port=" << server.port() << Qt::endl;
    return QCoreApplication::exec();
}

qint64 peakResidentKiB() {
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    return -1;
}

// One update as the update window runs it: metadata, then the download with progress, whose
// digest and signature are checked as the package arrives.
int client(const QString& base, const QString& fingerprint, const QString& dir,
           const QString& keyFile) {
    update::ServiceOptions options = update::defaultServiceOptions();
    options.trustedFingerprint = fingerprint;
    options.shippedKeyFile = keyFile;
    options.updateRoot = dir;
    const auto service = update::NewService(base, update::NewLoggerIn(dir), options);

    QElapsedTimer clock;
    clock.start();
    const auto meta = service->FetchMeta();
    if (!meta) {
        std::fprintf(stderr, "client: %s\n", qPrintable(meta.error().message()));
        return 1;
    }
    double fraction = 0;
    qint64 lastByteMs = -1;  // when the progress reached the end: the last byte is in
    const auto downloaded = service->DownloadVerified(*meta, [&](double f) {
        fraction = f;
        if (f >= 1.0) {
            lastByteMs = clock.elapsed();
        }
    });
    if (!downloaded) {
        std::fprintf(stderr, "client: %s\n", qPrintable(downloaded.error().message()));
        return 1;
    }
    if (!downloaded->signatureVerified) {
        std::fprintf(stderr, "client: signature not verified\n");
        return 1;
    }
    const QString& path = downloaded->path;
    const qint64 downloadMs = clock.elapsed();
    const qint64 ms = clock.elapsed();
    QTextStream(stdout) << "ms=" << ms << " download_ms=" << downloadMs
                        << " tail_ms=" << ms - lastByteMs << " hwm_kb=" << peakResidentKiB()
                        << " bytes=" << QFileInfo(path).size() << " progress=" << fraction
                        << " path=" << path << Qt::endl;
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 3 && args[1] == u"serve"_s) {
        return serve(args[2].toLongLong());
    }
    if (args.size() == 6 && args[1] == u"client"_s) {
        return client(args[2], args[3], args[4], args[5]);
    }
    std::fprintf(stderr, "usage: %s serve MIB | client BASE FINGERPRINT DIR KEYFILE\n", argv[0]);
    return 2;
}
