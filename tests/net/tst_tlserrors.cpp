/*
 * Checks the sentence that tls::verifyRefusal builds from an OpenSSL verification code, a host
 * name and the certificate's two validity dates. The data rows supply those values directly, so
 * the wording is tested without a connection or a certificate. A reworded message has to be
 * changed here as well, since whole strings are compared.
 */
#include "net/module/tlserrors.h"

#include <QTest>

#include <openssl/x509_vfy.h>

using namespace Qt::StringLiterals;
using namespace velmorand::net;

// OpenSSL's verdicts on a refused certificate, as a person reads them.
class TestTlsErrors final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The codes are cast to long because QtTest requires each value to have exactly its column's
    // type, and the OpenSSL constants are plain ints.
    void named_data() {
        QTest::addColumn<long>("code");
        QTest::addColumn<QDate>("notBefore");
        QTest::addColumn<QDate>("notAfter");
        QTest::addColumn<QString>("text");
        const QString untrusted =
            u"certificat du serveur non reconnu : aucune autorité de confiance de ce système ne "
            u"l'a signé"_s;
        QTest::newRow("self-signed")
            << long(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) << QDate() << QDate() << untrusted;
        QTest::newRow("unknown issuer") << long(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)
                                        << QDate() << QDate() << untrusted;
        // Both dates are given, so the row also proves that the end date, 2021-03-04, is the one
        // quoted.
        QTest::newRow("expired, dated")
            << long(X509_V_ERR_CERT_HAS_EXPIRED) << QDate(2020, 1, 1) << QDate(2021, 3, 4)
            << u"certificat du serveur expiré depuis le 2021-03-04"_s;
        // A null QDate drops the "depuis le" part instead of printing an empty date.
        QTest::newRow("expired, no date") << long(X509_V_ERR_CERT_HAS_EXPIRED) << QDate() << QDate()
                                          << u"certificat du serveur expiré"_s;
        QTest::newRow("not yet valid")
            << long(X509_V_ERR_CERT_NOT_YET_VALID) << QDate(2030, 5, 6) << QDate(2031, 1, 1)
            << u"certificat du serveur pas encore valable (à partir du 2030-05-06)"_s;
        QTest::newRow("revoked") << long(X509_V_ERR_CERT_REVOKED) << QDate() << QDate()
                                 << u"certificat du serveur révoqué"_s;
        const QString wrongName =
            u"le certificat du serveur ne correspond pas au nom « velmorand.example »"_s;
        // With X509_V_OK the chain has passed, so a refusal can only concern the name: same text
        // as for HOSTNAME_MISMATCH.
        QTest::newRow("chain accepted, name refused")
            << long(X509_V_OK) << QDate() << QDate() << wrongName;
        QTest::newRow("host mismatch")
            << long(X509_V_ERR_HOSTNAME_MISMATCH) << QDate() << QDate() << wrongName;
        // A code without a sentence of its own is shown by its number.
        QTest::newRow("other") << long(X509_V_ERR_PATH_LENGTH_EXCEEDED) << QDate() << QDate()
                               << u"certificat du serveur refusé (erreur X509 %1)"_s.arg(
                                      X509_V_ERR_PATH_LENGTH_EXCEEDED);
    }
    void named() {
        QFETCH(long, code);
        QFETCH(QDate, notBefore);
        QFETCH(QDate, notAfter);
        QFETCH(QString, text);
        QCOMPARE(tls::verifyRefusal(code, u"velmorand.example"_s, notBefore, notAfter), text);
    }
};

QTEST_GUILESS_MAIN(TestTlsErrors)
#include "tst_tlserrors.moc"
