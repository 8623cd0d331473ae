#pragma once

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSslConfiguration>

#include <functional>

class QTcpSocket;
class QWebSocket;

namespace velmorand::devserver {

// One HTTP answer written by hand on the socket, so that faults can be served too.
struct Reply {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    // Without a Content-Length the body ends when the connection closes.
    bool announceLength = true;
    // When >= 0, the connection is closed after this many body bytes (a cut-off body).
    qint64 cutAfter = -1;
    QList<QPair<QByteArray, QByteArray>> extraHeaders;
};

// A complete JSON answer with its length announced.
inline Reply jsonReply(int status, QByteArray body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

void writeReply(QTcpSocket* socket, const Reply& reply);

// How a resource answers a request that may ask for a part of it (Range, If-Range).
struct Ranged {
    QByteArray etag;           // sent as ETag and compared with If-Range; empty: none
    QByteArray lastModified;   // sent as Last-Modified and compared with If-Range; empty: none
    bool ignoreRange = false;  // a fault of the server's own: always the whole body, with 200
};

// The reply with `body` to `request`: for "Range: bytes=N-" (or N-M), 206 with that part and its
// Content-Range when there is no If-Range or it names this version (the ETag, or the date
// exactly); 416 when N is past the end; else the whole body with 200.
Reply rangedReply(const QHttpServerRequest& request, const QByteArray& body, const Ranged& ranged);
QByteArray reasonPhrase(int status);

// A request as the server saw it.
struct SeenRequest {
    QByteArray method;
    QString path;
    QByteArray body;
    QByteArray contentType;
    QByteArray acceptEncoding;
};

// The local service: a real HTTP server (Qt HttpServer) with a route table, and WebSocket
// upgrades on the same port. The dev server and the tests' fake service are both made of it.
class Server : public QAbstractHttpServer {
    Q_OBJECT
public:
    using Handler = std::function<void(const QHttpServerRequest& request, QTcpSocket* socket)>;

    explicit Server(QObject* parent = nullptr);

    // Serves TLS, for HTTP and the channel alike, from the next listenLocal on: the PEM
    // certificate file (the server's certificate first, then any intermediates) and its PEM
    // private key. Returns what went wrong, or an empty text.
    QString useTls(const QString& certFile, const QString& keyFile);
    bool tls() const { return tls_; }

    // Listens on 127.0.0.1; port 0 picks a free one. Returns the port, 0 on failure.
    quint16 listenLocal(quint16 port = 0);
    quint16 port() const { return port_; }
    QString baseUrl() const;
    QString wsUrl() const;

    // Routes replace any earlier route for the same method and path.
    void route(const QByteArray& method, const QString& path, Handler handler);
    void routeReply(const QByteArray& method, const QString& path, const Reply& reply);
    // The handler routed for this method and path; empty when there is none.
    Handler handler(const QByteArray& method, const QString& path) const {
        return routes_.value({method, path});
    }

    const QList<SeenRequest>& requests() const { return requests_; }
    QList<SeenRequest> requestsTo(const QString& path) const;

Q_SIGNALS:
    void requestSeen(const velmorand::devserver::SeenRequest& request);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    QMap<QPair<QByteArray, QString>, Handler> routes_;
    QList<SeenRequest> requests_;
    quint16 port_ = 0;
    bool tls_ = false;
};

}  // namespace velmorand::devserver
