// The client's side of the opening handshake, on the reply's bytes alone: which replies open the
// channel, how every other one is named, and how long a Retry-After asks to wait.
#include "net/module/wsconnection.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace velmorand;

namespace {

// The key of RFC 6455's example, and its accept value.
const QByteArray key = "dGhlIHNhbXBsZSBub25jZQ==";
const QByteArray accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
// Passed to the functions as the current time, so that Retry-After dates give exact waits whenever
// the test runs.
const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);  // 2027-01-15 08:00:00

// Each field in `fields` must end with its own CRLF: the one added here is then the empty line
// that closes the head.
QByteArray switching(const QByteArray& fields) {
    return "HTTP/1.1 101 Switching Protocols\r\n" + fields + "\r\n";
}

}  // namespace

// Each test calls plain functions with bytes and a fixed time, so no socket or server takes part.
// The judged rows cover a whole reply head, and the retryAfter rows cover that field's value
// alone.
class TestWsHandshake final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void acceptValue() { QCOMPARE(net::expectedAccept(key), accept); }

    // Most 101 rows start from `good` and change one thing, so the expected text can be traced to
    // that change. Texts starting with `invalid` are for a readable 101 that breaks the upgrade
    // rules; "mal formée" is for a head that cannot be parsed.
    void judged_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QString>("refusal");  // empty: the channel opens
        QTest::addColumn<int>("retryAfter");   // -1: none
        const QByteArray good =
            "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n";
        const QString invalid = u"réponse d'ouverture du canal invalide : "_s;
        QTest::newRow("101, right accept") << switching(good) << QString() << -1;
        // Field names and the websocket token match in any case, and "upgrade" is looked for among
        // the items of the Connection list.
        QTest::newRow("101, names in any case, Connection a list")
            << switching(
                   "upgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\n"
                   "sec-websocket-accept: " +
                   accept + "\r\n")
            << QString() << -1;
        // The end of the head must be found at "\n\n" too, since judged checks endOfHead on this
        // row as well.
        QTest::newRow("101, bare line feeds")
            << QByteArray(switching(good)).replace("\r\n", "\n") << QString() << -1;
        QTest::newRow("wrong accept")
            << switching(
                   "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n")
            << invalid + u"Sec-WebSocket-Accept ne correspond pas à la clé"_s << -1;
        // Both copies are right, yet the repeated field is refused with the same text as a wrong
        // value.
        QTest::newRow("two accept values")
            << switching(good + "Sec-WebSocket-Accept: " + accept + "\r\n")
            << invalid + u"Sec-WebSocket-Accept ne correspond pas à la clé"_s << -1;
        QTest::newRow("no Upgrade")
            << switching("Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n")
            << invalid + u"« Upgrade: websocket » manque"_s << -1;
        // The Connection field is present but lacks the upgrade item, so its mere presence is not
        // enough.
        QTest::newRow("no Connection: Upgrade")
            << switching("Upgrade: websocket\r\nConnection: close\r\nSec-WebSocket-Accept: " +
                         accept + "\r\n")
            << invalid + u"« Connection: Upgrade » manque"_s << -1;
        // The right accept value does not help: a server may only select what the client offered.
        QTest::newRow("an extension not asked for")
            << switching(good + "Sec-WebSocket-Extensions: permessage-deflate\r\n")
            << invalid + u"le serveur impose un en-tête non demandé"_s << -1;
        QTest::newRow("a sub-protocol not asked for")
            << switching(good + "Sec-WebSocket-Protocol: chat\r\n")
            << invalid + u"le serveur impose un en-tête non demandé"_s << -1;
        // The valid fields that follow do not save the reply, because one folded line spoils the
        // whole head.
        QTest::newRow("folded field")
            << switching("X-Note: a\r\n b\r\n" + good)
            << u"réponse HTTP mal formée : ligne d'en-tête repliée"_s << -1;
        QTest::newRow("field without a colon")
            << switching("Upgrade websocket\r\n" + good)
            << u"réponse HTTP mal formée : ligne d'en-tête sans « : »"_s << -1;
        QTest::newRow("no status line")
            << QByteArray("hello\r\n\r\n") << u"réponse HTTP mal formée : aucun statut"_s << -1;
        // The code is 101, but a version without a minor number is not taken as a status line.
        QTest::newRow("HTTP/2 status line") << QByteArray("HTTP/2 101\r\n\r\n")
                                            << u"réponse HTTP mal formée : aucun statut"_s << -1;
        QTest::newRow("status of two digits") << QByteArray("HTTP/1.1 10 Hm\r\n\r\n")
                                              << u"réponse HTTP mal formée : aucun statut"_s << -1;
        QTest::newRow("503 with Retry-After in seconds")
            << QByteArray("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 120\r\n\r\n")
            << u"le serveur refuse le canal (HTTP 503)"_s << 120;
        // The date is 08:02:00 and `now` is 08:00:00, hence 120 seconds.
        QTest::newRow("429 with Retry-After as a date")
            << QByteArray(
                   "HTTP/1.1 429 Too Many Requests\r\n"
                   "Retry-After: Fri, 15 Jan 2027 08:02:00 GMT\r\n\r\n")
            << u"le serveur refuse le canal (HTTP 429)"_s << 120;
        QTest::newRow("401 without Retry-After")
            << QByteArray("HTTP/1.1 401 Unauthorized\r\n\r\n")
            << u"le serveur refuse le canal (HTTP 401)"_s << -1;
        // Success codes are refusals too; of the statuses tried here, only 101 opens the channel.
        QTest::newRow("200: not an upgrade")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n")
            << u"le serveur refuse le canal (HTTP 200)"_s << -1;
        QTest::newRow("redirect") << QByteArray("HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n")
                                  << u"redirection refusée (HTTP 302) : le canal ne suit pas les "
                                     u"redirections"_s
                                  << -1;
        // 70,000 filler bytes exceed the 65,536 allowed, while the other fields are valid, so size
        // alone causes the refusal.
        QTest::newRow("over 64 KiB")
            << switching(good + "X-Filler: " + QByteArray(70'000, 'h') + "\r\n")
            << u"en-tête de réponse trop long (plus de 64 Kio)"_s << -1;
    }
    void judged() {
        QFETCH(QByteArray, head);
        QFETCH(QString, refusal);
        QFETCH(int, retryAfter);
        // Every row is a complete head with nothing after it, so its end, counted past the empty
        // line, must equal its size.
        QCOMPARE(net::endOfHead(head), head.size());
        const auto result = net::judgeUpgradeReply(head, key, now);
        QCOMPARE(result ? QString() : result.error().reason, refusal);
        if (!result) {
            // A missing wait becomes -1 to fit the int column. The column is not checked when the
            // channel opens.
            QCOMPARE(result.error().retryAfter.value_or(-1s).count(), retryAfter);
        }
    }

    // Waits are kept between 0 and 86,400 seconds, one day; a value that is neither a number nor a
    // date gives no wait at all.
    void retryAfter_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("seconds");  // -1: not a Retry-After
        // The spaces around the number are ignored.
        QTest::newRow("seconds") << QByteArray(" 30 ") << 30;
        QTest::newRow("zero") << QByteArray("0") << 0;
        // Twenty digits do not fit in 64 bits, yet the value counts as a very long wait and is cut
        // to a day, not rejected.
        QTest::newRow("past a day") << QByteArray("99999999999999999999") << 86'400;
        QTest::newRow("date") << QByteArray("Fri, 15 Jan 2027 08:00:30 GMT") << 30;
        // A date already past means no waiting, which differs from -1, an unusable value.
        QTest::newRow("date in the past") << QByteArray("Wed, 21 Oct 2015 07:28:00 GMT") << 0;
        // Found by the fuzz target: far enough ahead to overflow a clock in nanoseconds.
        QTest::newRow("date in year 20099")
            << QByteArray("Wed, 21 Oct 20099 0:28:00 GMT") << 86'400;
        // A negative number is rejected, unlike a past date, which becomes 0.
        QTest::newRow("negative") << QByteArray("-5") << -1;
        QTest::newRow("words") << QByteArray("soon") << -1;
        QTest::newRow("empty") << QByteArray() << -1;
    }
    void retryAfter() {
        QFETCH(QByteArray, value);
        QFETCH(int, seconds);
        // -1 can stand for "no value" because no accepted row yields a negative wait.
        QCOMPARE(net::parseRetryAfter(value, now).value_or(-1s).count(), seconds);
    }
};

// Needs no display, as only a QCoreApplication is created. The .moc include must stay after the
// class, whose Q_OBJECT is in a .cpp.
QTEST_GUILESS_MAIN(TestWsHandshake)
#include "tst_wshandshake.moc"
