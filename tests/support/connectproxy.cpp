/*
 * Carries HTTP traffic between loopback sockets, and runs tinyproxy as a second proxy in front of
 * it. Each client socket is watched until its request head is complete; the head then selects a
 * CONNECT tunnel or a plain request, and both end in the same relay once the upstream socket has
 * connected. Everything in the first proxy runs on signals, so its thread must process events for
 * bytes to move, whereas starting tinyproxy blocks until it listens or fails.
 */
#include "connectproxy.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace velmorand::testsupport {
namespace {

// The most bytes of a request head that are looked at; a client whose head has not ended within
// them is aborted.
constexpr qsizetype headLimit = 8192;

// Ties the two sockets' lives together: whichever side closes takes the other with it.
void closeTogether(QTcpSocket* a, QTcpSocket* b) {
    // Run once for each direction, so either socket can be the one that closes first.
    for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
        QObject::connect(from, &QTcpSocket::disconnected, to, [from, to] {
            to->disconnectFromHost();
            from->deleteLater();
        });
        // A connection attempt that fails gives an error but no disconnected signal, so this is
        // what ends the client when the upstream cannot be reached.
        QObject::connect(from, &QTcpSocket::errorOccurred, to, [to] { to->disconnectFromHost(); });
    }
}

}  // namespace

ConnectProxy::ConnectProxy(QObject* parent) : QObject(parent) {
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* client = server_.nextPendingConnection()) {
            accept(client);
        }
    });
}

quint16 ConnectProxy::listenLocal(quint16 port) {
    return server_.listen(QHostAddress::LocalHost, port) ? server_.serverPort() : 0;
}

QString ConnectProxy::url() const {
    return u"http://127.0.0.1:%1"_s.arg(server_.serverPort());
}

void ConnectProxy::accept(QTcpSocket* client) {
    connect(client, &QTcpSocket::readyRead, this, [this, client] {
        // Peeking leaves the bytes in the socket, so a head that arrives in pieces is seen from
        // its start at each readyRead.
        QByteArray head = client->peek(headLimit);
        const qsizetype end = head.indexOf("\r\n\r\n");
        if (end < 0) {
            if (head.size() >= headLimit) {
                client->abort();
            }
            return;
        }
        // The head is handled once: without this, later bytes of the tunnel would be parsed as a
        // new request.
        client->disconnect(this);
        // Takes the head and its blank line only; a body or early tunnel bytes stay buffered for
        // relay() to pass on.
        client->read(end + 4);
        const QList<QByteArray> words = head.first(head.indexOf("\r\n")).split(' ');
        if (words.size() == 3 && words[1].startsWith("http://")) {
            carry(client, words[1], head.first(end + 4));
            return;
        }
        // For "CONNECT api.test:443 HTTP/1.1" the last colon splits "api.test" from 443. A request
        // line without three words gives -1, so words[1] is not touched below.
        const qsizetype colon = words.size() == 3 ? words[1].lastIndexOf(':') : -1;
        if (words.value(0) != "CONNECT" || colon < 0) {
            client->write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
            client->disconnectFromHost();
            return;
        }
        const QString target = QString::fromLatin1(words[1]);
        auto* upstream = new QTcpSocket(this);
        closeTogether(client, upstream);
        // The 200 waits for the upstream connection, since the client starts sending its own
        // protocol as soon as it reads it.
        connect(upstream, &QTcpSocket::connected, this, [this, client, upstream, target] {
            relay(client, upstream, target, "HTTP/1.1 200 Connection established\r\n\r\n", {});
        });
        const QString host = QString::fromLatin1(words[1].first(colon));
        // Only the dialled address is mapped; the recorded target keeps the name the client asked
        // for.
        upstream->connectToHost(hosts_.value(host, host), words[1].sliced(colon + 1).toUShort());
    });
}

void ConnectProxy::carry(QTcpSocket* client, const QByteArray& target, const QByteArray& head) {
    const QUrl url = QUrl::fromEncoded(target);
    QByteArray path = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority);
    QByteArray request = head;
    request.replace(target, path.isEmpty() ? QByteArray("/") : path);
    auto* upstream = new QTcpSocket(this);
    closeTogether(client, upstream);
    const QString hostPort = u"%1:%2"_s.arg(url.host()).arg(url.port(80));
    connect(upstream, &QTcpSocket::connected, this, [this, client, upstream, request, hostPort] {
        relay(client, upstream, hostPort, {}, request);
    });
    upstream->connectToHost(hosts_.value(url.host(), url.host()), quint16(url.port(80)));
}

void ConnectProxy::relay(QTcpSocket* client, QTcpSocket* upstream, const QString& target,
                         const QByteArray& toClient, const QByteArray& toUpstream) {
    // Recorded before the signal, so a slot that reads tunnels() finds this target there.
    tunnels_.append(target);
    Q_EMIT tunnelOpened(target);
    client->write(toClient);
    bytesUp_ += toUpstream.size();
    upstream->write(toUpstream);
    connect(client, &QTcpSocket::readyRead, upstream, [this, client, upstream] {
        const QByteArray bytes = client->readAll();
        bytesUp_ += bytes.size();
        upstream->write(bytes);
    });
    connect(upstream, &QTcpSocket::readyRead, client,
            [client, upstream] { client->write(upstream->readAll()); });
    // Bytes that came in before the handler above was connected raise no new signal by themselves,
    // so it is called by hand for them.
    if (client->bytesAvailable() > 0) {
        Q_EMIT client->readyRead();
    }
}

namespace {

// The system picks the port, and the probe lets go of it on return so that tinyproxy can bind it.
quint16 freePort() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

}  // namespace

TinyProxy::TinyProxy(const ConnectProxy& upstream, const QString& credentials) {
    port_ = freePort();
    QByteArray config = "Port " + QByteArray::number(port_) +
                        "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nAllow 127.0.0.1\n"
                        "LogLevel Info\nLogFile \"" +
                        QFile::encodeName(dir_.filePath(u"tinyproxy.log"_s)) +
                        "\"\nDisableViaHeader Yes\nUpstream http " +
                        upstream.url().sliced(7).toUtf8() + " \".velmorand.test\"\n";
    if (!credentials.isEmpty()) {
        config += "BasicAuth " + credentials.toUtf8().replace(':', ' ') + "\n";
    }
    QFile file(dir_.filePath(u"tinyproxy.conf"_s));
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size()) {
        error_ = u"cannot write the configuration"_s;
        return;
    }
    // Closing flushes the configuration to disk before tinyproxy reads it.
    file.close();
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // With -d tinyproxy stays in the foreground, so process_ is the proxy itself and its state
    // tells whether it still runs.
    process_.start(u"tinyproxy"_s, {u"-d"_s, u"-c"_s, file.fileName()});
    if (!process_.waitForStarted(10000)) {
        error_ = u"tinyproxy does not start: "_s + process_.errorString();
        return;
    }
    // It listens once its configuration is read; nothing else says so.
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port_);
        if (socket.waitForConnected(200)) {
            return;
        }
        if (process_.state() != QProcess::Running) {
            break;
        }
        QThread::msleep(50);
    }
    error_ = u"tinyproxy does not listen: "_s + QString::fromLocal8Bit(process_.readAll());
}

TinyProxy::~TinyProxy() {
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished();
    }
}

}  // namespace velmorand::testsupport
