#pragma once

#include <QHash>
#include <QStringList>
#include <QTcpServer>

namespace velmorand::testsupport {

// A small HTTP proxy on 127.0.0.1 that serves CONNECT only, the way HTTPS and WSS go through a
// proxy: it opens the asked-for connection, answers 200 and then carries bytes both ways.
// It records each tunnel it opened, so a test can show that the traffic went through it.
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
    // The target ("host:port") of every tunnel opened, in order.
    const QStringList& tunnels() const { return tunnels_; }
    // Bytes carried from clients to their targets, over all tunnels.
    qint64 bytesUp() const { return bytesUp_; }

Q_SIGNALS:
    void tunnelOpened(const QString& target);

private:
    void accept(QTcpSocket* client);

    QTcpServer server_;
    QHash<QString, QString> hosts_;
    QStringList tunnels_;
    qint64 bytesUp_ = 0;
};

}  // namespace velmorand::testsupport
