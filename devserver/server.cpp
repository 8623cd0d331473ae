/*
 * Serves HTTP on the loopback address from a table of routes keyed by method and path, and writes
 * answers onto the socket by hand, so that a reply can lack its length or break off early. An
 * arriving request is recorded and announced by signal, then looked up; its handler does the
 * answering, and a miss ends in the 404 of missingHandler. Partial answers are worked out by
 * rangedReply, which only builds a Reply and leaves the sending to writeReply. TLS has to be set
 * up before listening starts, and the URLs are of use only afterwards.
 */
#include "devserver/server.h"

#include <optional>
#include <utility>

#include <QFile>
#include <QHostAddress>
#include <QSslKey>
#include <QTcpSocket>

using namespace Qt::StringLiterals;

namespace velmorand::devserver {
namespace {

// These names are the first half of a route's key, so they must match what is passed to route()
// letter for letter. Methods without a case of their own share one name.
QByteArray methodName(QHttpServerRequest::Method method) {
    switch (method) {
        case QHttpServerRequest::Method::Get:
            return "GET";
        case QHttpServerRequest::Method::Post:
            return "POST";
        case QHttpServerRequest::Method::Put:
            return "PUT";
        case QHttpServerRequest::Method::Delete:
            return "DELETE";
        case QHttpServerRequest::Method::Head:
            return "HEAD";
        case QHttpServerRequest::Method::Options:
            return "OPTIONS";
        case QHttpServerRequest::Method::Patch:
            return "PATCH";
        default:
            return "OTHER";
    }
}

}  // namespace

QByteArray reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 409:
            return "Conflict";
        case 416:
            return "Range Not Satisfiable";
        case 422:
            return "Unprocessable Entity";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

void writeReply(QTcpSocket* socket, const Reply& reply) {
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    if (!reply.contentType.isEmpty()) {
        head += "Content-Type: " + reply.contentType + "\r\n";
    }
    // The length announced is that of the whole body even when cutAfter shortens it, so a client
    // that gets 100 of 1000 announced bytes can tell that the body is incomplete. Without a
    // length, only the closing connection marks the end.
    if (reply.announceLength) {
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    } else {
        head += "Connection: close\r\n";
    }
    for (const auto& [name, value] : reply.extraHeaders) {
        head += name + ": " + value + "\r\n";
    }
    head += "\r\n";
    socket->write(head);
    // A cutAfter at or beyond the body's size cuts nothing, and 0 sends the head alone.
    const bool cut = reply.cutAfter >= 0 && reply.cutAfter < reply.body.size();
    socket->write(cut ? reply.body.first(reply.cutAfter) : reply.body);
    // disconnectFromHost lets the bytes already queued go out before it closes, so the client
    // still receives the part written above.
    if (cut || !reply.announceLength) {
        socket->disconnectFromHost();
    }
}

namespace {

// The first and last byte that "bytes=N-" or "bytes=N-M" asks of a body of `size` bytes;
// nothing for any other form.
std::optional<std::pair<qint64, qint64>> askedRange(const QByteArray& header, qint64 size) {
    if (!header.startsWith("bytes=") || header.contains(',')) {
        return std::nullopt;
    }
    // "bytes=-5" splits into an empty text and "5"; the empty text is no number, so suffix ranges
    // are turned down. The count is checked before ends[1] is read.
    const QList<QByteArray> ends = header.mid(6).trimmed().split('-');
    bool firstOk = false;
    const qint64 first = ends.value(0).toLongLong(&firstOk);
    if (ends.size() != 2 || !firstOk || first < 0) {
        return std::nullopt;
    }
    bool lastOk = true;
    const qint64 last = ends[1].isEmpty() ? size - 1 : ends[1].toLongLong(&lastOk);
    if (!lastOk || last < first) {
        return std::nullopt;
    }
    // An end past the body is pulled back to its last byte: bytes=4-99 of 10 bytes gives {4, 9}.
    // The start is not pulled back, so the caller must compare it with the size.
    return std::pair{first, std::min(last, size - 1)};
}

}  // namespace

Reply rangedReply(const QHttpServerRequest& request, const QByteArray& body, const Ranged& ranged) {
    Reply reply;
    reply.contentType = "application/octet-stream";
    reply.body = body;
    if (!ranged.etag.isEmpty()) {
        reply.extraHeaders.append({"ETag", ranged.etag});
    }
    if (!ranged.lastModified.isEmpty()) {
        reply.extraHeaders.append({"Last-Modified", ranged.lastModified});
    }
    const QByteArray range = request.value("range");
    const QByteArray ifRange = request.value("if-range");
    const bool sameVersion = ifRange.isEmpty() ||
                             (!ranged.etag.isEmpty() && ifRange == ranged.etag) ||
                             (!ranged.lastModified.isEmpty() && ifRange == ranged.lastModified);
    // The client may join a part to bytes it already holds, so when If-Range names another version
    // it gets the whole body instead of a part that would not fit.
    if (range.isEmpty() || ranged.ignoreRange || !sameVersion) {
        return reply;
    }
    const auto asked = askedRange(range, body.size());
    if (!asked) {
        return reply;
    }
    const QByteArray size = QByteArray::number(body.size());
    if (asked->first >= body.size()) {
        reply.status = 416;
        reply.body.clear();
        reply.extraHeaders.append({"Content-Range", "bytes */" + size});
        return reply;
    }
    reply.status = 206;
    // Both ends are inclusive, hence the + 1: {4, 9} sends 6 bytes. writeReply then announces the
    // length of this part, not of the whole.
    reply.body = body.sliced(asked->first, asked->second - asked->first + 1);
    reply.extraHeaders.append({"Content-Range", "bytes " + QByteArray::number(asked->first) + '-' +
                                                    QByteArray::number(asked->second) + '/' +
                                                    size});
    return reply;
}

Server::Server(QObject* parent) : QAbstractHttpServer(parent) {}

QString Server::useTls(const QString& certFile, const QString& keyFile) {
    QFile certs(certFile);
    QFile keyPem(keyFile);
    if (!certs.open(QIODevice::ReadOnly)) {
        return certFile + u": "_s + certs.errorString();
    }
    if (!keyPem.open(QIODevice::ReadOnly)) {
        return keyFile + u": "_s + keyPem.errorString();
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certs.readAll(), QSsl::Pem);
    if (chain.isEmpty()) {
        return certFile + u": no PEM certificate"_s;
    }
    // Read once into memory because the key may be parsed twice: QSslKey must be told the
    // algorithm and yields a null key when the file holds another.
    const QByteArray keyBytes = keyPem.readAll();
    QSslKey key(keyBytes, QSsl::Ec, QSsl::Pem);
    if (key.isNull()) {
        key = QSslKey(keyBytes, QSsl::Rsa, QSsl::Pem);
    }
    if (key.isNull()) {
        return keyFile + u": no PEM EC or RSA private key"_s;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);  // no client certificates
    sslSetup(config);
    // Set last, so that a failed call leaves baseUrl and wsUrl on the plain schemes.
    tls_ = true;
    return {};
}

quint16 Server::listenLocal(quint16 port) {
    // listen() returns the port really bound, which matters when 0 was asked for.
    port_ = listen(QHostAddress::LocalHost, port);
    return port_;
}

QString Server::baseUrl() const {
    return (tls_ ? u"https://127.0.0.1:%1"_s : u"http://127.0.0.1:%1"_s).arg(port_);
}
QString Server::wsUrl() const {
    return (tls_ ? u"wss://127.0.0.1:%1/ws"_s : u"ws://127.0.0.1:%1/ws"_s).arg(port_);
}

void Server::route(const QByteArray& method, const QString& path, Handler handler) {
    routes_.insert({method, path}, std::move(handler));
}

// The handler keeps its own copy of the reply, so later changes to the caller's object are not
// served.
void Server::routeReply(const QByteArray& method, const QString& path, const Reply& reply) {
    route(method, path,
          [reply](const QHttpServerRequest&, QTcpSocket* socket) { writeReply(socket, reply); });
}

QList<SeenRequest> Server::requestsTo(const QString& path) const {
    QList<SeenRequest> matching;
    for (const SeenRequest& seen : requests_) {
        if (seen.path == path) {
            matching.append(seen);
        }
    }
    return matching;
}

bool Server::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    SeenRequest seen{methodName(request.method()), request.url().path(), request.body(),
                     request.value("content-type"), request.value("accept-encoding")};
    // Recorded before the lookup, so requests that match no route are kept too. A directly
    // connected slot runs before the answer is written.
    requests_.append(seen);
    Q_EMIT requestSeen(seen);
    // The path carries no query, so /dev/update?mode=corrupt finds the route of /dev/update. Paths
    // match exactly, never by prefix.
    const auto it = routes_.constFind({seen.method, seen.path});
    if (it == routes_.constEnd()) {
        return false;
    }
    (*it)(request, socket);
    return true;
}

void Server::missingHandler(const QHttpServerRequest&, QTcpSocket* socket) {
    writeReply(socket, jsonReply(404, R"({"detail":"not found"})"));
}

}  // namespace velmorand::devserver
