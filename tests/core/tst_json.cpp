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
        QTest::newRow("trailing data") << QByteArray("{}x") << true << false;
        QTest::newRow("two values") << QByteArray("{} {}") << true << false;
        QTest::newRow("empty") << QByteArray() << false << false;
        QTest::newRow("html") << QByteArray("<html></html>") << false << false;
        QTest::newRow("cut") << QByteArray(R"({"a":)") << false << false;
        QTest::newRow("bad escape") << QByteArray(R"("\q")") << false << false;
        QTest::newRow("leading zero") << QByteArray("01") << true << false;
        QTest::newRow("deep") << QByteArray(300, '[') << false << false;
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
        const QJsonObject object{{u"LOGIN"_s, u"upper"_s}, {u"login"_s, u"exact"_s}};
        QCOMPARE(json::member(object, u"login")->toString(), u"exact"_s);
        QCOMPARE(json::member(QJsonObject{{u"Login"_s, u"x"_s}}, u"login")->toString(), u"x"_s);
        QVERIFY(!json::member(object, u"role"));
    }

    void readTextRejectsWrongType() {
        QString out = u"kept"_s;
        QVERIFY(json::readText(QJsonObject{{u"a"_s, QJsonValue()}}, u"a", out));
        QCOMPARE(out, u"kept"_s);
        QVERIFY(!json::readText(QJsonObject{{u"a"_s, 3}}, u"a", out));
    }

    void writerKeepsOrderAndEscapes() {
        json::ObjectWriter writer;
        writer.add(u"z", u"a\"b\\c\n\u00e9"_s).add(u"a", true).add(u"list", QJsonArray{1, u"x"_s});
        QCOMPARE(writer.finish(), QByteArray("{\"z\":\"a\\\"b\\\\c\\n\xc3\xa9\",\"a\":true,\"list\":[1,\"x\"]}"));
        QCOMPARE(json::ObjectWriter().finish(), QByteArray("{}"));
    }

    void visitorSeesMembersAtDepth() {
        const QByteArray text = R"({"a":{"token":"s"},"b":[{"token":1}]})";
        QStringList values;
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
