#pragma once

#include <QDate>
#include <QString>

// What a person reads when a TLS connection to the service is refused. The certificate is
// always judged against the system's trust store; these texts only say why it failed.
namespace velmorand::net::tls {

// Why the server's certificate was refused, from OpenSSL's verification result (an X509_V_ERR_*
// code; 0 when the chain was accepted and the name did not match) and the refused
// certificate's validity dates (invalid when unknown).
QString verifyRefusal(long x509Error, const QString& host, const QDate& notBefore,
                      const QDate& notAfter);

// The text for a server that does not speak TLS on the port asked for.
QString notTls();

// A redirect from an https:// address to one that is not: it is never followed.
QString insecureRedirect(const QString& target);

}  // namespace velmorand::net::tls
