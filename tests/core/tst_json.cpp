/*
 * Checks the JSON helpers: two readers that differ in what may follow the first value, lookup of a
 * member by name, a writer that keeps insertion order, and a scanner that reports members together
 * with where their values lie. Qt Test runs the table-driven slots once for each row built by the
 * slot of the same name ending in _data. The other slots carry their own input. Nothing is shared
 * between slots, so each can run alone.
 */
#include "core/json.h"

#include <QJsonArray>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace velmorand::core;

class TestJson final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parse_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("firstOk");
        QTest::addColumn<bool>("onlyOk");
        QTest::newRow("object") << QByteArray(R"({"a":1})") << true << true;
        QTest::newRow("null") << QByteArray("null") << true << true;
        QTest::newRow("string") << QByteArray(R"("x")") << true << true;
        QTest::newRow("trailing space") << QByteArray("{} \n") << true << true;
        // parseFirst stops at the end of the leading value, here after {}, and ignores the x.
        // parseOnly accepts nothing but white space after it.
        QTest::newRow("trailing data") << QByteArray("{}x") << true << false;
        QTest::newRow("two values") << QByteArray("{} {}") << true << false;
        QTest::newRow("empty") << QByteArray() << false << false;
        QTest::newRow("html") << QByteArray("<html></html>") << false << false;
        QTest::newRow("cut") << QByteArray(R"({"a":)") << false << false;
        QTest::newRow("bad escape") << QByteArray(R"("\q")") << false << false;
        // A JSON number cannot go on after a leading 0, so the first value is 0 and the 1 is left
        // over, which parseOnly refuses.
        QTest::newRow("leading zero") << QByteArray("01") << true << false;
        // 300 levels are well within the depth limit tested below; this fails because no bracket
        // is ever closed.
        QTest::newRow("deep") << QByteArray(300, '[') << false << false;
        // Qt's reader alone takes each of these; the scanner keeps the grammar strict.
        QTest::newRow("fraction without digits") << QByteArray("[1.]") << false << false;
        QTest::newRow("fraction without integer") << QByteArray("[.5]") << false << false;
        QTest::newRow("unknown escape in array") << QByteArray(R"(["a\x"])") << false << false;
        QTest::newRow("raw control character") << QByteArray("{\"a\":\"\x01\"}") << false << false;
        // Qt's reader goes 1024 levels deep; the scanner must take as much (debug masking).
        QTest::newRow("1024 levels") << QByteArray(1024, '[') + QByteArray(1024, ']') << true
                                     << true;
        QTest::newRow("1025 levels") << QByteArray(1025, '[') + QByteArray(1025, ']') << false
                                     << false;
    }
    void parse() {
        QFETCH(QByteArray, text);
        QFETCH(bool, firstOk);
        QFETCH(bool, onlyOk);
        QCOMPARE(json::parseFirst(text).has_value(), firstOk);
        QCOMPARE(json::parseOnly(text).has_value(), onlyOk);
    }

    void emptyInputSaysEndOfData() {
        const auto result = json::parseFirst("");
        QVERIFY(!result);
        QCOMPARE(result.error().message(), u"JSON : fin inattendue des données"_s);
    }

    void memberPrefersExactName() {
        // QJsonObject sorts its keys, so LOGIN comes before login: a lookup that took the first
        // match regardless of case would return "upper".
        const QJsonObject object{{u"LOGIN"_s, u"upper"_s}, {u"login"_s, u"exact"_s}};
        QCOMPARE(json::member(object, u"login")->toString(), u"exact"_s);
        QCOMPARE(json::member(QJsonObject{{u"Login"_s, u"x"_s}}, u"login")->toString(), u"x"_s);
        QVERIFY(!json::member(object, u"role"));
    }

    void readTextRejectsWrongType() {
        QString out = u"kept"_s;
        // A null member counts as success and leaves out untouched, so a default set by the caller
        // survives. A number is an error.
        QVERIFY(json::readText(QJsonObject{{u"a"_s, QJsonValue()}}, u"a", out));
        QCOMPARE(out, u"kept"_s);
        QVERIFY(!json::readText(QJsonObject{{u"a"_s, 3}}, u"a", out));
    }

    void writerKeepsOrderAndEscapes() {
        json::ObjectWriter writer;
        // z is added before a on purpose: a QJsonObject would sort them, while the writer must
        // give them back in the order of the calls.
        writer.add(u"z", u"a\"b\\c\n\u00e9"_s).add(u"a", true).add(u"list", QJsonArray{1, u"x"_s});
        QCOMPARE(writer.finish(), QByteArray("{\"z\":\"a\\\"b\\\\c\\n\xc3\xa9\",\"a\":true,\"list\":[1,\"x\"]}"));
        QCOMPARE(json::ObjectWriter().finish(), QByteArray("{}"));
    }

    // Text the writer cannot put as raw UTF-8 must still read back as itself.
    void writerRoundTrip_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("lone high surrogate")
            << u"a"_s + QChar(0xd83d) + u"x"_s << QByteArray(R"("a\ud83dx")");
        QTest::newRow("lone low surrogate") << QString(QChar(0xde00)) << QByteArray(R"("\ude00")");
        QTest::newRow("high surrogate at the end")
            << u"x"_s + QChar(0xd83d) << QByteArray(R"("x\ud83d")");
        QTest::newRow("pair kept as UTF-8") << u"\U0001F600"_s << QByteArray("\"\xf0\x9f\x98\x80\"");
        // Qt's reader drops a raw byte order mark at the start of a string, so the text would come
        // back one character short unless the mark is escaped.
        QTest::newRow("byte order mark at the start")
            << u"\uFEFFpassword"_s << QByteArray(R"("\ufeffpassword")");
        QTest::newRow("control character") << u"\u0001"_s << QByteArray(R"("\u0001")");
    }
    void writerRoundTrip() {
        QFETCH(QString, text);
        QFETCH(QByteArray, written);
        QCOMPARE(json::quote(text), written);
        // The text is used both as a value and as a member name, since the two must be written and
        // read back alike.
        const QJsonValue value(QJsonArray{text, QJsonObject{{text, 1}}});
        const auto again = json::parseOnly(json::write(value));
        QVERIFY(again);
        QCOMPARE(*again, value);
    }

    void deepContainerReadsWhole() {
        const QByteArray text = QByteArray(1024, '[') + QByteArray(1024, ']');
        const auto value = json::parseFirst(text);
        QVERIFY(value);
        QVERIFY(value->isArray());
    }

    void visitorSeesMembersAtDepth() {
        const QByteArray text = R"({"a":{"token":"s"},"b":[{"token":1}]})";
        QStringList values;
        // b and e are offsets into the UTF-8 bytes, with e just past the value: "s" is reported as
        // 14 to 17, quotes included, and 1 as 33 to 34.
        const auto end = json::valueEnd(text, 0, [&](const QString& name, qsizetype b, qsizetype e) {
            if (name == u"token"_s) values << QString::fromUtf8(text.sliced(b, e - b));
        });
        QVERIFY(end);
        QCOMPARE(*end, text.size());
        QCOMPARE(values, (QStringList{u"\"s\""_s, u"1"_s}));
    }
};

QTEST_GUILESS_MAIN(TestJson)
#include "tst_json.moc"
