#include "debug/log.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

// Runs the probe in a fresh process with VELMORAND_DEBUG set to `value` (unset when null).
QByteArray runProbe(const QByteArray* value, const QStringList& args) {
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Removed first so that a value set in the shell running the tests cannot leak into the unset
    // case.
    env.remove(u"VELMORAND_DEBUG"_s);
    // A null pointer leaves the variable unset, while a pointer to an empty array sets it to an
    // empty string; switchTable checks both.
    if (value) {
        env.insert(u"VELMORAND_DEBUG"_s, QString::fromUtf8(*value));
    }
    probe.setProcessEnvironment(env);
    probe.start(QString::fromUtf8(DEBUG_PROBE), args);
    if (!probe.waitForFinished(10000)) {
        return "probe did not finish";
    }
    return probe.readAllStandardError();
}

// Everything the pipe holds now (its read end is non-blocking).
QByteArray drain(int readEnd) {
    QByteArray bytes;
    char chunk[65536];
    // read returns 0 once every writer has closed and -1 when the pipe is empty for now. Both end
    // the loop, so a call in mid-run gives what has arrived so far.
    for (ssize_t n; (n = ::read(readEnd, chunk, sizeof chunk)) > 0;) {
        bytes.append(chunk, n);
    }
    return bytes;
}

// The stamp, with its closing space, is 20 characters long (10 for the date, 8 for the time, 2
// spaces), hence the mid(20) calls below.
const QRegularExpression stamp(uR"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"_s);

}  // namespace

class TestDebugLog final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void switchTable_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("isSet");
        QTest::addColumn<bool>("on");
        QTest::newRow("1") << QByteArray("1") << true << true;
        QTest::newRow("true") << QByteArray("true") << true << true;
        // The switch compares exactly: other capitals, surrounding spaces and an empty value all
        // leave the log off.
        for (const char* off : {"True", "TRUE", "yes", "on", " 1", "1 ", "0", ""}) {
            QTest::newRow(off) << QByteArray(off) << true << false;
        }
        QTest::newRow("unset") << QByteArray() << false << false;
    }
    void switchTable() {
        QFETCH(QByteArray, value);
        QFETCH(bool, isSet);
        QFETCH(bool, on);
        // The connected command writes one debug line and nothing else, so an empty standard error
        // means the switch is off.
        const QByteArray err = runProbe(isSet ? &value : nullptr, {u"connected"_s});
        QCOMPARE(!err.isEmpty(), on);
    }

    void lineForm() {
        const QByteArray one = "1";
        const QString err = QString::fromUtf8(runProbe(&one, {u"connected"_s, u"status"_s}));
        const QStringList lines = err.split(u'\n');
        QCOMPARE(lines.size(), 3);  // two lines and the final line feed
        QVERIFY2(stamp.match(lines[0]).hasMatch(), qPrintable(lines[0]));
        QCOMPARE(lines[0].mid(20), u"[DEBUG] WS Connected"_s);
        QCOMPARE(lines[1].mid(20), u"[DEBUG] HTTP POST http://h/api/login -> status=401"_s);
        QVERIFY(lines[2].isEmpty());
    }

    void noSecondLineFeed() {
        const QByteArray one = "1";
        // The probe's text already ends with a line feed, and the logger must not add another.
        const QByteArray err = runProbe(&one, {u"newline"_s});
        QVERIFY(err.endsWith("[DEBUG] ends with a line feed\n"));
        QVERIFY(!err.endsWith("\n\n"));
    }

    void loginBodyIsMasked() {
        const QByteArray one = "1";
        const QByteArray err =
            runProbe(&one, {u"body"_s, uR"({"login":"alice","password":"hunter2"})"_s});
        QVERIFY2(err.contains(R"(body={"login":"alice","password":"***"})"), err.constData());
        // Searches the whole output, so the password may not show up anywhere else either.
        QVERIFY(!err.contains("hunter2"));
    }

    void standardLogIgnoresSwitch() {
        // With the variable unset, the standard log still writes: it has the stamp but not the
        // [DEBUG] mark.
        const QByteArray err = runProbe(nullptr, {u"standard"_s, u"ws write: broken pipe"_s});
        QVERIFY2(stamp.match(QString::fromUtf8(err)).hasMatch(), err.constData());
        QVERIFY(err.endsWith(" ws write: broken pipe\n"));
        QVERIFY(!err.contains("[DEBUG]"));
    }

    void masking_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("top level")
            << uR"({"login":"a","password":"p"})"_s << uR"({"login":"a","password":"***"})"_s;
        QTest::newRow("nested tokens")
            << uR"({"type":"x","data":{"token":"t","refresh_token":"r","keep":"k"}})"_s
            << uR"({"type":"x","data":{"token":"***","refresh_token":"***","keep":"k"}})"_s;
        QTest::newRow("inside array")
            << uR"([{"access_token":"a"},{"n":1}])"_s << uR"([{"access_token":"***"},{"n":1}])"_s;
        QTest::newRow("non-text secret")
            << uR"({"token":{"x":[1,2]},"a":2.50})"_s << uR"({"token":"***","a":2.50})"_s;
        QTest::newRow("case of the name")
            << uR"({"Refresh_Token":"r"})"_s << uR"({"Refresh_Token":"***"})"_s;
        QTest::newRow("escaped name")
            << uR"({"pass\u0077ord":"p"})"_s << uR"({"pass\u0077ord":"***"})"_s;
        QTest::newRow("spacing kept")
            << u"{ \"token\" : \"t\" ,\"z\": [ ] }"_s << u"{ \"token\" : \"***\" ,\"z\": [ ] }"_s;
        QTest::newRow("escape in the name")
            << uR"({"\u0074oken":"t","\q":1})"_s << uR"({"\u0074oken":"***","\q":1})"_s;
        QTest::newRow("escaped letter is not the name")
            << uR"({"\token":"t"})"_s << uR"({"\token":"t"})"_s;
        // Deeper than any reader goes: the scanner only counts levels.
        QTest::newRow("5000 levels deep")
            << QString(5000, u'[') + uR"({"password":"p"})"_s + QString(5000, u']')
            << QString(5000, u'[') + uR"({"password":"***"})"_s + QString(5000, u']');
        QTest::newRow("secret holding 5000 levels")
            << uR"({"token":)"_s + QString(5000, u'[') + QString(5000, u']') + uR"(,"n":1})"_s
            << uR"({"token":"***","n":1})"_s;
        // Qt's reader drops one byte order mark at the start of a name without escapes: it
        // reads "password". A name with an escape keeps it, as does a second mark or an escaped
        // one: those are other names.
        QTest::newRow("name behind a byte order mark")
            << u"{\"\uFEFFpassword\":\"p\"}"_s << u"{\"\uFEFFpassword\":\"***\"}"_s;
        QTest::newRow("mark before a name with an escape")
            << u"{\"\uFEFFpass\\u0077ord\":\"p\"}"_s << u"{\"\uFEFFpass\\u0077ord\":\"p\"}"_s;
        QTest::newRow("two marks before the name")
            << u"{\"\uFEFF\uFEFFpassword\":\"p\"}"_s << u"{\"\uFEFF\uFEFFpassword\":\"p\"}"_s;
        QTest::newRow("escaped mark before the name")
            << u"{\"\\ufeffpassword\":\"p\"}"_s << u"{\"\\ufeffpassword\":\"p\"}"_s;
        // Not one JSON value: still masked, everything else kept byte for byte.
        QTest::newRow("cut short after the value") << u"{\"type\":\"weird\",\"token\":\"t\""_s
                                                   << u"{\"type\":\"weird\",\"token\":\"***\""_s;
        QTest::newRow("cut inside the value") << u"{\"token\":\"abc"_s << u"{\"token\":\"***\""_s;
        QTest::newRow("cut inside a nested value")
            << u"{\"token\":{\"a\":[1,\"x"_s << u"{\"token\":\"***\""_s;
        QTest::newRow("cut before the value") << u"{\"token\": "_s << u"{\"token\": "_s;
        QTest::newRow("text around")
            << u"recv {\"Token\":\"t\"} \f trailing"_s << u"recv {\"Token\":\"***\"} \f trailing"_s;
        QTest::newRow("several values")
            << u"{\"token\":\"a\"}[{\"password\":\"b\"}] {\"n\":1}"_s
            << u"{\"token\":\"***\"}[{\"password\":\"***\"}] {\"n\":1}"_s;
        QTest::newRow("bare word value")
            << u"{\"token\":abc-def_1 ,\"n\":1}"_s << u"{\"token\":\"***\" ,\"n\":1}"_s;
        QTest::newRow("unbalanced closers") << u"{\"a\":[}],\"refresh_token\":\"r\"}"_s
                                            << u"{\"a\":[}],\"refresh_token\":\"***\"}"_s;
        QTest::newRow("url unchanged") << u"http://127.0.0.1:8877/api/login?token=x"_s
                                       << u"http://127.0.0.1:8877/api/login?token=x"_s;
        QTest::newRow("name without colon unchanged")
            << u"[\"token\",\"password\"]"_s << u"[\"token\",\"password\"]"_s;
        QTest::newRow("inside a string unchanged")
            << u"{\"note\":\"\\\"token\\\":1\"}"_s << u"{\"note\":\"\\\"token\\\":1\"}"_s;
        QTest::newRow("control characters kept")
            << u"{\"a\":\"\x1b[31m\n\"}"_s << u"{\"a\":\"\x1b[31m\n\"}"_s;
    }
    void masking() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(debug::maskSecrets(text), expected);
    }

    // What a debug line shows of an argument: masked, then control characters escaped.
    void safeText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("escape sequence")
            << u"\x1b[2J\x1b]0;x\x07"_s << uR"(\u001b[2J\u001b]0;x\u0007)"_s;
        QTest::newRow("line feed and return") << u"a\nb\rc"_s << uR"(a\u000ab\u000dc)"_s;
        // QString carries its length, so the NUL in the middle must not cut the text: the DEL
        // after it still has to come out.
        QTest::newRow("tab, NUL and DEL")
            << u"\t"_s + QChar(0) + u"\x7f"_s << uR"(\u0009\u0000\u007f)"_s;
        // A backslash already in the text is not doubled, and characters beyond ASCII, the
        // no-break space included, stay readable.
        QTest::newRow("printable kept") << u"é € \\u001b ~ \u00a0"_s << u"é € \\u001b ~ \u00a0"_s;
        QTest::newRow("masked first")
            << u"{\"token\":\"a\nb\"}\n"_s << uR"({"token":"***"}\u000a)"_s;
    }
    void safeText() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(debug::safeText(text), expected);
    }

    // A frame cut short holding a token, terminal escapes and a line feed followed by a forged
    // line: one line comes out, with the token masked and nothing raw.
    void hostileArgumentStaysOneLine() {
        const QByteArray one = "1";
        // The string in x is never closed, so the forged line lies inside a broken value. It has
        // to be escaped even though the frame is not valid JSON.
        const QString frame =
            u"{\"type\":\"weird\",\"token\":\"s3cr3t\",\"x\":\"\x1b[31m\n"
            u"2026/01/01 00:00:00 [DEBUG] forged"_s;
        const QByteArray err = runProbe(&one, {u"body"_s, frame, u"standard"_s, u"a\x1b\nb"_s});
        const QList<QByteArray> lines = err.split('\n');
        // Two log lines plus the empty piece after the last line feed; a raw line feed from either
        // argument would add a piece.
        QCOMPARE(lines.size(), 3);
        const QByteArray shown =
            "\"token\":\"***\",\"x\":\"\\u001b[31m\\u000a2026/01/01 00:00:00 [DEBUG] forged";
        QVERIFY2(lines[0].endsWith(shown), lines[0].constData());
        QVERIFY2(lines[1].endsWith(" a\\u001b\\u000ab"), lines[1].constData());
        QVERIFY(!err.contains("s3cr3t"));
        QVERIFY(!err.contains('\x1b'));
    }

    // A closed standard error (`client 2>&1 | head -1`) neither stops nor kills the process.
    void closedStandardError() {
        int ends[2];
        QCOMPARE(::pipe(ends), 0);
        ::close(ends[0]);  // the reader is gone before the first line
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"VELMORAND_DEBUG"_s, u"1"_s);
        probe.setProcessEnvironment(env);
        const int writeEnd = ends[1];
        // Runs in the child just before the probe is executed and puts the pipe in place of its
        // standard error. Only calls that are allowed between fork and exec, such as dup2, belong
        // here.
        probe.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDERR_FILENO); });
        probe.start(QString::fromUtf8(DEBUG_PROBE),
                    {u"connected"_s, u"status"_s, u"standard"_s, u"x"_s, u"alive"_s});
        ::close(writeEnd);
        QVERIFY(probe.waitForFinished(10000));
        // A write to a pipe without a reader raises SIGPIPE, which kills a process by default and
        // would show as a crash exit.
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 0);
        // alive is the last command, so seeing it proves that the probe got past all the failed
        // writes.
        QCOMPARE(probe.readAllStandardOutput(), QByteArray("alive\n"));
    }

    void stuckReaderHoldsNoWriter_data() {
        QTest::addColumn<int>("stuck");
        QTest::newRow("standard error") << int(STDERR_FILENO);
        QTest::newRow("standard output") << int(STDOUT_FILENO);
    }

    // A reader that stops reading (`velmorand-client 2>&1 | less`) holds no writer: what does not
    // fit is lost and the program goes on. Once the reader is back lines come again, and a line
    // that went out in part is ended first. Lines of 5000 bytes (more than a pipe writes at once)
    // so that one is cut when the pipe fills.
    void stuckReaderHoldsNoWriter() {
        QFETCH(int, stuck);
        int ends[2];
        // Close-on-exec keeps the probe from inheriting both original descriptors. The copy made
        // by dup2 does not carry the flag and stays open.
        QCOMPARE(::pipe2(ends, O_CLOEXEC), 0);
        // Each end of a pipe has its own status flags, so the probe's writing end stays blocking,
        // as an ordinary pipe from a shell would be.
        QCOMPARE(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);  // the test's end only
        const int writeEnd = ends[1];
        const QString stuckFd = QString::number(stuck);
        // The stream that is not stuck carries the probe's progress messages back to the test.
        const QString otherFd = QString::number(stuck == STDERR_FILENO ? 1 : 2);
        QProcess probe;
        // Merged channels let readAll see those messages whichever of the two streams they use.
        probe.setProcessChannelMode(QProcess::MergedChannels);
        probe.setChildProcessModifier([writeEnd, stuck] { ::dup2(writeEnd, stuck); });
        // The flood is 40 lines of 5000 bytes, 200000 in all, against the 65536 a Linux pipe holds
        // by default. The probe then says "flooded", waits for input, writes "back" to the stuck
        // stream and "done" to the other.
        probe.start(QString::fromUtf8(DEBUG_PROBE),
                    {u"flood"_s, stuckFd, u"40"_s, u"5000"_s, u"line"_s, otherFd, u"flooded"_s,
                     u"wait"_s, u"line"_s, stuckFd, u"back"_s, u"line"_s, otherFd, u"done"_s});
        ::close(writeEnd);
        QByteArray said;
        // Each readAll empties the buffer, so the pieces are gathered in said. Once "flooded" is
        // seen the flood is over and the probe is on its way to the wait, so nothing writes to the
        // pipe while it is drained.
        QTRY_VERIFY_WITH_TIMEOUT((said += probe.readAll()).contains("flooded\n"), 10000);

        const QByteArray held = drain(ends[0]);
        QVERIFY2(held.size() < 40 * 5000, "the pipe cannot hold every line");
        const QList<QByteArray> lines = held.split('\n');
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
            // 4999 characters and the line feed make 5000, so every line but the last must have
            // come through whole.
            QCOMPARE(lines[i].size(), 4999);
        }
        // An empty last piece would mean that the pipe filled exactly at a line end, and the check
        // on a cut line further down would prove nothing.
        QVERIFY2(!lines.last().isEmpty(), "no line was cut when the pipe filled");

        // Releases the probe from its wait. This must come after the drain, since "back" needs
        // room in the pipe.
        probe.write("go\n");
        QVERIFY(probe.waitForFinished(10000));
        QCOMPARE(probe.exitCode(), 0);
        QVERIFY(QByteArray(said + probe.readAll()).endsWith("done\n"));
        const QByteArray rest = drain(ends[0]);
        ::close(ends[0]);
        // The first line feed ends the line that was cut. The rest of that line and the lines
        // dropped after it are not sent later.
        QCOMPARE(rest, QByteArray("\nback\n"));
    }

    // Qt's own warnings keep Qt's form while standard error takes them, and are dropped rather
    // than waited on once it is full and unread.
    void qtMessagesWaitOnNoReader() {
        int ends[2];
        QCOMPARE(::pipe2(ends, O_CLOEXEC), 0);
        QCOMPARE(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
        const int writeEnd = ends[1];
        QProcess probe;
        // Standard output keeps its usual channel, so "alive" can still arrive while standard
        // error is full.
        probe.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDERR_FILENO); });
        // Lines of a page each leave no room at all in the full pipe, not even for a short line.
        probe.start(QString::fromUtf8(DEBUG_PROBE), {u"qtwarning"_s, u"flood"_s, u"2"_s, u"40"_s,
                                                     u"4096"_s, u"qtwarning"_s, u"alive"_s});
        ::close(writeEnd);
        QVERIFY(probe.waitForFinished(10000));
        QCOMPARE(probe.readAllStandardOutput(), QByteArray("alive\n"));
        const QByteArray held = drain(ends[0]);
        ::close(ends[0]);
        // The first warning is written while the pipe is still empty and carries no stamp, unlike
        // a log line.
        QVERIFY(held.startsWith("probe warning\n"));
        // The second warning comes after the flood, when there is no room; one that waited for
        // room would have kept the probe from finishing.
        QCOMPARE(held.count("probe warning"), 1);
    }

    void formatPlaceholders() {
        // %v takes an Error and prints its message, and %% gives a single percent sign without
        // using up an argument.
        QCOMPARE(debug::format("a %s b %d c %v 100%%", {u"x"_s, 42, core::Error(u"boom"_s)}),
                 u"a x b 42 c boom 100%"_s);
        QCOMPARE(debug::format("WS Connected", {}), u"WS Connected"_s);
    }
};

QTEST_GUILESS_MAIN(TestDebugLog)
#include "tst_debuglog.moc"
