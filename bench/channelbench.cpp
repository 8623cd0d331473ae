// The live-channel benchmark: a server that pushes N text messages of about 200 bytes, and two
// clients that receive them: the program's ws::Client (each message decoded and handed to onMsg)
// and a bare QWebSocket that only counts.
//
//   velmorand-bench-channel serve N          the fake service (devserver::Server, Qt's WebSocket
//                                            server) pushes N messages on each connection, as
//                                            fast as the connection drains; prints "port=P"
//   velmorand-bench-channel serve-raw N      the same messages written as ready-made frames
//                                            straight onto the TCP socket: the server costs next
//                                            to nothing, so the clients alone set the pace
//   velmorand-bench-channel client ws|bare URL N
//       prints "ms=... msgs=..." from the connection opened to the N-th message received
//   velmorand-bench-channel idle URL         the program's client, connected and left alone;
//                                            prints "connected" once open
#include "devserver/server.h"
#include "ws/client.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextStream>
#include <QWebSocket>

#include <atomic>
#include <cstdio>

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

// Message `n`: a profile notice padded to about 200 bytes.
QByteArray message(qint64 n) {
    QByteArray text = R"({"type":"profile","status":"ok","profile":{"login":"user)" +
                      QByteArray::number(n % 1000) +
                      R"(","role":"eleve","etablissement":"Lycee Velmorand","modules":["maths"]},)"
                      R"("message":"notice )" +
                      QByteArray::number(n) + ' ';
    text += QByteArray(196 - text.size(), 'x') + R"("})";
    return text;
}

// An unmasked text frame, as a server sends it.
QByteArray frame(const QByteArray& payload) {
    QByteArray out(1, char(0x81));
    if (payload.size() < 126) {
        out += char(payload.size());
    } else {
        out += char(126);
        out += char((payload.size() >> 8) & 0xff);
        out += char(payload.size() & 0xff);
    }
    return out + payload;
}

QByteArray acceptKey(const QByteArray& key) {
    const QByteArray text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    return QCryptographicHash::hash(text, QCryptographicHash::Sha1).toBase64();
}

// Pushes the messages through Qt's WebSocket server, keeping about 1 MiB queued on the socket.
int serve(qint64 count) {
    devserver::Server server;
    QObject::connect(
        &server, &devserver::Server::newWebSocketConnection, &server, [&server, count] {
            while (server.hasPendingWebSocketConnections()) {
                QWebSocket* socket = server.nextPendingWebSocketConnection().release();
                auto next = std::make_shared<qint64>(0);
                const auto push = [socket, next, count] {
                    while (*next < count && socket->bytesToWrite() < (1 << 20)) {
                        socket->sendTextMessage(QString::fromUtf8(message((*next)++)));
                    }
                };
                QObject::connect(socket, &QWebSocket::bytesWritten, socket, push);
                QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
                push();
            }
        });
    // The HTTP server hands an upgrade over only when a route took the request.
    server.route("GET", u"/ws"_s, [](const QHttpServerRequest&, QTcpSocket*) {});
    if (server.listenLocal() == 0) {
        return 1;
    }
    QTextStream(stdout) << "port=" << server.port() << Qt::endl;
    return QCoreApplication::exec();
}

int serveRaw(qint64 count) {
    QByteArray frames;
    for (qint64 n = 0; n < count; ++n) {
        frames += frame(message(n));
    }
    QTcpServer server;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, &frames] {
        QTcpSocket* socket = server.nextPendingConnection();
        auto request = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, request, &frames] {
            if (request->endsWith("\r\n\r\n")) {
                socket->readAll();  // frames from the client: the greeting, nothing else
                return;
            }
            *request += socket->readAll();
            if (!request->endsWith("\r\n\r\n")) {
                return;
            }
            QByteArray key;
            for (const QByteArray& line : request->split('\n')) {
                if (line.toLower().startsWith("sec-websocket-key:")) {
                    key = line.mid(18).trimmed();
                }
            }
            socket->write(
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                acceptKey(key) + "\r\n\r\n");
            socket->write(frames);
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    });
    if (!server.listen(QHostAddress::LocalHost)) {
        return 1;
    }
    QTextStream(stdout) << "port=" << server.serverPort() << Qt::endl;
    return QCoreApplication::exec();
}

void report(qint64 ms, qint64 count) {
    QTextStream(stdout) << "ms=" << ms << " msgs=" << count << Qt::endl;
}

int bareClient(const QString& url, qint64 count) {
    QWebSocket socket;
    QElapsedTimer clock;
    qint64 received = 0;
    QObject::connect(&socket, &QWebSocket::connected, &socket, [&clock] { clock.start(); });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [&](const QString&) {
        if (++received == count) {
            report(clock.elapsed(), received);
            QCoreApplication::quit();
        }
    });
    socket.open(QUrl(url));
    return QCoreApplication::exec();
}

// The program's client; its callbacks run on its own thread.
int programClient(const QString& url, qint64 count) {
    QElapsedTimer clock;
    qint64 received = 0;
    auto client = ws::Client::New(
        url,
        [&](const models::WSIn&) {
            if (++received == count) {
                report(clock.elapsed(), received);
                QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
            }
        },
        [&clock](bool connected, const QString&) {
            if (connected) {
                clock.start();
            }
        });
    client->Connect();
    return QCoreApplication::exec();
}

int idleClient(const QString& url) {
    auto client = ws::Client::New(
        url, [](const models::WSIn&) {},
        [](bool connected, const QString&) {
            if (connected) {
                std::fprintf(stdout, "connected\n");
                std::fflush(stdout);
            }
        });
    client->Connect();
    return QCoreApplication::exec();
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 3 && args[1] == u"serve"_s) {
        return serve(args[2].toLongLong());
    }
    if (args.size() == 3 && args[1] == u"serve-raw"_s) {
        return serveRaw(args[2].toLongLong());
    }
    if (args.size() == 5 && args[1] == u"client"_s && args[2] == u"ws"_s) {
        return programClient(args[3], args[4].toLongLong());
    }
    if (args.size() == 5 && args[1] == u"client"_s && args[2] == u"bare"_s) {
        return bareClient(args[3], args[4].toLongLong());
    }
    if (args.size() == 3 && args[1] == u"idle"_s) {
        return idleClient(args[2]);
    }
    std::fprintf(stderr, "usage: %s serve|serve-raw N | client ws|bare URL N | idle URL\n",
                 argv[0]);
    return 2;
}
