/*
 * Checks which single sentence is chosen from a list of TLS errors: an unknown signer comes before
 * expiry, expiry before a wrong name, and a wrong name before an unnamed fault, wherever each
 * stands in the list.
 */
#include "core/tlserrors.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using namespace velmorand::core;

// Which fault a person is told about when the TLS layer reports several at once. Each single
// fault's text, with real certificates, is checked end to end by tst_tls.
class TestTlsErrors final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void named_data() {
        QTest::addColumn<QList<QSslError>>("errors");
        QTest::addColumn<QString>("text");
        const QString untrusted =
            u"certificat du serveur non reconnu : aucune autorité de confiance de ce système ne "
            u"l'a signé"_s;
        // The name in this text is the host that named() passes in, so the two must be changed
        // together.
        const QString wrongName =
            u"le certificat du serveur ne correspond pas au nom « velmorand.example »"_s;
        // The winning fault is put last, so code that simply reported the first error would fail
        // here.
        QTest::newRow("self-signed, expired, other name")
            << QList<QSslError>{QSslError(QSslError::HostNameMismatch),
                                QSslError(QSslError::CertificateExpired),
                                QSslError(QSslError::SelfSignedCertificate)}
            << untrusted;
        QTest::newRow("expired, other name")
            << QList<QSslError>{QSslError(QSslError::HostNameMismatch),
                                QSslError(QSslError::CertificateExpired)}
            << u"certificat du serveur expiré"_s;
        QTest::newRow("other name, unknown fault")
            << QList<QSslError>{QSslError(QSslError::UnspecifiedError),
                                QSslError(QSslError::HostNameMismatch)}
            << wrongName;
        // With no fault it has a sentence for, the message falls back on Qt's own description in
        // brackets.
        QTest::newRow("unknown fault") << QList<QSslError>{QSslError(QSslError::UnspecifiedError)}
                                       << u"certificat du serveur refusé (%1)"_s.arg(
                                              QSslError(QSslError::UnspecifiedError).errorString());
        // A handshake that failed without any certificate error is taken to mean that the server
        // does not speak TLS.
        QTest::newRow("none: not TLS")
            << QList<QSslError>{}
            << u"le serveur ne parle pas TLS sur ce port : connexion chiffrée impossible"_s;
    }
    void named() {
        QFETCH(QList<QSslError>, errors);
        QFETCH(QString, text);
        QCOMPARE(tls::handshakeFailure(errors, u"velmorand.example"_s), text);
    }
};

QTEST_GUILESS_MAIN(TestTlsErrors)
#include "tst_tlserrors.moc"
