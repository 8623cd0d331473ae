/*
 * Turns the outcome of a refused TLS connection into a French sentence for a person to read.
 * verifyRefusal() sorts OpenSSL's verification code into a small set of kinds, picks the sentence
 * for that kind and, when the kind has none, falls back on one that carries the raw number. The
 * other two functions return ready wording, one of them with the redirect's target filled in.
 * Nothing here keeps state or decides whether a connection is refused.
 */
#include "net/module/tlserrors.h"

#include <openssl/x509_vfy.h>

using namespace Qt::StringLiterals;

namespace velmorand::net::tls {
namespace {

enum class Kind { Untrusted, Expired, NotYetValid, Revoked, WrongName, Other };

// Codes share a kind when the reader would be told the same thing: a self-signed leaf and a
// missing issuer both give Untrusted. A code without a case of its own becomes Other, and its
// number is then shown.
Kind kindOfX509(long code) {
    switch (code) {
        case X509_V_OK:  // the chain was accepted: the name is what failed
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return Kind::WrongName;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
            return Kind::Untrusted;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return Kind::Expired;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return Kind::NotYetValid;
        case X509_V_ERR_CERT_REVOKED:
            return Kind::Revoked;
        default:
            return Kind::Other;
    }
}

// An unknown date comes in as an invalid one and leaves as an empty string, which text() takes as
// the sign to word the sentence without a date.
QString day(const QDate& when) {
    return when.isValid() ? when.toString(u"yyyy-MM-dd"_s) : QString();
}

// The text for one kind of refusal; empty for Kind::Other, which the caller words.
QString text(Kind kind, const QString& host, const QString& notBefore, const QString& notAfter) {
    switch (kind) {
        case Kind::Untrusted:
            return u"certificat du serveur non reconnu : aucune autorité de confiance de ce "
                   u"système ne l'a signé"_s;
        case Kind::Expired:
            return notAfter.isEmpty()
                       ? u"certificat du serveur expiré"_s
                       : u"certificat du serveur expiré depuis le %1"_s.arg(notAfter);
        case Kind::NotYetValid:
            return notBefore.isEmpty()
                       ? u"certificat du serveur pas encore valable"_s
                       : u"certificat du serveur pas encore valable (à partir du %1)"_s.arg(
                             notBefore);
        case Kind::Revoked:
            return u"certificat du serveur révoqué"_s;
        case Kind::WrongName:
            return u"le certificat du serveur ne correspond pas au nom « %1 »"_s.arg(host);
        case Kind::Other:
            break;
    }
    return {};
}

}  // namespace

QString verifyRefusal(long x509Error, const QString& host, const QDate& notBefore,
                      const QDate& notAfter) {
    // An empty text is the signal for the numbered sentence, so a sentence added to text() must
    // never be empty. Code 0 with host a.example gives the sentence about the name « a.example ».
    const QString known = text(kindOfX509(x509Error), host, day(notBefore), day(notAfter));
    return known.isEmpty() ? u"certificat du serveur refusé (erreur X509 %1)"_s.arg(x509Error)
                           : known;
}

QString notTls() {
    return u"le serveur ne parle pas TLS sur ce port : connexion chiffrée impossible"_s;
}

QString insecureRedirect(const QString& target) {
    return u"redirection refusée vers « %1 » : elle quitterait la connexion chiffrée (https)"_s.arg(
        target);
}

}  // namespace velmorand::net::tls
