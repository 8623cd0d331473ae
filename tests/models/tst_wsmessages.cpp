/*
 * Checks the two directions of the WebSocket message codec separately, with no socket involved.
 * Received bytes go through decodeWSIn and must give either the expected record or an error with a
 * text; outgoing records go through encodeWSOut and must give the expected bytes exactly. The
 * helpers build the expected incoming records, starting from a default WSIn, so a row names only
 * what differs from an empty message.
 */
#include "models/wsmessages.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace velmorand;
using models::WSIn;
using models::WSOut;

// The data columns store these types as Qt metatypes. The macro specialises a template of the
// global namespace, so it has to stay outside the namespace below.
Q_DECLARE_METATYPE(velmorand::models::WSIn)
Q_DECLARE_METATYPE(velmorand::models::WSOut)

namespace {

WSIn record(QString type, QString reason = {}) {
    WSIn in;
    in.Type = std::move(type);
    in.Reason = std::move(reason);
    return in;
}

// Takes and returns a whole record, so that a row can wrap it around record() in one expression.
WSIn withProfile(WSIn in, models::Profile profile) {
    in.Profile = std::move(profile);
    return in;
}

// Fills the text fields, each with a different value, so that two swapped fields cannot pass
// unnoticed. The profile is left to the row that carries one.
WSIn everyField() {
    WSIn in = record(u"notice"_s, u"r"_s);
    in.Status = u"s"_s;
    in.Title = u"ti"_s;
    in.Message = u"m"_s;
    in.ClientVer = u"1.2.3"_s;
    in.Token = u"tok"_s;
    in.RefreshTok = u"ref"_s;
    return in;
}

}  // namespace

class TestWSMessages final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void decode_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<WSIn>("expected");

        const models::Profile profile{u"alice"_s, u"prof"_s, u"Lycée Nord"_s, QStringList{u"m1"_s}};
        // Also holds an unknown member, "extra", which must be skipped without an error.
        QTest::newRow("profile message")
            << QByteArray(R"({"type":"profile","profile":{"login":"alice","role":"prof",)"
                          R"("etablissement":"Lycée Nord","modules":["m1"]},"extra":[1,{}]})")
            << true << withProfile(record(u"profile"_s), profile);
        QTest::newRow("every field")
            << QByteArray(R"({"type":"notice","status":"s","title":"ti","message":"m",)"
                          R"("client_version":"1.2.3","token":"tok","refresh_token":"ref",)"
                          R"("reason":"r"})")
            << true << everyField();
        QTest::newRow("names in another case")
            << QByteArray(R"({"TYPE":"auth_error","Reason":"expirée","Profile":null})") << true
            << record(u"auth_error"_s, u"expirée"_s);
        // The exact name comes second here, so a decoder that kept the first match in any letter
        // case would give "b" instead of "a".
        QTest::newRow("exact name wins")
            << QByteArray(R"({"Type":"b","type":"a"})") << true << record(u"a"_s);
        QTest::newRow("null members")
            << QByteArray(R"({"type":null,"reason":null})") << true << WSIn{};
        // A bare null decodes to an empty record, while empty input, an array or a text further
        // down is an error.
        QTest::newRow("literal null") << QByteArray("null") << true << WSIn{};
        QTest::newRow("profile null")
            << QByteArray(R"({"type":"profile","profile":null})") << true << record(u"profile"_s);
        // A message of type "profile" is accepted without a profile, so whoever handles it must be
        // ready for none.
        QTest::newRow("profile missing")
            << QByteArray(R"({"type":"profile"})") << true << record(u"profile"_s);
        QTest::newRow("white space around")
            << QByteArray(" \n{\"type\":\"x\"}\r\n ") << true << record(u"x"_s);

        QTest::newRow("not JSON") << QByteArray("hello") << false << WSIn{};
        QTest::newRow("empty") << QByteArray() << false << WSIn{};
        // Values are not converted: 5 is an error and does not become the text "5".
        QTest::newRow("type as a number") << QByteArray(R"({"type":5})") << false << WSIn{};
        QTest::newRow("reason as an object")
            << QByteArray(R"({"type":"auth_error","reason":{}})") << false << WSIn{};
        QTest::newRow("profile as text")
            << QByteArray(R"({"type":"profile","profile":"x"})") << false << WSIn{};
        // One wrong member inside the profile fails the whole message; no partly filled record is
        // accepted.
        QTest::newRow("profile member of a wrong type")
            << QByteArray(R"({"type":"profile","profile":{"role":1}})") << false << WSIn{};
        // One text holds one message; a second object is an error and is not dropped in silence.
        QTest::newRow("trailing data")
            << QByteArray(R"({"type":"x"} {"type":"y"})") << false << WSIn{};
        QTest::newRow("trailing garbage") << QByteArray(R"({"type":"x"}x)") << false << WSIn{};
        QTest::newRow("array") << QByteArray(R"([{"type":"x"}])") << false << WSIn{};
        QTest::newRow("text") << QByteArray(R"("profile")") << false << WSIn{};
        QTest::newRow("cut short") << QByteArray(R"({"type":"x")") << false << WSIn{};
    }
    void decode() {
        QFETCH(QByteArray, text);
        QFETCH(bool, ok);
        QFETCH(WSIn, expected);
        const auto decoded = models::decodeWSIn(text);
        QCOMPARE(decoded.has_value(), ok);
        // In the failing rows `expected` is only a filler and is not compared.
        if (ok) {
            QVERIFY(*decoded == expected);
        } else {
            // Any wording will do, as long as the error gives a reason.
            QVERIFY(!decoded.error().message().isEmpty());
        }
    }

    void encode_data() {
        QTest::addColumn<WSOut>("message");
        QTest::addColumn<QByteArray>("expected");
        WSOut hello;
        hello.Type = u"hello"_s;
        QTest::newRow("greeting") << hello << QByteArray(R"({"type":"hello"})");
        // The type is written even when empty, unlike the other texts, which are then left out.
        QTest::newRow("empty type") << WSOut{} << QByteArray(R"({"type":""})");

        WSOut full;
        // The fields are set in the reverse of the expected order, from t back to type, so the
        // order must come from the encoder.
        full.T = QJsonObject{{u"n"_s, 1}};
        full.RefreshToken = u"r"_s;
        full.Token = u"t"_s;
        // The quote must come out escaped, while the accented letter stays as plain UTF-8.
        full.Password = u"p\"é"_s;
        full.Login = u"l"_s;
        full.Type = u"login"_s;
        QTest::newRow("table order")
            << full
            << QByteArray(
                   "{\"type\":\"login\",\"login\":\"l\",\"password\":\"p\\\"é\","
                   "\"token\":\"t\",\"refresh_token\":\"r\",\"t\":{\"n\":1}}");

        WSOut some;
        some.Type = u"x"_s;
        some.Token = u"t"_s;
        some.T = QJsonValue(QJsonArray{1, u"a"_s});
        QTest::newRow("empty ones left out")
            << some << QByteArray(R"({"type":"x","token":"t","t":[1,"a"]})");

        // An unset t is left out, as in the greeting, but one set to null is written: the two are
        // different messages.
        WSOut nullT;
        nullT.Type = u"x"_s;
        nullT.T = QJsonValue(QJsonValue::Null);
        QTest::newRow("t set to null") << nullT << QByteArray(R"({"type":"x","t":null})");
        // False is a value like any other, so t must not be dropped for being false.
        WSOut falseT;
        falseT.Type = u"x"_s;
        falseT.T = QJsonValue(false);
        QTest::newRow("t set to false") << falseT << QByteArray(R"({"type":"x","t":false})");
    }
    void encode() {
        QFETCH(WSOut, message);
        QFETCH(QByteArray, expected);
        // Compares bytes and not parsed JSON, so member order and spacing count too.
        QCOMPARE(models::encodeWSOut(message), expected);
    }
};

QTEST_GUILESS_MAIN(TestWSMessages)
#include "tst_wsmessages.moc"
