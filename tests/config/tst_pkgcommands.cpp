/*
 * Checks how the client asks pacman for its version, runs pacman through sudo to install or remove
 * itself, and restarts after its file is replaced. Shell scripts named pacman and sudo stand in
 * for the real programs: they record what they were given, then print, exit, hang or die as the
 * row says. The tests compare both the result that config returns and the recorded files, so a
 * right answer reached with wrong arguments still fails. Texts for durations and signals and the
 * environment built for sudo are checked by direct calls. The restart test uses two real probe
 * programs, which report through files in a shared directory.
 */
#include "config/package.h"
#include "config/pkgcommands.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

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
    // The directory goes between single quotes in the script, so its path must hold no single
    // quote itself.
    const QByteArray dir = QFile::encodeName(bin.dir());
    // printf repeats its format for each argument, so "-Q" and "velmorand-client" become two
    // lines. cat returns at end of input, so a caller that left standard input open would hang
    // here. The tail comes last: its exit status becomes the script's, and both records are
    // complete even if it kills the shell. Each run overwrites the records of the one before.
    return "printf '%s\\n' \"$@\" > '" + dir + "/args'\n/bin/cat > '" + dir + "/stdin'\n" + tail;
}

}  // namespace

// Qt Test runs the private slots as tests and fills each table from the slot with the same name
// plus _data. The column names must match the QFETCH names, which is checked only at run time.
class TestPkgCommands final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Rows that expect 0.4.0 are those where pacman gives no usable answer, so the fallback
    // applies. clientVersion() compares with the same text, so a change of the fallback has to
    // reach both.
    void clientVersion_data() {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("expected");
        // The part from the dash on is the package release: 1.3.0-2 gives 1.3.0.
        QTest::newRow("release cut")
            << true << QByteArray("velmorand-client 1.3.0-2\n") << 0 << u"1.3.0"_s;
        QTest::newRow("epoch kept")
            << true << QByteArray("velmorand-client 2:1.3.0-1\n") << 0 << u"2:1.3.0"_s;
        QTest::newRow("no release")
            << true << QByteArray("velmorand-client 1.3.0\n") << 0 << u"1.3.0"_s;
        // A dash in first place does not start a release; cutting there would leave an empty
        // version.
        QTest::newRow("leading dash")
            << true << QByteArray("velmorand-client -abc\n") << 0 << u"-abc"_s;
        QTest::newRow("tabs and blank lines")
            << true << QByteArray("\n velmorand-client\t\t1.4.0-3 \n\n") << 0 << u"1.4.0"_s;
        QTest::newRow("one field") << true << QByteArray("velmorand-client\n") << 0 << u"0.4.0"_s;
        // A pacman gone wrong: its flood is no answer, and is never held whole.
        QTest::newRow("flooding output")
            << true << QByteArray("velmorand-client 1.3.0-2\n") + QByteArray(8 << 20, 'x') << 0
            << u"0.4.0"_s;
        QTest::newRow("empty output") << true << QByteArray() << 0 << u"0.4.0"_s;
        // The output is good but the status is 1: the exit status decides, not what was printed.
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
        // The output goes through a file, not into the script's text, so tabs, blank lines and the
        // 8 MiB flood arrive byte for byte. It is closed before the script can read it, or
        // buffered data could be missing.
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
        // The whole version, release included, is what an offered package is compared with.
        const QList<QByteArray> fields = output.simplified().split(' ');
        // The fallback has to be tested first: in the flooding and "not installed" rows the output
        // does hold 1.3.0-2, yet it must not count. Otherwise the second field is taken uncut, so
        // 2:1.3.0-1 is expected here where ClientVersion gives 2:1.3.0.
        const QString whole =
            expected == u"0.4.0"_s ? expected : QString::fromUtf8(fields.value(1));
        QCOMPARE(config::InstalledPackageVersion(), whole);
        if (present) {
            QCOMPARE(readOrMissing(bin.path(u"args"_s)), QByteArray("-Q\nvelmorand-client\n"));
            // Empty rather than "<missing>": pacman ran and met the end of its input at once.
            QCOMPARE(readOrMissing(bin.path(u"stdin"_s)), QByteArray());
        }
    }

    void systemCommands_data() {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<QString>("expected");  // empty: success
        QTest::newRow("success") << true << QByteArray("exit 0") << QString();
        // Two million bytes on each stream are far more than a pipe holds, so a caller that left
        // either one undrained would block the script before its exit.
        QTest::newRow("chatty success") << true
                                        << QByteArray(
                                               "/usr/bin/head -c 2000000 /dev/zero\n"
                                               "/usr/bin/head -c 2000000 /dev/zero >&2\nexit 0")
                                        << QString();
        // What sudo writes on its error stream is not part of the expected message, which names
        // the exit status alone.
        QTest::newRow("sudo refuses")
            << true << QByteArray("echo 'sudo: a password is required' >&2\nexit 1")
            << u"exit status 1"_s;
        QTest::newRow("pacman fails") << true << QByteArray("exit 3") << u"exit status 3"_s;
        // The shell kills itself, so the caller sees a death by signal and not an exit status such
        // as 137.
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
        // A failing QVERIFY2 or QCOMPARE returns from this lambda only, so the removal is still
        // checked after a failed install. The error is read only once the result is known to be a
        // failure.
        const auto check = [&](const core::Result<void>& result, const QByteArray& args) {
            if (expected.isEmpty()) {
                QVERIFY2(result, testsupport::failureText(result));
            } else {
                QVERIFY(!result);
                // A trailing space marks a prefix (the system's reason follows).
                const QString message = result.error().message();
                // For a missing sudo only the start is compared, as the rest is the system's
                // wording; "exit status 1" must match whole, so that "exit status 10" would fail.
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

    // sudo runs in a session of its own (no controlling terminal to ask on) and learns why it
    // may have to ask for a password; the arguments stay as they were.
    void sudoSessionAndReason_data() {
        // Selects the call in the switch of sudoSessionAndReason(); a new row needs a number that
        // the switch handles as meant.
        QTest::addColumn<int>("command");
        QTest::addColumn<QByteArray>("args");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("install") << 0 << QByteArray("pacman\n-U\n--noconfirm\n/tmp/p.pkg\n")
                                 << QByteArray(
                                        "Installation de la version 1.4.0 de Velmorand Client.");
        QTest::newRow("install, no version")
            << 1 << QByteArray("pacman\n-U\n--noconfirm\n/tmp/p.pkg\n")
            << QByteArray("Installation d'une mise à jour de Velmorand Client.");
        QTest::newRow("removal") << 2 << QByteArray("pacman\n-R\n--noconfirm\nvelmorand-client\n")
                                 << QByteArray("Désinstallation de Velmorand Client.");
        QTest::newRow("bounded removal")
            << 3 << QByteArray("pacman\n-R\n--noconfirm\nvelmorand-client\n")
            << QByteArray("Désinstallation de Velmorand Client.");
    }
    void sudoSessionAndReason() {
        QFETCH(int, command);
        QFETCH(QByteArray, args);
        QFETCH(QByteArray, reason);
        testsupport::StandInPath bin;
        const QByteArray dir = QFile::encodeName(bin.dir());
        // Field 6 of the stat file is the session id, equal to the shell's own process id only if
        // it leads a session; otherwise no session file appears and the test reads "<missing>".
        // The count of fields relies on a process name without spaces. awk is called by its bare
        // name, so PATH must still lead to it here.
        bin.script(u"sudo"_s,
                   recordingScript(
                       bin, "[ \"$(awk '{print $6}' /proc/$$/stat)\" = $$ ] && echo own > '" + dir +
                                "/session'\nprintf %s \"$VELMORAND_ASKPASS_REASON\" > '" + dir +
                                "/reason'\nexit 0"));
        const QString package = u"/tmp/p.pkg"_s;
        const auto run = [&package](int which) {
            switch (which) {
                case 0:
                    return config::InstallPackage(package, u"1.4.0"_s);
                case 1:
                    return config::InstallPackage(package);
                case 2:
                    return config::UninstallClient();
                default:
                    // Ten seconds are ample for the script, so this row exercises the bounded call
                    // without reaching its bound.
                    return config::UninstallClient({std::chrono::seconds(10)});
            }
        };
        const core::Result<void> result = run(command);
        QVERIFY2(result, testsupport::failureText(result));
        QCOMPARE(readOrMissing(bin.path(u"args"_s)), args);
        QCOMPARE(readOrMissing(bin.path(u"session"_s)), QByteArray("own\n"));
        QCOMPARE(readOrMissing(bin.path(u"reason"_s)), reason);
    }

    // The user's own askpass program is kept; an empty DISPLAY is given only under a Wayland
    // session without X11 (sudo wants one set before it runs askpass).
    void sudoEnvironment_data() {
        QTest::addColumn<QByteArray>("display");  // "-": unset
        QTest::addColumn<QByteArray>("wayland");
        QTest::addColumn<QByteArray>("askpass");
        QTest::addColumn<QByteArray>("sudoDisplay");
        QTest::addColumn<QByteArray>("sudoAskpass");
        QTest::newRow("X11") << QByteArray(":1") << QByteArray("-") << QByteArray("-")
                             << QByteArray(":1") << QByteArray("-");
        QTest::newRow("Wayland with X11") << QByteArray(":1") << QByteArray("wayland-0")
                                          << QByteArray("-") << QByteArray(":1") << QByteArray("-");
        // DISPLAY goes from unset to set but empty, which the "-" marker keeps distinct from
        // unset.
        QTest::newRow("Wayland only") << QByteArray("-") << QByteArray("wayland-0")
                                      << QByteArray("-") << QByteArray("") << QByteArray("-");
        QTest::newRow("no display at all") << QByteArray("-") << QByteArray("-") << QByteArray("-")
                                           << QByteArray("-") << QByteArray("-");
        QTest::newRow("user's askpass")
            << QByteArray(":1") << QByteArray("-") << QByteArray("/usr/bin/ssh-askpass")
            << QByteArray(":1") << QByteArray("/usr/bin/ssh-askpass");
    }
    void sudoEnvironment() {
        QFETCH(QByteArray, display);
        QFETCH(QByteArray, wayland);
        QFETCH(QByteArray, askpass);
        QFETCH(QByteArray, sudoDisplay);
        QFETCH(QByteArray, sudoAskpass);
        const auto set = [](const char* name, const QByteArray& value) {
            // An empty value still sets the variable; only "-" removes it.
            value == "-" ? qunsetenv(name) : qputenv(name, value);
        };
        const auto saved = QProcessEnvironment::systemEnvironment();
        set("DISPLAY", display);
        set("WAYLAND_DISPLAY", wayland);
        set("SUDO_ASKPASS", askpass);
        const QProcessEnvironment env = config::sudoEnvironment(u"raison"_s);
        // The variables are put back before the first comparison, since a failing QCOMPARE leaves
        // the function at once and would pass the changed values on to later tests.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SUDO_ASKPASS"}) {
            const QString key = QString::fromLatin1(name);
            saved.contains(key) ? qputenv(name, saved.value(key).toLocal8Bit()) : qunsetenv(name);
        }
        // Uses the same marker as the table: an absent variable reads as "-", an empty one as an
        // empty array.
        const auto valueOf = [&env](const QString& name) {
            return env.contains(name) ? env.value(name).toLocal8Bit() : QByteArray("-");
        };
        QCOMPARE(valueOf(u"DISPLAY"_s), sudoDisplay);
        // No prompt lies beside the test program, so none is offered unless the user named one.
        QCOMPARE(valueOf(u"SUDO_ASKPASS"_s), sudoAskpass);
        QCOMPARE(valueOf(u"VELMORAND_ASKPASS_REASON"_s), QByteArray("raison"));
    }

    // The text uses the largest unit that divides the value exactly: 120000 ms is 2 min, 90000 ms
    // is no whole number of minutes and stays 90 s, and 1500 ms is no whole number of seconds.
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
        // exec replaces the shell with sleep under the same process id, so stopping the command
        // leaves no sleep behind.
        QTest::newRow("past the bound")
            << QByteArray("exec /bin/sleep 30") << u"délai dépassé (300 ms), commande arrêtée"_s;
    }
    void boundedUninstall() {
        QFETCH(QByteArray, tail);
        QFETCH(QString, expected);
        testsupport::StandInPath bin(false);
        bin.script(u"sudo"_s, recordingScript(bin, tail));
        // The rows meant to succeed or fail by themselves also run under this bound, so their
        // tails have to stay quick.
        const auto result = config::UninstallClient(
            {std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
        if (expected.isEmpty()) {
            QVERIFY2(result, testsupport::failureText(result));
        } else {
            QVERIFY(!result);
            QCOMPARE(result.error().message(), expected);
        }
        // Holds for the stopped command too, because the arguments are recorded before the tail
        // begins to sleep.
        QCOMPARE(readOrMissing(bin.path(u"args"_s)),
                 QByteArray("pacman\n-R\n--noconfirm\nvelmorand-client\n"));
        QCOMPARE(readOrMissing(bin.path(u"stdin"_s)), QByteArray());
    }

    // The install has its own bound: a pacman that never ends is stopped and named.
    void boundedInstall_data() {
        QTest::addColumn<bool>("held");
        QTest::newRow("no holder") << false;
        QTest::newRow("holder") << true;
    }
    void boundedInstall() {
        testsupport::StandInPath bin(false);
        bin.script(u"sudo"_s, recordingScript(bin, "exec /bin/sleep 30"));
        QElapsedTimer clock;
        clock.start();
        config::CommandBound bound{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
        QFETCH(bool, held);
        QTemporaryDir dir;
        // O_CLOEXEC keeps the descriptor from reaching sudo through a plain exec; -1 stands for no
        // descriptor to hold.
        const int fd =
            held ? ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_CLOEXEC) : -1;
        bound.holdFd = fd;
        const auto result = config::InstallPackage(u"/var/tmp/pkg"_s, u"1.4.0"_s, bound);
        // The test opened the descriptor and closes it itself, before the checks below, which may
        // return early.
        if (fd >= 0)
            ::close(fd);
        QVERIFY(!result);
        QCOMPARE(result.error().message(), u"délai dépassé (300 ms), commande arrêtée"_s);
        // The kind is checked besides the text, so callers can recognise a timeout without parsing
        // the message.
        QVERIFY(result.error().is(core::ErrorKind::TimedOut));
        // Well above the 300 ms bounds and well below the 30 s sleep: passing shows that the
        // command was stopped, not waited for.
        QVERIFY(clock.elapsed() < 10'000);
        QCOMPARE(readOrMissing(bin.path(u"args"_s)),
                 QByteArray("pacman\n-U\n--noconfirm\n/var/tmp/pkg\n"));
    }

    void signalNames_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("name");
        QTest::newRow("HUP") << int(SIGHUP) << u"hangup"_s;
        QTest::newRow("INT") << int(SIGINT) << u"interrupt"_s;
        QTest::newRow("ABRT") << int(SIGABRT) << u"aborted"_s;
        QTest::newRow("SEGV") << int(SIGSEGV) << u"segmentation fault"_s;
        // Signal 40 lies in Linux's real-time range, which has no fixed names, so the text carries
        // the number.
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
        // The space in the name checks that the restart treats the path as one piece.
        const QString client = dir.filePath(u"velmorand client"_s);
        QVERIFY(QFile::copy(QStringLiteral(PROBE_OLD), client));

        QProcess old;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The restarted probe needs this variable as well to know where to write, so the restart
        // has to hand the environment on.
        env.insert(u"VELMORAND_PROBE_DIR"_s, dir.path());
        old.setProcessEnvironment(env);
        old.start(client, {u"restart"_s});
        // "ready" proves that the old program is running from the original file; replacing the
        // file earlier could start the new one straight away.
        QVERIFY(old.waitForReadyRead(10000));
        QCOMPARE(old.readLine(), QByteArray("ready\n"));

        // Removing first gives the path a new file while the running process keeps the old one;
        // QFile::copy also refuses to overwrite an existing target.
        QVERIFY(QFile::remove(client));
        QVERIFY(QFile::copy(QStringLiteral(PROBE_NEW), client));
        // Releases the probe from its wait for a line, so the restart happens only after the file
        // has been replaced.
        old.write("go\n");
        QVERIFY(old.waitForFinished(10000));
        QCOMPARE(old.exitCode(), 0);

        // Linux adds " (deleted)" to the link once the running file is unlinked, so the link's
        // text as it stands is no path to restart from.
        QCOMPARE(readOrMissing(dir.filePath(u"old.exe"_s)),
                 QFile::encodeName(client) + " (deleted)");
        // The new process is not a child of this test and may outlive the old one, so its file is
        // polled for instead of waiting on a process.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath(u"new.ran"_s)), 10000);
        // Written in one go by the new process; its name alone, streams on the null device.
        QTRY_COMPARE(readOrMissing(dir.filePath(u"new.ran"_s)),
                     QByteArray("1 /dev/null /dev/null /dev/null"));
        // old.ran would mean that the old program had been started again without arguments.
        QVERIFY(!QFile::exists(dir.filePath(u"old.ran"_s)));
    }
};

// Creates a QCoreApplication only, so the tests need no display, whatever DISPLAY holds.
QTEST_GUILESS_MAIN(TestPkgCommands)
#include "tst_pkgcommands.moc"
