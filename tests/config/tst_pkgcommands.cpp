#include "config/pkgcommands.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include "failuretext.h"
#include "standin.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

QByteArray readOrMissing(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A stand-in that records its arguments (one a line) and its standard input, then runs `tail`.
QByteArray recordingScript(const testsupport::StandInPath& bin, const QByteArray& tail) {
    const QByteArray dir = QFile::encodeName(bin.dir());
    return "printf '%s\\n' \"$@\" > '" + dir + "/args'\n/bin/cat > '" + dir + "/stdin'\n" + tail;
}

}  // namespace

class TestPkgCommands final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void clientVersion_data() {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("expected");
        QTest::newRow("release cut")
            << true << QByteArray("velmorand-client 1.3.0-2\n") << 0 << u"1.3.0"_s;
        QTest::newRow("epoch kept")
            << true << QByteArray("velmorand-client 2:1.3.0-1\n") << 0 << u"2:1.3.0"_s;
        QTest::newRow("no release")
            << true << QByteArray("velmorand-client 1.3.0\n") << 0 << u"1.3.0"_s;
        QTest::newRow("leading dash")
            << true << QByteArray("velmorand-client -abc\n") << 0 << u"-abc"_s;
        QTest::newRow("tabs and blank lines")
            << true << QByteArray("\n velmorand-client\t\t1.4.0-3 \n\n") << 0 << u"1.4.0"_s;
        QTest::newRow("one field") << true << QByteArray("velmorand-client\n") << 0 << u"0.4.0"_s;
        QTest::newRow("empty output") << true << QByteArray() << 0 << u"0.4.0"_s;
        QTest::newRow("not installed")
            << true << QByteArray("velmorand-client 1.3.0-2\n") << 1 << u"0.4.0"_s;
        QTest::newRow("pacman missing") << false << QByteArray() << 0 << u"0.4.0"_s;
    }
    void clientVersion() {
        QFETCH(bool, present);
        QFETCH(QByteArray, output);
        QFETCH(int, status);
        QFETCH(QString, expected);
        testsupport::StandInPath bin(false);
        QFile out(bin.path(u"output"_s));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(output);
        out.close();
        if (present) {
            bin.script(u"pacman"_s,
                       recordingScript(bin, "/bin/cat '" + QFile::encodeName(out.fileName()) +
                                                "'\nexit " + QByteArray::number(status)));
        }
        QCOMPARE(config::ClientVersion(), expected);
        if (present) {
            QCOMPARE(readOrMissing(bin.path(u"args"_s)), QByteArray("-Q\nvelmorand-client\n"));
            QCOMPARE(readOrMissing(bin.path(u"stdin"_s)), QByteArray());
        }
    }

    void systemCommands_data() {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<QString>("expected");  // empty: success
        QTest::newRow("success") << true << QByteArray("exit 0") << QString();
        QTest::newRow("chatty success") << true
                                        << QByteArray(
                                               "/usr/bin/head -c 2000000 /dev/zero\n"
                                               "/usr/bin/head -c 2000000 /dev/zero >&2\nexit 0")
                                        << QString();
        QTest::newRow("sudo refuses")
            << true << QByteArray("echo 'sudo: a password is required' >&2\nexit 1")
            << u"exit status 1"_s;
        QTest::newRow("pacman fails") << true << QByteArray("exit 3") << u"exit status 3"_s;
        QTest::newRow("killed") << true << QByteArray("kill -KILL $$") << u"signal: killed"_s;
        QTest::newRow("terminated")
            << true << QByteArray("kill -TERM $$") << u"signal: terminated"_s;
        QTest::newRow("sudo missing")
            << false << QByteArray() << u"impossible de lancer « sudo » : "_s;
    }
    void systemCommands() {
        QFETCH(bool, present);
        QFETCH(QByteArray, tail);
        QFETCH(QString, expected);
        testsupport::StandInPath bin(false);
        if (present) {
            bin.script(u"sudo"_s, recordingScript(bin, tail));
        }
        const auto check = [&](const core::Result<void>& result, const QByteArray& args) {
            if (expected.isEmpty()) {
                QVERIFY2(result, testsupport::failureText(result));
            } else {
                QVERIFY(!result);
                // A trailing space marks a prefix (the system's reason follows).
                const QString message = result.error().message();
                QVERIFY2(
                    expected.endsWith(u' ') ? message.startsWith(expected) : message == expected,
                    qPrintable(message));
            }
            if (present) {
                QCOMPARE(readOrMissing(bin.path(u"args"_s)), args);
                QCOMPARE(readOrMissing(bin.path(u"stdin"_s)), QByteArray());
            }
        };
        // The path holds spaces and must reach pacman as one argument.
        const QString package = bin.dir() + u"/update dir/velmorand-update-client 1.4.0.pkg"_s;
        check(config::InstallPackage(package),
              "pacman\n-U\n--noconfirm\n" + QFile::encodeName(package) + '\n');
        check(config::UninstallClient(), "pacman\n-R\n--noconfirm\nvelmorand-client\n");
    }

    void durations_data() {
        QTest::addColumn<int>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("2 min") << 120000 << u"2 min"_s;
        QTest::newRow("90 s") << 90000 << u"90 s"_s;
        QTest::newRow("400 ms") << 400 << u"400 ms"_s;
        QTest::newRow("1500 ms") << 1500 << u"1500 ms"_s;
    }
    void durations() {
        QFETCH(int, ms);
        QFETCH(QString, text);
        QCOMPARE(config::durationText(std::chrono::milliseconds(ms)), text);
    }

    // Within its bound the bounded removal runs the same command and reports the same way.
    void boundedUninstall_data() {
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<QString>("expected");
        QTest::newRow("success") << QByteArray("exit 0") << QString();
        QTest::newRow("sudo refuses") << QByteArray("exit 1") << u"exit status 1"_s;
        QTest::newRow("killed") << QByteArray("kill -KILL $$") << u"signal: killed"_s;
        QTest::newRow("past the bound")
            << QByteArray("exec /bin/sleep 30") << u"délai dépassé (300 ms), commande arrêtée"_s;
    }
    void boundedUninstall() {
        QFETCH(QByteArray, tail);
        QFETCH(QString, expected);
        testsupport::StandInPath bin(false);
        bin.script(u"sudo"_s, recordingScript(bin, tail));
        const auto result = config::UninstallClient(
            {std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
        if (expected.isEmpty()) {
            QVERIFY2(result, testsupport::failureText(result));
        } else {
            QVERIFY(!result);
            QCOMPARE(result.error().message(), expected);
        }
        QCOMPARE(readOrMissing(bin.path(u"args"_s)),
                 QByteArray("pacman\n-R\n--noconfirm\nvelmorand-client\n"));
        QCOMPARE(readOrMissing(bin.path(u"stdin"_s)), QByteArray());
    }

    void signalNames_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("name");
        QTest::newRow("HUP") << int(SIGHUP) << u"hangup"_s;
        QTest::newRow("INT") << int(SIGINT) << u"interrupt"_s;
        QTest::newRow("ABRT") << int(SIGABRT) << u"aborted"_s;
        QTest::newRow("SEGV") << int(SIGSEGV) << u"segmentation fault"_s;
        QTest::newRow("unnamed") << 40 << u"signal 40"_s;
    }
    void signalNames() {
        QFETCH(int, signal);
        QFETCH(QString, name);
        QCOMPARE(config::signalName(signal), name);
    }

    // The running file is replaced, as pacman -U does, then the restart starts the new one.
    void restartStartsReplacedFile() {
        QTemporaryDir dir;
        const QString client = dir.filePath(u"velmorand client"_s);
        QVERIFY(QFile::copy(QStringLiteral(PROBE_OLD), client));

        QProcess old;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"VELMORAND_PROBE_DIR"_s, dir.path());
        old.setProcessEnvironment(env);
        old.start(client, {u"restart"_s});
        QVERIFY(old.waitForReadyRead(10000));
        QCOMPARE(old.readLine(), QByteArray("ready\n"));

        QVERIFY(QFile::remove(client));
        QVERIFY(QFile::copy(QStringLiteral(PROBE_NEW), client));
        old.write("go\n");
        QVERIFY(old.waitForFinished(10000));
        QCOMPARE(old.exitCode(), 0);

        QCOMPARE(readOrMissing(dir.filePath(u"old.exe"_s)), QFile::encodeName(client) + " (deleted)");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath(u"new.ran"_s)), 10000);
        // Written in one go by the new process; its name alone, streams on the null device.
        QTRY_COMPARE(readOrMissing(dir.filePath(u"new.ran"_s)),
                     QByteArray("1 /dev/null /dev/null /dev/null"));
        QVERIFY(!QFile::exists(dir.filePath(u"old.ran"_s)));
    }
};

QTEST_GUILESS_MAIN(TestPkgCommands)
#include "tst_pkgcommands.moc"
