#pragma once

#include "net/module/proxy.h"

#include <QDate>
#include <QString>
#include <QUrl>

#include <curl/curl.h>

#include <chrono>
#include <optional>

// What every connection to the service shares, whether it carries a request, a download or the
// live channel: one way to set libcurl up, and one way to name why connecting failed.
namespace velmorand::net {

// What OpenSSL held against the server's certificate while verifying it, for the person's text.
struct CertificateVerdict {
    long error = 0;  // X509_V_OK
    QDate notBefore;
    QDate notAfter;
};

// curl_global_init, once for the process.
void initializeCurl();

// HTTP/1.1 only (a server offered h2 by ALPN could take it), no signals, http and https only,
// the system's trust store, and the proxy of the one rule, always as a tunnel and with its
// credentials, on a connection of its own. What OpenSSL holds against the server's certificate is
// noted in `verdict`, which must outlive the transfer.
void prepareConnection(CURL* easy, const net::proxy::Choice& proxy, CertificateVerdict& verdict);
// Lets the verdict go for a connection that stays open once judged.
void forgetVerdict(CURL* easy);

// Why connecting to `target` failed when the reason lies with the way there (name lookup, the
// proxy, a refused connection, TLS), in the person's words; nothing when it lies with the
// exchange itself.
std::optional<QString> connectionFailure(CURLcode code, CURL* easy, const net::proxy::Choice& proxy,
                                         const QUrl& target, const CertificateVerdict& verdict);

// Whether the transfer that ended with `code` ran out of time before its connection was made
// (lookup, TCP, a proxy's tunnel, TLS): curl's connect limit, told from its whole limit.
bool connectTimedOut(CURLcode code, CURL* easy);

// The reason of a connection that took longer than `limit`.
QString connectTooLong(std::chrono::milliseconds limit);

}  // namespace velmorand::net
