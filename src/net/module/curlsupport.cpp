#include "net/module/curlsupport.h"

#include "net/module/tlserrors.h"

#include <QFileInfo>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <mutex>

using namespace Qt::StringLiterals;

namespace velmorand::net {
namespace {

// Where each TLS context notes its verdict: one context a connection, and every request and
// channel opening has a connection of its own, so transfers that run side by side on one thread
// each keep their own.
int verdictIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

CertificateVerdict* verdictOf(X509_STORE_CTX* store) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr) {
        return nullptr;
    }
    return static_cast<CertificateVerdict*>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), verdictIndex()));
}

QDate dateOf(const ASN1_TIME* time) {
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
        return {};
    }
    return QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
}

int noteVerification(int accepted, X509_STORE_CTX* store) {
    CertificateVerdict* verdict = accepted == 0 ? verdictOf(store) : nullptr;
    if (verdict != nullptr && verdict->error == X509_V_OK) {
        verdict->error = X509_STORE_CTX_get_error(store);
        if (const X509* cert = X509_STORE_CTX_get_current_cert(store)) {
            verdict->notBefore = dateOf(X509_get0_notBefore(cert));
            verdict->notAfter = dateOf(X509_get0_notAfter(cert));
        }
    }
    return accepted;  // the verdict itself stays OpenSSL's
}

CURLcode watchVerification(CURL*, void* sslContext, void* verdict) {
    auto* context = static_cast<SSL_CTX*>(sslContext);
    SSL_CTX_set_ex_data(context, verdictIndex(), verdict);
    SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), noteVerification);
    return CURLE_OK;
}

// The system's trust store: curl's built-in bundle file when the system has it, and the hashed
// directory beside it in every case (a system may keep only the directory).
void useSystemTrust(CURL* easy) {
    char* bundle = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr &&
        !QFileInfo::exists(QString::fromLocal8Bit(bundle))) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    }
}

void useProxy(CURL* easy, const net::proxy::Choice& choice) {
    if (choice.direct()) {
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        return;
    }
    const QByteArray address =
        choice.url.toString(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery).toUtf8();
    curl_easy_setopt(easy, CURLOPT_PROXY, address.constData());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    // Always a tunnel: every answer of the proxy's own is then its reply to CONNECT, never to be
    // taken for the service's, and the channel's upgrade reaches the service, not the proxy.
    curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (choice.hasCredentials()) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME,
                         choice.url.userName(QUrl::FullyDecoded).toUtf8().constData());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD,
                         choice.url.password(QUrl::FullyDecoded).toUtf8().constData());
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }
}

}  // namespace

void initializeCurl() {
    static std::once_flag once;
    std::call_once(once, [] {
        // OpenSSL's own exit handler frees its tables under any thread still inside it (a
        // channel's TLS opening when the window closes), and the kernel reclaims all of it anyway.
        // The first initialisation decides, so this one comes before curl's.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

void prepareConnection(CURL* easy, const net::proxy::Choice& proxy, CertificateVerdict& verdict) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &watchVerification);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &verdict);
    useSystemTrust(easy);
    useProxy(easy, proxy);
}

void forgetVerdict(CURL* easy) {
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
        info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
        return;
    }
    SSL_CTX_set_ex_data(SSL_get_SSL_CTX(static_cast<SSL*>(info->internals)), verdictIndex(),
                        nullptr);
}

std::optional<QString> connectionFailure(CURLcode code, CURL* easy, const net::proxy::Choice& proxy,
                                         const QUrl& target, const CertificateVerdict& verdict) {
    namespace tls = net::tls;
    const bool viaProxy = !proxy.direct();
    long connectCode = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (viaProxy && (connectCode == 407 || (connectCode == 401 && proxy.hasCredentials()))) {
        // Some proxies (tinyproxy) answer wrong credentials with 401.
        return net::proxy::authenticationFailure(proxy);
    }
    if (viaProxy && connectCode >= 300) {
        return u"le proxy refuse la connexion (HTTP %1)"_s.arg(connectCode);
    }
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
            return net::proxy::unreachable();
        case CURLE_COULDNT_RESOLVE_HOST:
            return u"hôte introuvable"_s;
        case CURLE_COULDNT_CONNECT:
            return viaProxy ? net::proxy::unreachable() : u"connexion refusée"_s;
        case CURLE_PEER_FAILED_VERIFICATION:
            return tls::verifyRefusal(verdict.error, target.host(), verdict.notBefore,
                                      verdict.notAfter);
        case CURLE_SSL_CONNECT_ERROR:
            return verdict.error != X509_V_OK
                       ? tls::verifyRefusal(verdict.error, target.host(), verdict.notBefore,
                                            verdict.notAfter)
                       : tls::notTls();
        case CURLE_SSL_CACERT_BADFILE:
            return u"magasin de certificats du système illisible"_s;
        case CURLE_OUT_OF_MEMORY:
            return u"mémoire insuffisante"_s;
        default:
            return std::nullopt;
    }
}

bool connectTimedOut(CURLcode code, CURL* easy) {
    if (code != CURLE_OPERATION_TIMEDOUT) {
        return false;
    }
    // Zero until the connection, tunnel and TLS included, is ready for the request.
    curl_off_t ready = 0;
    return curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready) == CURLE_OK && ready == 0;
}

QString connectTooLong(std::chrono::milliseconds limit) {
    return u"connexion trop longue (plus de %1 s)"_s.arg(double(limit.count()) / 1000.0);
}

}  // namespace velmorand::net
