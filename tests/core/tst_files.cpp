#include "core/files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;
namespace files = core::files;

namespace {

constexpr uid_t nobody = 65534;

bool put(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

class TestFiles final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        dir_.emplace();
        QVERIFY(dir_->isValid());
        QVERIFY(put(dir_->filePath(u"target"_s), "target"));
    }

    // What may stand where a small file of the user is read: nothing that could wait, nothing
    // past the bound, nothing but a regular file of the user; the error names path and reason.
    void readRule_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("reason");  // empty: read
        QTest::newRow("regular file at the bound") << u"at"_s << QString();
        QTest::newRow("one byte over") << u"over"_s << u"fichier trop grand"_s;
        QTest::newRow("FIFO") << u"fifo"_s << u"ce n'est pas un fichier ordinaire"_s;
        QTest::newRow("directory") << u"directory"_s << u"c'est un dossier"_s;
        QTest::newRow("link") << u"link"_s << u"c'est un lien symbolique, qui n'est pas suivi"_s;
        QTest::newRow("missing") << u"missing"_s << u"fichier ou dossier introuvable"_s;
        QTest::newRow("file of another user")
            << u"nobody"_s << u"il appartient à un autre utilisateur"_s;
    }
    void readRule() {
        QFETCH(QString, setup);
        QFETCH(QString, reason);
        if (setup == u"nobody"_s && ::geteuid() != 0) {
            QSKIP("giving a file to another user needs root (as CI runs)");
        }
        const QString path = dir_->filePath(u"file"_s);
        const QByteArray native = QFile::encodeName(path);
        if (setup == u"at"_s || setup == u"over"_s || setup == u"nobody"_s) {
            QVERIFY(put(path, QByteArray(setup == u"over"_s ? 101 : 100, 'x')));
        } else {
            QVERIFY(plant(setup, path));
        }
        if (setup == u"nobody"_s) {
            QCOMPARE(::chown(native.constData(), nobody, nobody), 0);
        }
        const auto read = files::readFile(path, {.limit = 100});
        QCOMPARE(read.has_value(), reason.isEmpty());
        if (read) {
            QCOMPARE(read->size(), 100);
            return;
        }
        QCOMPARE(read.error().message(), u"%1 %2 : %3"_s.arg(read.error().action, path, reason));
    }

    // A device is not read either, and a followed link leads to a regular file only.
    void deviceAndFollowedLink() {
        const auto device = files::readFile(
            u"/dev/zero"_s, {.limit = 100, .owner = files::Owner::UserOrRoot, .followLink = true});
        QVERIFY(!device);
        QCOMPARE(device.error().code, int(files::NotRegularFile));
        const QString link = dir_->filePath(u"link"_s);
        QVERIFY(QFile::link(dir_->filePath(u"target"_s), link));
        const auto followed = files::readFile(link, {.limit = 100, .followLink = true});
        QCOMPARE(followed.value_or("<failed>"), QByteArray("target"));
    }

    // Writing: a FIFO is refused at once, not waited on; a link is not written through; a file
    // of another user is not truncated.
    void writeRule_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("code");
        QTest::newRow("FIFO") << u"fifo"_s << int(files::NotRegularFile);
        QTest::newRow("link") << u"link"_s << int(files::SymbolicLink);
        QTest::newRow("directory") << u"directory"_s << int(EISDIR);
        QTest::newRow("file of another user") << u"nobody"_s << int(files::OtherOwner);
    }
    void writeRule() {
        QFETCH(QString, setup);
        QFETCH(int, code);
        if (setup == u"nobody"_s && ::geteuid() != 0) {
            QSKIP("giving a file to another user needs root (as CI runs)");
        }
        const QString path = dir_->filePath(u"file"_s);
        const QByteArray native = QFile::encodeName(path);
        if (setup == u"nobody"_s) {
            QVERIFY(put(path, "theirs"));
            QCOMPARE(::chown(native.constData(), nobody, nobody), 0);
        } else {
            QVERIFY(plant(setup, path));
        }
        const auto written = files::writeFileIn(dir_->path(), u"file"_s, "mine");
        QVERIFY(!written);
        QCOMPARE(written.error().code, code);
        QVERIFY2(written.error().message().contains(path), qPrintable(written.error().message()));
        QCOMPARE(testsupport::readFile(dir_->filePath(u"target"_s)), QByteArray("target"));
        if (setup == u"nobody"_s) {
            QCOMPARE(testsupport::readFile(path), QByteArray("theirs"));
        }
    }

    // A write that the file system takes only in part (here the file size limit, as a disk
    // filling up does) is continued, and then fails with the system's own reason.
    void shortWriteEndsWithTheReason() {
        const QString path = dir_->filePath(u"out"_s);
        auto fd = files::openForWritingIn(dir_->path(), u"out"_s, O_CREAT | O_TRUNC, 0644);
        QVERIFY(fd);
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        limit.rlim_cur = 1000;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto written = files::writeAll(fd->get(), QByteArray(4096, 'x'), path);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        QVERIFY(!written);
        QCOMPARE(written.error().message(), u"écriture de %1 : fichier trop gros"_s.arg(path));
        QCOMPARE(QFileInfo(path).size(), 1000);  // the first, short write went through
    }

    void reasons() {
        QCOMPARE(files::reason(ENOSPC), u"plus de place sur le disque"_s);
        QCOMPARE(files::reason(EACCES), u"permission refusée"_s);
        // An errno without a text of our own still carries the system's name and words.
        const QString other = files::reason(EHOSTDOWN);
        QVERIFY2(other.contains(u"EHOSTDOWN"_s), qPrintable(other));
        QVERIFY(!other.contains(u"inconnue"_s));
        QCOMPARE(files::englishReason(ENOSPC), u"ENOSPC"_s);
        QCOMPARE(files::englishReason(files::TooLarge), u"too large"_s);
    }

private:
    // Puts a FIFO, a directory or a link to "target" at `path`; nothing for "missing".
    bool plant(const QString& setup, const QString& path) const {
        const QByteArray native = QFile::encodeName(path);
        if (setup == u"fifo"_s) {
            return ::mkfifo(native.constData(), 0666) == 0;
        }
        if (setup == u"directory"_s) {
            return QDir().mkdir(path);
        }
        if (setup == u"link"_s) {
            return QFile::link(dir_->filePath(u"target"_s), path);
        }
        return setup == u"missing"_s;
    }

    std::optional<QTemporaryDir> dir_;
};

QTEST_GUILESS_MAIN(TestFiles)
#include "tst_files.moc"
