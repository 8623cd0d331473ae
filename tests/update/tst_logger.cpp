/*
 * Checks where the update log is placed, how an entry looks in the file and on standard output,
 * which log paths are refused, and that entries from parallel threads stay whole. The logging
 * tests send entries through a real logger while StdoutCapture diverts standard output, then
 * compare the captured text with update.log on disk. They call text() before their first check on
 * the result, because that call also gives standard output back to the test report.
 */
#include "update/logger.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

// Sends standard output to a file while it lives (no QVERIFY in between: it writes there too).
class StdoutCapture {
public:
    // The diversion works on the descriptor, so it catches both stdio output and direct writes.
    // The duplicate in saved_ is the only way back to the real output.
    StdoutCapture() : saved_(::dup(STDOUT_FILENO)) {
        const int fd = ::open(QFile::encodeName(dir_.filePath(u"stdout"_s)).constData(),
                              O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutCapture() { restore(); }
    // Ends the capture: whatever is printed after this call goes to the real output, and a second
    // call reads the same file again.
    QByteArray text() {
        restore();
        return testsupport::readFile(dir_.filePath(u"stdout"_s));
    }

private:
    void restore() {
        // The -1 set below makes a second call harmless, as when the destructor follows text();
        // otherwise it would use a descriptor number already closed.
        if (saved_ >= 0) {
            // Text still in the stdio buffer has to be flushed while the descriptor points to the
            // file, or it would come out on the real output and be missing from the capture.
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    QTemporaryDir dir_;
    int saved_;
};

mode_t modeOf(const QString& path) {
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type, so the
    // result compares directly with a value such as 0644.
    return info.st_mode & 07777;
}

// The user "nobody" of Debian, owner of what the tests give to another user.
constexpr uid_t nobody = 65534;

// Group 1 is the time stamp, group 2 the message.
const QRegularExpression stamped(uR"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) (.*)$)"_s,
                                 QRegularExpression::DotMatchesEverythingOption);

}  // namespace

class TestLogger final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void dataDirFromHome_data() {
        QTest::addColumn<bool>("set");
        QTest::addColumn<QByteArray>("home");
        QTest::addColumn<QString>("expected");
        QTest::newRow("home") << true << QByteArray("/home/ana")
                              << u"/home/ana/.local/share/velmorand-client"_s;
        // An empty HOME has to act like an unset one; the separate "set" column is what tells
        // these two rows apart.
        QTest::newRow("empty") << true << QByteArray() << u"/tmp/velmorand-client"_s;
        QTest::newRow("unset") << false << QByteArray() << u"/tmp/velmorand-client"_s;
    }
    void dataDirFromHome() {
        QFETCH(bool, set);
        QFETCH(QByteArray, home);
        QFETCH(QString, expected);
        testsupport::TempHome restoreAfter;
        if (set) {
            qputenv("HOME", home);
        } else {
            qunsetenv("HOME");
        }
        QCOMPARE(update::dataDir(), expected);
    }

    // An entry: the same stamped line on both targets, "[MAJ] " on standard output only,
    // appended after what the file already held.
    void entryOnBothTargets() {
        testsupport::TempHome home;
        const QString dir = home.path() + u"/.local/share/velmorand-client"_s;
        QVERIFY(QDir().mkpath(dir));
        const QString path = dir + u"/update.log"_s;
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("2020-01-01 00:00:00 earlier line\n");
        old.close();

        StdoutCapture capture;
        const auto log = update::NewLogger();
        log->Log("GPG signature OK");
        log->Log("%s %d: %s", u"étape"_s, 2, "deux\nlignes");
        const QByteArray out = capture.text();

        QVERIFY(log->hasFile());
        const QByteArray file = testsupport::readFile(path);
        QVERIFY(file.startsWith("2020-01-01 00:00:00 earlier line\n"));
        // The earlier line takes 33 bytes: 20 for the stamp and its space, 12 for the text, 1 for
        // the line feed. What follows splits into two stamped lines, "lignes" and the empty piece
        // after the last line feed.
        const QList<QByteArray> fileEntries = file.mid(33).split('\n');
        // The second message's own line feed splits it: only its first line is stamped.
        QCOMPARE(fileEntries.size(), 4);
        QCOMPARE(fileEntries[2], QByteArray("lignes"));
        QCOMPARE(fileEntries[3], QByteArray());
        // The prefix comes once per entry, not once per line, so "lignes" has none.
        QCOMPARE(out, "[MAJ] " + fileEntries[0] + "\n[MAJ] " + fileEntries[1] + "\nlignes\n");

        const auto first = stamped.match(QString::fromUtf8(fileEntries[0]));
        QVERIFY(first.hasMatch());
        QCOMPARE(first.captured(2), u"GPG signature OK"_s);
        QCOMPARE(stamped.match(QString::fromUtf8(fileEntries[1])).captured(2), u"étape 2: deux"_s);
    }

    void newDirectoryIsCreated() {
        QTemporaryDir root;
        const QString dir = root.filePath(u"a/b/velmorand-client"_s);
        StdoutCapture capture;
        const auto log = update::NewLoggerIn(dir);
        log->Log("x");
        // Called only to restore standard output before the checks; the text itself is not needed.
        capture.text();
        QVERIFY(log->hasFile());
        QVERIFY(testsupport::readFile(dir + u"/update.log"_s).endsWith(" x\n"));
        // The mask can be read only by setting it, so it is put back at once. The expected modes
        // follow from it: a mask of 077 turns 0644 into 0600 and 0755 into 0700.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        QCOMPARE(modeOf(dir + u"/update.log"_s), 0644 & ~mask);
        QCOMPARE(modeOf(root.filePath(u"a"_s)), 0755 & ~mask);
        QCOMPARE(modeOf(dir), 0755 & ~mask);
    }

    // A log that cannot be opened, or that is not a regular file of this user in a directory of
    // this user, is refused at once (a FIFO would block a plain open until someone reads it);
    // every entry still goes to standard output.
    void refusedLog_data() {
        QTest::addColumn<QString>("setup");
        QTest::newRow("directory is a file") << u"dir-is-file"_s;
        QTest::newRow("directory is a link") << u"dir-is-link"_s;
        QTest::newRow("directory of another user") << u"dir-of-nobody"_s;
        QTest::newRow("log is a directory") << u"log-is-dir"_s;
        QTest::newRow("log is a link") << u"log-is-link"_s;
        QTest::newRow("log is a FIFO") << u"log-is-fifo"_s;
        QTest::newRow("log of another user") << u"log-of-nobody"_s;
    }
    void refusedLog() {
        QFETCH(QString, setup);
        QTemporaryDir root;
        const QString dir = root.filePath(u"velmorand-client"_s);
        const QString log = dir + u"/update.log"_s;
        const QString elsewhere = root.filePath(u"elsewhere"_s);
        QVERIFY(QDir().mkpath(elsewhere));
        // Leaves an empty regular file as the target for the link rows. A logger that followed a
        // link would write into it, which the check at the end would notice.
        QFile(elsewhere + u"/update.log"_s).open(QIODevice::WriteOnly);
        if (setup.endsWith(u"nobody"_s) && ::geteuid() != 0) {
            QSKIP("giving a file to another user needs root (as CI runs)");
        }
        if (setup == u"dir-is-file"_s) {
            QFile(dir).open(QIODevice::WriteOnly);
        } else if (setup == u"dir-is-link"_s) {
            QVERIFY(QFile::link(elsewhere, dir));
        } else {
            QVERIFY(QDir().mkpath(dir));
        }
        if (setup == u"dir-of-nobody"_s) {
            QCOMPARE(::chown(QFile::encodeName(dir).constData(), nobody, nobody), 0);
        } else if (setup == u"log-is-dir"_s) {
            QVERIFY(QDir().mkpath(log));
        } else if (setup == u"log-is-link"_s) {
            QVERIFY(QFile::link(elsewhere + u"/update.log"_s, log));
        } else if (setup == u"log-is-fifo"_s) {
            QCOMPARE(::mkfifo(QFile::encodeName(log).constData(), 0666), 0);
        } else if (setup == u"log-of-nobody"_s) {
            // The file is empty and root can write to it, so permissions alone would not stop the
            // logger; the owner has to be the reason for the refusal.
            QFile(log).open(QIODevice::WriteOnly);
            QCOMPARE(::chown(QFile::encodeName(log).constData(), nobody, nobody), 0);
        }
        StdoutCapture capture;
        const auto logger = update::NewLoggerIn(dir);
        logger->Log("GPG signature OK");
        const QByteArray out = capture.text();
        QVERIFY(!logger->hasFile());
        QVERIFY(out.startsWith("[MAJ] "));
        QVERIFY(out.endsWith(" GPG signature OK\n"));
        QCOMPARE(testsupport::readFile(elsewhere + u"/update.log"_s), QByteArray());
        // The order of the two conditions matters: for the FIFO isFile() is false, so readFile is
        // not reached and cannot block waiting for a writer.
        QVERIFY(!QFileInfo(log).isFile() || testsupport::readFile(log).isEmpty());
    }

    // Entries from several threads never mix within a line.
    void concurrentEntriesStayWhole() {
        QTemporaryDir root;
        StdoutCapture capture;
        const auto log = update::NewLoggerIn(root.path());
        const QByteArray filler(2000, 'x');
        QList<QThread*> threads;
        for (int t = 0; t < 4; ++t) {
            // The logger and the filler are captured by reference and must outlive the threads,
            // which the wait() loop below ensures; t is copied because the loop changes it.
            threads.append(QThread::create([&log, &filler, t] {
                for (int i = 0; i < 200; ++i) {
                    log->Log("%d %s", t, QString::fromLatin1(filler));
                }
            }));
            threads.last()->start();
        }
        for (QThread* thread : threads) {
            thread->wait();
            delete thread;
        }
        const QByteArray out = capture.text();
        const QList<QByteArray> fileLines =
            testsupport::readFile(root.filePath(u"update.log"_s)).split('\n');
        // Four threads with 200 entries each give 800 lines, and the last line feed adds an empty
        // piece: 801.
        QCOMPARE(fileLines.size(), 801);
        const QList<QByteArray> outLines = out.split('\n');
        QCOMPARE(outLines.size(), 801);
        const QRegularExpression whole(uR"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} [0-3] x{2000}$)"_s);
        for (int i = 0; i < 800; ++i) {
            // Only the wholeness of each line is checked, not the order in which the threads'
            // entries arrive.
            QVERIFY(whole.match(QString::fromLatin1(fileLines[i])).hasMatch());
            QVERIFY(outLines[i].startsWith("[MAJ] "));
            // Skips the 6 characters of "[MAJ] " so that the same pattern fits both targets.
            QVERIFY(whole.match(QString::fromLatin1(outLines[i].mid(6))).hasMatch());
        }
    }
};

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
