#pragma once

#include <QDate>
#include <QList>
#include <QSslError>
#include <QString>

#include <optional>

// What a person reads when a TLS connection to the service is refused. The certificate is
// always judged against the system's trust store; these texts only say why it failed.
namespace velmorand::core::tls {

// Why the server's certificate was refused, from the errors the TLS layer reported while
// connecting to `host`; the one that matters most is named: not trusted, then out of its
// validity dates, then made for another name. Empty when `errors` is.
QString certificateRefusal(const QList<QSslError>& errors, const QString& host);

// Why the server's certificate was refused, from OpenSSL's verification result (an X509_V_ERR_*
// code; 0 when the chain was accepted and the name did not match) and the refused
// certificate's validity dates (invalid when unknown).
QString verifyRefusal(long x509Error, const QString& host, const QDate& notBefore,
                      const QDate& notAfter);

// The text for a server that does not speak TLS on the port asked for.
QString notTls();

// Why a TLS handshake failed: the certificate refusal when there was one. Without one, the
// server did not answer in TLS: it speaks something else (plain HTTP) on that port.
QString handshakeFailure(const QList<QSslError>& errors, const QString& host);

// What the TLS layer of one connection held against the server's certificate, and whether its
// handshake went through; filled from the connection's signals.
struct Handshake {
    QList<QSslError> certificateErrors;
    bool encrypted = false;

    // Why a connection to `host` failed when TLS is the reason: its handshake failed, or the
    // server closed a secure connection before any TLS was spoken (it speaks something else on
    // that port). Nothing when the failure is another one.
    std::optional<QString> failure(bool secure, bool handshakeFailed, bool closedByServer,
                                   const QString& host) const;
};

// A redirect from an https:// address to one that is not: it is never followed.
QString insecureRedirect(const QString& target);

}  // namespace velmorand::core::tls
