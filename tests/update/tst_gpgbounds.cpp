#include "core/bounded.h"
#include "update/gpg.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "standin.h"
#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

// The process's peak resident memory so far (VmHWM), in KiB.
qint64 peakMemoryKiB() {
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    return -1;
}

constexpr qint64 floodMiB = 200;

}  // namespace

class TestGpgBounds final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Head and tail kept, the middle counted, across pieces of any size.
    void capture_data() {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("dropped");
        QTest::newRow("within") << QList<QByteArray>{"ab", "cd"} << QByteArray("abcd") << 0;
        QTest::newRow("one big piece")
            << QList<QByteArray>{"0123456789"} << QByteArray("012\n[… 4 octets omis …]\n789") << 4;
        QTest::newRow("small pieces") << QList<QByteArray>{"01", "23", "45", "67", "89"}
                                      << QByteArray("012\n[… 4 octets omis …]\n789") << 4;
        QTest::newRow("head exactly")
            << QList<QByteArray>{"012", "345"} << QByteArray("012345") << 0;
    }
    void capture() {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QByteArray, text);
        QFETCH(int, dropped);
        core::BoundedCapture capture(3, 3);
        for (const QByteArray& piece : pieces) {
            capture.append(piece);
        }
        QCOMPARE(capture.text(), text);
        QCOMPARE(capture.dropped(), dropped);
    }

    void windowText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("short") << u"Erreur : x"_s << u"Erreur : x"_s;
        QTest::newRow("many lines") << u"a\nb\nc\nd\ne\nf"_s << u"a\nb\nc\nd…"_s;
        QTest::newRow("long line") << QString(400, u'x') << QString(300, u'x') + u'…';
    }
    void windowText() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(core::boundedForWindow(text), shown);
    }

    // A gpg that floods its standard error (and its output) is read through the bound: the
    // process's peak memory does not grow with the flood, and the text keeps gpg's first and
    // last words. An overflowing output is not kept at all, and the run is no success.
    void floodingGpg_data() {
        QTest::addColumn<bool>("fed");
        QTest::newRow("run") << false;
        QTest::newRow("fed") << true;
    }
    void floodingGpg() {
        QFETCH(bool, fed);
        testsupport::StandInPath bin;
        bin.script(u"gpg"_s, "echo first-words >&2\nhead -c " + QByteArray::number(floodMiB << 20) +
                                 " /dev/zero | tr '\\0' x >&2\nhead -c 1000000 /dev/zero | tr "
                                 "'\\0' s\necho last-words >&2\nexit " +
                                 QByteArray(fed ? "0" : "2"));
        QTemporaryDir home;
        const qint64 before = peakMemoryKiB();
        QVERIFY(before > 0);
        update::gpg::RunReport outcome;
        if (fed) {
            update::gpg::Feed feed(home.filePath(u"g"_s), {u"--verify"_s});
            feed.feed("data", std::chrono::seconds(30));
            outcome = feed.finish(std::chrono::seconds(60));
        } else {
            outcome = update::gpg::run(home.filePath(u"g"_s), {u"--verify"_s},
                                       std::chrono::seconds(60), update::gpg::Streams::Separate);
        }
        QVERIFY(outcome.started);
        QVERIFY(!outcome.timedOut);
        QVERIFY(!outcome.succeeded);
        QVERIFY(outcome.output.isEmpty());
        QCOMPARE(outcome.outputDropped, 1000000 - 16 * 1024);
        QVERIFY(outcome.errors.size() < 17 * 1024);
        QVERIFY(outcome.errors.startsWith("first-words\n"));
        QVERIFY(outcome.errors.endsWith("last-words\n"));
        QVERIFY(outcome.errors.contains(" octets omis …]"));
        if (testsupport::underAddressSanitizer)
            return;  // freed memory waits in the sanitizer's quarantine: the peak says nothing
        const qint64 grown = peakMemoryKiB() - before;
        QVERIFY2(grown < 32 * 1024, qPrintable(u"peak grew by %1 KiB"_s.arg(grown)));
    }
};

QTEST_GUILESS_MAIN(TestGpgBounds)
#include "tst_gpgbounds.moc"
