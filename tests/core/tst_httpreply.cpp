// The reader of small HTTP answers, fed whole and one byte at a time.
#include "core/httpreply.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using velmorand::core::http::ReplyParser;

// Lets the enum travel in a QVariant, which addColumn and QFETCH need. The macro must stand at
// global scope, before the first use.
Q_DECLARE_METATYPE(ReplyParser::State)

class TestHttpReply final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The bound is the 16 bytes of body that read() gives the parser. `thenClosed` tells it
    // afterwards that the connection has ended.
    void read_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("thenClosed");
        QTest::addColumn<ReplyParser::State>("state");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");  // or the failure, for a failed answer
        using S = ReplyParser::State;
        // Five bytes complete the body; the "+" after them must neither join it nor disturb the
        // finished state.
        QTest::newRow("length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello+")
                                << false << S::Done << 200 << QByteArray("hello");
        // Chunks of 3 and 2 bytes join to "abcde". An error status such as 401 is still a
        // well-read answer, so the state is Done.
        QTest::newRow("chunked, extension and trailer")
            << QByteArray(
                   "HTTP/1.1 401 No\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "3;x=1\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n")
            << false << S::Done << 401 << QByteArray("abcde");
        // With neither a length nor chunks, only the close marks the end of the body.
        QTest::newRow("to the close") << QByteArray("HTTP/1.0 500 Oops\r\n\r\n<html>") << true
                                      << S::Done << 500 << QByteArray("<html>");
        // A 204 has no body, so it is complete at its blank line without a length or a close.
        QTest::newRow("interim answer skipped")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n") << false
            << S::Done << 204 << QByteArray();
        QTest::newRow("at the bound") << QByteArray("HTTP/1.1 200 OK\r\n\r\n") + QByteArray(16, 'a')
                                      << true << S::Done << 200 << QByteArray(16, 'a');
        QTest::newRow("one byte over, no length")
            << QByteArray("HTTP/1.1 200 OK\r\n\r\n") + QByteArray(17, 'a') << false << S::Failed
            << 200 << u"réponse trop volumineuse"_s.toUtf8();
        // Refused on the announced length alone, before any byte of body arrives.
        QTest::newRow("length over the bound")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n") << false << S::Failed
            << 200 << u"réponse trop volumineuse"_s.toUtf8();
        // Chunk sizes are hexadecimal: "10" is 16 bytes and fills the bound exactly, then the next
        // chunk's single byte makes 17.
        QTest::newRow("chunks over the bound")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n") +
                   QByteArray(16, 'a') + "\r\n1\r\nb"
            << false << S::Failed << 200 << u"réponse trop volumineuse"_s.toUtf8();
        // Size 1 takes "a"; a CRLF must follow, but "bc" does.
        QTest::newRow("chunk data without its CRLF")
            << QByteArray(
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n0\r\n\r\n")
            << false << S::Failed << 200 << u"réponse HTTP illisible"_s.toUtf8();
        // A close after 3 of the 9 announced bytes is a failure, unlike the close that ends a body
        // of unknown length.
        QTest::newRow("cut short")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc") << true << S::Failed
            << 200 << u"connexion fermée par le serveur"_s.toUtf8();
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-x\r\n\r\n") << false << S::Failed << 0
                                  << u"réponse HTTP illisible"_s.toUtf8();
        // The status stays 0 although the status line is complete: it isn't reported before the
        // whole head has been read.
        QTest::newRow("endless head")
            << QByteArray("HTTP/1.1 200 OK\r\nX: ") + QByteArray(70000, 'h') << false << S::Failed
            << 0 << u"en-têtes de réponse trop longs"_s.toUtf8();
    }
    void read() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, thenClosed);
        QFETCH(ReplyParser::State, state);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        // Single bytes split each line ending, header and chunk size across calls, and the result
        // must be the same. Bytes also keep coming after Done or Failed, which must not change the
        // outcome.
        for (const bool byteByByte : {false, true}) {
            ReplyParser parser(16, false);
            if (byteByByte) {
                for (const char c : bytes) {
                    parser.feed(QByteArrayView(&c, 1));
                }
            } else {
                parser.feed(bytes);
            }
            if (thenClosed) {
                parser.closed();
            }
            QCOMPARE(parser.state(), state);
            QCOMPARE(parser.status(), status);
            if (state == ReplyParser::State::Failed) {
                QCOMPARE(parser.failure().toUtf8(), body);
                QCOMPARE(parser.takeBody(), QByteArray());  // nothing of a failed answer
            } else {
                QCOMPARE(parser.takeBody(), body);
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestHttpReply)
#include "tst_httpreply.moc"
