#include "connectproxy.h"

#include <QHostAddress>
#include <QTcpSocket>

using namespace Qt::StringLiterals;

namespace velmorand::testsupport {
namespace {

constexpr qsizetype headLimit = 8192;

// Ties the two sockets' lives together: whichever side closes takes the other with it.
void closeTogether(QTcpSocket* a, QTcpSocket* b) {
    for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
        QObject::connect(from, &QTcpSocket::disconnected, to, [from, to] {
            to->disconnectFromHost();
            from->deleteLater();
        });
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
        QByteArray head = client->peek(headLimit);
        const qsizetype end = head.indexOf("\r\n\r\n");
        if (end < 0) {
            if (head.size() >= headLimit) {
                client->abort();
            }
            return;
        }
        client->disconnect(this);
        client->read(end + 4);
        const QList<QByteArray> words = head.first(head.indexOf("\r\n")).split(' ');
        const qsizetype colon = words.size() == 3 ? words[1].lastIndexOf(':') : -1;
        if (words.value(0) != "CONNECT" || colon < 0) {
            client->write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
            client->disconnectFromHost();
            return;
        }
        const QString target = QString::fromLatin1(words[1]);
        auto* upstream = new QTcpSocket(this);
        closeTogether(client, upstream);
        connect(upstream, &QTcpSocket::connected, this, [this, client, upstream, target] {
            tunnels_.append(target);
            Q_EMIT tunnelOpened(target);
            client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            connect(client, &QTcpSocket::readyRead, upstream, [this, client, upstream] {
                const QByteArray bytes = client->readAll();
                bytesUp_ += bytes.size();
                upstream->write(bytes);
            });
            connect(upstream, &QTcpSocket::readyRead, client,
                    [client, upstream] { client->write(upstream->readAll()); });
            if (client->bytesAvailable() > 0) {
                Q_EMIT client->readyRead();
            }
        });
        const QString host = QString::fromLatin1(words[1].first(colon));
        upstream->connectToHost(hosts_.value(host, host), words[1].sliced(colon + 1).toUShort());
    });
}

}  // namespace velmorand::testsupport
