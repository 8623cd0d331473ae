// The package digest (OpenSSL, in the network half) against Qt's SHA-256, for lengths around the
// 64-byte block and for data fed in uneven pieces.
#include "net/net.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtTest>

using namespace velmorand;

class TestSha256 final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void knownDigest() {
        net::Sha256 digest;
        digest.addData("abc");
        QCOMPARE(digest.hexResult(),
                 QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    }

    void matchesQt_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("piece");
        for (const int size : {0, 1, 55, 56, 63, 64, 65, 1000, 1 << 20}) {
            for (const int piece : {1, 7, 64, 32768}) {
                QTest::addRow("%d bytes in pieces of %d", size, piece) << size << piece;
            }
        }
    }
    void matchesQt() {
        QFETCH(int, size);
        QFETCH(int, piece);
        QByteArray data(size, Qt::Uninitialized);
        for (char& c : data) {
            c = static_cast<char>(QRandomGenerator::global()->bounded(256));
        }
        net::Sha256 digest;
        for (qsizetype at = 0; at < data.size(); at += piece) {
            digest.addData(QByteArrayView(data).sliced(at, qMin<qsizetype>(piece, size - at)));
        }
        QCOMPARE(digest.hexResult(),
                 QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
    }

    // The digest is spent once read: a second result is empty rather than a wrong digest.
    void spentAfterResult() {
        net::Sha256 digest;
        digest.addData("abc");
        QCOMPARE(digest.result().size(), 32);
        QCOMPARE(digest.result(), QByteArray());
    }
};

QTEST_GUILESS_MAIN(TestSha256)
#include "tst_sha256.moc"
