#include "debug/log.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

// Runs the probe in a fresh process with VELMORAND_DEBUG set to `value` (unset when null).
QByteArray runProbe(const QByteArray* value, const QStringList& args) {
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(u"VELMORAND_DEBUG"_s);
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
        for (const char* off : {"True", "TRUE", "yes", "on", " 1", "1 ", "0", ""}) {
            QTest::newRow(off) << QByteArray(off) << true << false;
        }
        QTest::newRow("unset") << QByteArray() << false << false;
    }
    void switchTable() {
        QFETCH(QByteArray, value);
        QFETCH(bool, isSet);
        QFETCH(bool, on);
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
        const QByteArray err = runProbe(&one, {u"newline"_s});
        QVERIFY(err.endsWith("[DEBUG] ends with a line feed\n"));
        QVERIFY(!err.endsWith("\n\n"));
    }

    void loginBodyIsMasked() {
        const QByteArray one = "1";
        const QByteArray err =
            runProbe(&one, {u"body"_s, uR"({"login":"alice","password":"hunter2"})"_s});
        QVERIFY2(err.contains(R"(body={"login":"alice","password":"***"})"), err.constData());
        QVERIFY(!err.contains("hunter2"));
    }

    void standardLogIgnoresSwitch() {
        const QByteArray err = runProbe(nullptr, {u"standard"_s});
        QVERIFY2(stamp.match(QString::fromUtf8(err)).hasMatch(), err.constData());
        QVERIFY(err.endsWith(" ws write: broken pipe\n"));
        QVERIFY(!err.contains("[DEBUG]"));
    }

    void masking_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("top level") << uR"({"login":"a","password":"p"})"_s
                                   << uR"({"login":"a","password":"***"})"_s;
        QTest::newRow("nested tokens")
            << uR"({"type":"x","data":{"token":"t","refresh_token":"r","keep":"k"}})"_s
            << uR"({"type":"x","data":{"token":"***","refresh_token":"***","keep":"k"}})"_s;
        QTest::newRow("inside array") << uR"([{"access_token":"a"},{"n":1}])"_s
                                      << uR"([{"access_token":"***"},{"n":1}])"_s;
        QTest::newRow("non-text secret") << uR"({"token":{"x":[1,2]},"a":2.50})"_s
                                         << uR"({"token":"***","a":2.50})"_s;
        QTest::newRow("case of the name") << uR"({"Refresh_Token":"r"})"_s
                                          << uR"({"Refresh_Token":"***"})"_s;
        QTest::newRow("escaped name") << uR"({"pass\u0077ord":"p"})"_s
                                      << uR"({"pass\u0077ord":"***"})"_s;
        QTest::newRow("spacing kept") << u"{ \"token\" : \"t\" ,\"z\": [ ] }"_s
                                      << u"{ \"token\" : \"***\" ,\"z\": [ ] }"_s;
        // Qt's reader takes 1024 levels: so must the masking, or the secret would pass.
        QTest::newRow("300 levels deep")
            << QString(300, u'[') + uR"({"password":"p"})"_s + QString(300, u']')
            << QString(300, u'[') + uR"({"password":"***"})"_s + QString(300, u']');
        // Qt's reader drops a byte order mark at the start of a name: it reads "password".
        QTest::newRow("name behind a byte order mark") << u"{\"\uFEFFpassword\":\"p\"}"_s
                                                       << u"{\"\uFEFFpassword\":\"***\"}"_s;
        // JSON's white space is space, tab, CR and LF: a form feed after the object is not JSON.
        QTest::newRow("form feed after") << u"{\"token\":\"t\"}\f"_s << u"{\"token\":\"t\"}\f"_s;
        QTest::newRow("url unchanged") << u"http://127.0.0.1:8877/api/login?token=x"_s
                                       << u"http://127.0.0.1:8877/api/login?token=x"_s;
        QTest::newRow("broken json unchanged") << uR"({"token":"t")"_s << uR"({"token":"t")"_s;
        QTest::newRow("scalar unchanged") << uR"("token")"_s << uR"("token")"_s;
    }
    void masking() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(debug::maskSecrets(text), expected);
    }

    void formatPlaceholders() {
        QCOMPARE(debug::format("a %s b %d c %v 100%%", {u"x"_s, 42, core::Error(u"boom"_s)}),
                 u"a x b 42 c boom 100%"_s);
        QCOMPARE(debug::format("WS Connected", {}), u"WS Connected"_s);
    }
};

QTEST_GUILESS_MAIN(TestDebugLog)
#include "tst_debuglog.moc"
