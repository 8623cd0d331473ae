#pragma once

#include <QHash>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>

namespace velmorand::testsupport {

// A small HTTP proxy on 127.0.0.1 that serves CONNECT, the way HTTPS and WSS go through a proxy
// (it opens the asked-for connection, answers 200 and then carries bytes both ways), and plain
// requests in absolute form (it passes them on in origin form and carries the answer back).
// It records each connection it opened, so a test can show that the traffic went through it.
class ConnectProxy : public QObject {
    Q_OBJECT
public:
    explicit ConnectProxy(QObject* parent = nullptr);

    // Port 0 picks a free one. Returns the port, 0 on failure.
    quint16 listenLocal(quint16 port = 0);
    // Tunnels asked for `name` go to `address`, as a proxy resolving names for its clients does.
    void addHost(const QString& name, const QString& address) { hosts_.insert(name, address); }
    // What https_proxy is set to for this proxy.
    QString url() const;
    // The target ("host:port") of every tunnel or plain request carried, in order.
    const QStringList& tunnels() const { return tunnels_; }
    // Bytes carried from clients to their targets, over all tunnels.
    qint64 bytesUp() const { return bytesUp_; }

Q_SIGNALS:
    void tunnelOpened(const QString& target);

private:
    void accept(QTcpSocket* client);
    void carry(QTcpSocket* client, const QByteArray& target, const QByteArray& head);
    // Records the connection to `target`, then carries bytes both ways, these first.
    void relay(QTcpSocket* client, QTcpSocket* upstream, const QString& target,
               const QByteArray& toClient, const QByteArray& toUpstream);

    QTcpServer server_;
    QHash<QString, QString> hosts_;
    QStringList tunnels_;
    qint64 bytesUp_ = 0;
};

// A real HTTP proxy, tinyproxy, on 127.0.0.1 with a configuration of the test's. Requests for
// hosts under "velmorand.test" go on to `upstream` (a ConnectProxy that knows those names), so a
// test names its loopback service by a name the client cannot take for the loopback.
class TinyProxy {
public:
    // `credentials` ("user:password"), when given, are the only ones the proxy takes (Basic).
    TinyProxy(const ConnectProxy& upstream, const QString& credentials = {});
    ~TinyProxy();
    // Whether it listens; when not, why.
    bool ready() const { return error_.isEmpty(); }
    const QString& error() const { return error_; }
    quint16 port() const { return port_; }

private:
    QTemporaryDir dir_;
    QProcess process_;
    quint16 port_ = 0;
    QString error_;
};

}  // namespace velmorand::testsupport
