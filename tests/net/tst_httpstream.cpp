// Streamed downloads keep their read-ahead bounded: while the handler holds on to a piece, the
// HTTP client stops reading, so a fast server is held back by the socket instead of the body
// piling up in the client's memory.
#include "net/net.h"

#include "devserver/server.h"

#include <QProcess>
#include <QSemaphore>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>

#include "failuretext.h"

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace velmorand;

namespace {

constexpr qint64 block = 1 << 20;
constexpr qint64 bodySize = 64 * block;

// Serves one GET with a 64 MiB body on a thread of its own, writing as fast as the connection
// takes it. It tells how it ended through `settled`: every byte handed to the system, or no
// progress for half a second (the connection is full: the client stopped reading).
class FastServer : public QObject {
public:
    std::atomic<qint64> written = 0;
    std::atomic<bool> stalled = false;
    QSemaphore settled;
    quint16 port = 0;

    void start() {
        server_ = new QTcpServer(this);
        server_->listen(QHostAddress::LocalHost);
        port = server_->serverPort();
        quiet_ = new QTimer(this);
        quiet_->setSingleShot(true);
        quiet_->setInterval(500);
        connect(quiet_, &QTimer::timeout, this, [this] {
            stalled = true;
            settled.release();
        });
        connect(server_, &QTcpServer::newConnection, this, [this] { serve(); });
    }

private:
    void serve() {
        QTcpSocket* socket = server_->nextPendingConnection();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            request_ += socket->readAll();
            if (!request_.contains("\r\n\r\n") || sent_ > 0) {
                return;
            }
            socket->write(
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: " +
                QByteArray::number(bodySize) + "\r\n\r\n");
            feed(socket);
        });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket](qint64 n) {
            written += n;
            quiet_->start();
            feed(socket);
            if (sent_ == bodySize && socket->bytesToWrite() == 0) {
                quiet_->stop();
                settled.release();
            }
        });
    }
    void feed(QTcpSocket* socket) {
        while (sent_ < bodySize && socket->bytesToWrite() < block) {
            socket->write(QByteArray(block, 'v'));
            sent_ += block;
        }
    }

    QTcpServer* server_ = nullptr;
    QTimer* quiet_ = nullptr;
    QByteArray request_;
    qint64 sent_ = 0;
};

}  // namespace

class TestHttpStream final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // With a request body the HTTP client starts later, from the event loop; the bound on its
    // read-ahead must hold all the same.
    void readAheadIsBounded_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("GET") << QByteArray("GET") << QByteArray();
        QTest::newRow("POST with a body") << QByteArray("POST") << QByteArray(R"({"a":1})");
    }
    void readAheadIsBounded() {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, body);
        QThread thread;
        FastServer server;
        server.moveToThread(&thread);
        thread.start();
        QMetaObject::invokeMethod(&server, &FastServer::start, Qt::BlockingQueuedConnection);

        net::Request request;
        request.url = u"http://127.0.0.1:%1/big"_s.arg(server.port);
        request.method = method;
        request.body = body;
        request.timeout = 60s;
        bool held = false;
        const net::StreamHandlers handlers{
            .onHead = [](int, qint64, std::optional<std::chrono::seconds>) -> core::Result<void> {
                return {};
            },
            // Holds the first piece until the server settles, without running this thread's
            // event loop (the client must stop reading by itself), then ends the transfer.
            .onData = [&](QByteArrayView) -> core::Result<void> {
                held = server.settled.tryAcquire(1, 30000);
                return core::fail(u"enough"_s);
            },
        };
        const auto streamed = net::stream(request, 32768, handlers);
        QVERIFY(!streamed);
        QCOMPARE(streamed.error().message(), u"enough"_s);
        thread.quit();
        thread.wait();

        QVERIFY(held);
        // The body in flight fits in the socket's buffers and the client's bounded read-ahead.
        QVERIFY2(server.stalled,
                 qPrintable(u"the client read the whole body (%1 bytes) while "
                            "the handler held the first piece"_s.arg(server.written.load())));
        QVERIFY2(server.written < 32 * block,
                 qPrintable(
                     u"%1 bytes went out before the server stalled"_s.arg(server.written.load())));
    }

    // A whole reply is read up to its bound and no further: one byte more fails the request,
    // with or without an announced length, and nothing of the body is handed back.
    void sendReadsUpToTheBound_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("announced");
        QTest::addColumn<bool>("ok");
        const qint64 bound = net::defaultMaxBodySize;
        QTest::newRow("at the bound") << bound << true << true;
        QTest::newRow("at the bound, no length") << bound << false << true;
        QTest::newRow("one byte over") << bound + 1 << true << false;
        QTest::newRow("one byte over, no length") << bound + 1 << false << false;
        QTest::newRow("64 MiB announced") << 64 * block << true << false;
    }
    void sendReadsUpToTheBound() {
        QFETCH(qint64, size);
        QFETCH(bool, announced);
        QFETCH(bool, ok);
        devserver::Server server;
        QVERIFY(server.listenLocal() != 0);
        devserver::Reply reply = devserver::jsonReply(200, QByteArray(size, 'a'));
        reply.announceLength = announced;
        server.routeReply("GET", u"/meta"_s, reply);
        net::Request request;
        request.url = server.baseUrl() + u"/meta"_s;
        const auto response = net::send(request);
        QCOMPARE(response.has_value(), ok);
        if (ok) {
            QCOMPARE(response->body.size(), size);
            return;
        }
        QCOMPARE(response.error().message(),
                 u"GET « %1 » : réponse trop volumineuse (plus de 1 Mio)"_s.arg(request.url));
    }

    // GET follows a redirect to the answer; a POST gets the redirect itself.
    void sendFollowsRedirectsOfGetOnly_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("status");
        QTest::newRow("GET") << QByteArray("GET") << 200;
        QTest::newRow("POST") << QByteArray("POST") << 302;
    }
    void sendFollowsRedirectsOfGetOnly() {
        QFETCH(QByteArray, method);
        QFETCH(int, status);
        devserver::Server server;
        QVERIFY(server.listenLocal() != 0);
        devserver::Reply moved = devserver::jsonReply(302, "{}");
        moved.extraHeaders = {{"Location", "/meta"}};
        server.routeReply(method, u"/old"_s, moved);
        server.routeReply("GET", u"/meta"_s, devserver::jsonReply(200, R"({"version":"1"})"));
        net::Request request;
        request.method = method;
        request.url = server.baseUrl() + u"/old"_s;
        const auto response = net::send(request);
        QVERIFY2(response, testsupport::failureText(response));
        QCOMPARE(response->status, status);
    }

    // Over TLS the server's certificate is checked against the system's trust store alone: one
    // that no authority of this system signed is refused (each refusal, and an accepted server,
    // through a throw-away trusted CA: tst_tls).
    void sendOverTlsRefusesAnUnknownAuthority() {
        QTemporaryDir dir;
        QProcess openssl;
        openssl.start(
            u"openssl"_s,
            {u"req"_s, u"-x509"_s, u"-newkey"_s, u"rsa:2048"_s, u"-nodes"_s, u"-days"_s, u"1"_s,
             u"-subj"_s, u"/CN=127.0.0.1"_s, u"-addext"_s, u"subjectAltName=IP:127.0.0.1"_s,
             u"-keyout"_s, dir.filePath(u"key.pem"_s), u"-out"_s, dir.filePath(u"cert.pem"_s)});
        QVERIFY(openssl.waitForFinished(60000) && openssl.exitCode() == 0);
        QFile certFile(dir.filePath(u"cert.pem"_s));
        QFile keyFile(dir.filePath(u"key.pem"_s));
        QVERIFY(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
        const QSslCertificate cert(&certFile, QSsl::Pem);
        const QSslKey key(&keyFile, QSsl::Rsa, QSsl::Pem);

        QSslServer server;
        QSslConfiguration serverTls = QSslConfiguration::defaultConfiguration();
        serverTls.setLocalCertificate(cert);
        serverTls.setPrivateKey(key);
        serverTls.setPeerVerifyMode(QSslSocket::VerifyNone);
        server.setSslConfiguration(serverTls);
        QVERIFY(server.listen(QHostAddress::LocalHost));
        int requests = 0;
        connect(&server, &QSslServer::pendingConnectionAvailable, this, [&server, &requests] {
            QTcpSocket* socket = server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [socket, &requests] {
                if (socket->readAll().contains("\r\n\r\n")) {
                    ++requests;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnull");
                }
            });
        });

        net::Request request;
        request.url = u"https://127.0.0.1:%1/api/update"_s.arg(server.serverPort());
        const auto response = net::send(request);
        QVERIFY(!response);
        QCOMPARE(response.error().message(),
                 u"GET « %1 » : certificat du serveur non reconnu : aucune autorité de confiance "
                 u"de ce système ne l'a signé"_s.arg(request.url));
        QCOMPARE(requests, 0);
    }

    // A proxy that wants credentials, which its address does not carry: a French reason.
    void proxyAskingForAuthentication() {
        QTcpServer proxy;
        QVERIFY(proxy.listen(QHostAddress::LocalHost));
        connect(&proxy, &QTcpServer::newConnection, this, [&proxy] {
            QTcpSocket* socket = proxy.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->readAll();
                socket->write(
                    "HTTP/1.1 407 Proxy Authentication Required\r\n"
                    "Proxy-Authenticate: Basic realm=\"velmorand\"\r\nContent-Length: 0\r\n\r\n");
            });
        });
        qputenv("http_proxy", u"127.0.0.1:%1"_s.arg(proxy.serverPort()).toUtf8());
        net::Request request;
        request.url = u"http://velmorand.invalid/api/update"_s;
        request.timeout = 10s;
        const auto response = net::send(request);
        qunsetenv("http_proxy");
        QVERIFY(!response.has_value());
        QCOMPARE(response.error().message(),
                 u"GET « %1 » : le proxy demande une authentification (HTTP 407) : son adresse ne "
                 u"porte pas d'identifiants"_s.arg(request.url));
    }
};

QTEST_GUILESS_MAIN(TestHttpStream)
#include "tst_httpstream.moc"
