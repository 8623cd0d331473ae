/*
 * Turns TLS errors into one French sentence for the user. Each Qt error code is sorted into a
 * Kind, certificateRefusal picks the first error of the most important Kind present, and describe
 * words it, with the host or the certificate's dates where they matter. Handshake::failure decides
 * whether TLS is to blame at all and passes its collected errors to handshakeFailure, where an
 * empty refusal means that no certificate error was reported.
 */
#include "core/tlserrors.h"

#include <QDateTime>
#include <QSslCertificate>

#include <algorithm>
#include <array>

using namespace Qt::StringLiterals;

namespace velmorand::core::tls {
namespace {

enum class Kind { Untrusted, Expired, NotYetValid, Revoked, WrongName, Other };

// Codes that fall to Other are shown with Qt's own error text, so a code not listed here still
// gets a message.
Kind kindOf(QSslError::SslError code) {
    switch (code) {
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::UnableToVerifyFirstCertificate:
        case QSslError::SelfSignedCertificate:
        case QSslError::SelfSignedCertificateInChain:
        case QSslError::CertificateUntrusted:
        case QSslError::CertificateRejected:
        case QSslError::InvalidCaCertificate:
        case QSslError::UnableToDecryptCertificateSignature:
        case QSslError::CertificateSignatureFailed:
            return Kind::Untrusted;
        case QSslError::CertificateExpired:
            return Kind::Expired;
        case QSslError::CertificateNotYetValid:
            return Kind::NotYetValid;
        case QSslError::CertificateRevoked:
            return Kind::Revoked;
        case QSslError::HostNameMismatch:
            return Kind::WrongName;
        default:
            return Kind::Other;
    }
}

// Days are given in UTC, so 23:30 at UTC-2 shows the next day; an invalid date gives an empty
// string, which makes describe leave the date out.
QString day(const QDateTime& when) {
    return when.isValid() ? when.toUTC().toString(u"yyyy-MM-dd"_s) : QString();
}

QString describe(const QSslError& error, const QString& host) {
    const QSslCertificate cert = error.certificate();
    switch (kindOf(error.error())) {
        case Kind::Untrusted:
            return u"certificat du serveur non reconnu : aucune autorité de confiance de ce "
                   u"système ne l'a signé"_s;
        case Kind::Expired: {
            const QString until = day(cert.expiryDate());
            return until.isEmpty() ? u"certificat du serveur expiré"_s
                                   : u"certificat du serveur expiré depuis le %1"_s.arg(until);
        }
        case Kind::NotYetValid: {
            const QString from = day(cert.effectiveDate());
            return from.isEmpty()
                       ? u"certificat du serveur pas encore valable"_s
                       : u"certificat du serveur pas encore valable (à partir du %1)"_s.arg(from);
        }
        case Kind::Revoked:
            return u"certificat du serveur révoqué"_s;
        case Kind::WrongName:
            return u"le certificat du serveur ne correspond pas au nom « %1 »"_s.arg(host);
        case Kind::Other:
            break;
    }
    return u"certificat du serveur refusé (%1)"_s.arg(error.errorString());
}

}  // namespace

QString certificateRefusal(const QList<QSslError>& errors, const QString& host) {
    // Must hold every Kind: an error of a Kind left out could give an empty text, which
    // handshakeFailure reads as a server without TLS. For a name mismatch followed by an expiry,
    // the expiry is reported, since Expired stands first.
    constexpr std::array order{Kind::Untrusted, Kind::Expired,   Kind::NotYetValid,
                               Kind::Revoked,   Kind::WrongName, Kind::Other};
    for (const Kind kind : order) {
        const auto it = std::ranges::find_if(
            errors, [kind](const QSslError& e) { return kindOf(e.error()) == kind; });
        if (it != errors.end()) {
            return describe(*it, host);
        }
    }
    return {};
}

QString handshakeFailure(const QList<QSslError>& errors, const QString& host) {
    const QString refusal = certificateRefusal(errors, host);
    return refusal.isEmpty()
               ? u"le serveur ne parle pas TLS sur ce port : connexion chiffrée impossible"_s
               : refusal;
}

std::optional<QString> Handshake::failure(bool secure, bool handshakeFailed, bool closedByServer,
                                          const QString& host) const {
    // A failed handshake counts whatever secure says; a close counts only before encryption, so a
    // server that hangs up later gives nullopt.
    if (handshakeFailed || (secure && !encrypted && closedByServer)) {
        return handshakeFailure(certificateErrors, host);
    }
    return std::nullopt;
}

QString insecureRedirect(const QString& target) {
    return u"redirection refusée vers « %1 » : elle quitterait la connexion chiffrée (https)"_s.arg(
        target);
}

}  // namespace velmorand::core::tls
