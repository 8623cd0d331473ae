// The dev server's fault switches, switched at run time, as a client sees them: the frames
// that follow a greeting, the greeting's reply and a frame sent through /dev/frame.
#include "net/net.h"
#include "devserver/channel.h"
#include "devserver/faults.h"
#include "devserver/server.h"

#include <QWebSocket>
#include <QtTest>

#include "failuretext.h"
#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

// Each test sets up its own server in one order: the channel first, then the faults that act on
// it, and last the listening port. installFaults returns an empty text on success and a reason
// otherwise, and listenLocal returns 0 on failure.
class TestFaults final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void framesAfterGreeting_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QByteArray>("part");  // in one of the frames received
        // Written without raw literals: moc misreads some of them.
        QTest::newRow("markup: profile")
            << u"markup"_s << QByteArray("\"role\":\"<font color=\\\"#00ff00\\\"><b>enseignant");
        // The same switch as the row above, looked for in another frame: both the profile and the
        // auth_error must carry the markup.
        QTest::newRow("markup: auth_error")
            << u"markup"_s << QByteArray("{\"reason\":\"<font color=\\\"#00ff00\\\">");
        QTest::newRow("broken-secret")
            << u"broken-secret"_s
            << QByteArray("\"refresh_token\":\"") + devserver::FaultSecret + "\"";
        // The escape bytes and the line feed are expected raw in the frame, not in JSON's escaped
        // form.
        QTest::newRow("control-bytes")
            << u"control-bytes"_s << QByteArray("\x1b[31mrouge\x1b[0m\n2026");
        // The token sits behind 2000 opening brackets, so a reader that limits its nesting depth
        // gives up before reaching it.
        QTest::newRow("deep-secret") << u"deep-secret"_s << QByteArray(2000, '[') + "{\"token\":\"";
    }
    void framesAfterGreeting() {
        QFETCH(QString, fault);
        QFETCH(QByteArray, part);
        devserver::Server server;
        devserver::Channel* channel = devserver::installChannel(server);
        channel->setLogging(false);
        QVERIFY(devserver::installFaults(server, *channel).isEmpty());
        QVERIFY(server.listenLocal() != 0);

        net::Request request;
        request.method = "POST";
        // The name goes into the query unescaped, which works because the rows use only letters
        // and hyphens.
        request.url = server.baseUrl() + u"/dev/fault?name="_s + fault;
        const auto switched = net::send(request);
        QVERIFY2(switched, testsupport::failureText(switched));
        QCOMPARE(switched->status, 200);

        QWebSocket client;
        QList<QByteArray> frames;
        connect(&client, &QWebSocket::textMessageReceived, this,
                [&frames](const QString& text) { frames.append(text.toUtf8()); });
        // The greeting waits for the connected signal, as nothing can be sent before the handshake
        // is done.
        connect(&client, &QWebSocket::connected, this,
                [&client] { client.sendTextMessage(uR"({"type":"hello"})"_s); });
        client.open(QUrl(server.wsUrl()));
        // Passes once one frame contains the part; other frames and their order do not matter.
        QTRY_VERIFY(std::any_of(frames.begin(), frames.end(),
                                [&part](const QByteArray& frame) { return frame.contains(part); }));
    }

    void frameRouteSendsBytesAsTheyCame() {
        devserver::Server server;
        devserver::Channel* channel = devserver::installChannel(server);
        channel->setLogging(false);
        channel->setGreetingReply({});
        QVERIFY(devserver::installFaults(server, *channel).isEmpty());
        QVERIFY(server.listenLocal() != 0);
        QWebSocket client;
        QList<QByteArray> frames;
        connect(&client, &QWebSocket::textMessageReceived, this,
                [&frames](const QString& text) { frames.append(text.toUtf8()); });
        client.open(QUrl(server.wsUrl()));
        // Waits for the server's side of the connection, since a frame posted earlier would have
        // nobody to go to.
        QTRY_COMPARE(channel->openCount(), 1);

        // Broken JSON with three control bytes. All bytes are below 0x80, so they pass unchanged
        // through the text frame, the QString and back to UTF-8.
        const QByteArray bytes = "{\"type\":\"x\",\"token\":\"t\x01\x7f\n";
        net::Request request;
        request.method = "POST";
        request.url = server.baseUrl() + u"/dev/frame"_s;
        request.body = bytes;
        const auto sent = net::send(request);
        QVERIFY2(sent, testsupport::failureText(sent));
        // Compares the whole list, so a changed byte or an extra frame ahead of this one fails the
        // test.
        QTRY_COMPARE(frames, QList<QByteArray>{bytes});
    }

    // The server answers pings. A frozen connection answers none, sends nothing more and stays
    // open: frozen by the switch while open, or once its greeting is answered.
    void freeze_data() {
        QTest::addColumn<bool>("openFirst");
        QTest::newRow("open when switched") << true;
        QTest::newRow("opened after") << false;
    }
    void freeze() {
        QFETCH(bool, openFirst);
        devserver::Server server;
        devserver::Channel* channel = devserver::installChannel(server);
        channel->setLogging(false);
        QVERIFY(devserver::installFaults(server, *channel).isEmpty());
        QVERIFY(server.listenLocal() != 0);
        QWebSocket client;
        int frames = 0;
        int pongs = 0;
        connect(&client, &QWebSocket::textMessageReceived, this, [&frames] { ++frames; });
        connect(&client, &QWebSocket::pong, this, [&pongs] { ++pongs; });
        if (openFirst) {
            client.open(QUrl(server.wsUrl()));
            QTRY_COMPARE(channel->openCount(), 1);
            client.ping();
            // Proves that pongs do arrive before the switch; without it the silence checked later
            // would mean nothing.
            QTRY_COMPARE(pongs, 1);
            QCOMPARE(testsupport::devPost(server, u"/dev/fault?name=freeze"_s), 200);
        } else {
            // No connection is open yet, so this one must freeze only after its greeting has been
            // answered.
            QCOMPARE(testsupport::devPost(server, u"/dev/fault?name=freeze"_s), 200);
            connect(&client, &QWebSocket::connected, this,
                    [&client] { client.sendTextMessage(uR"({"type":"hello"})"_s); });
            client.open(QUrl(server.wsUrl()));
            QTRY_COMPARE(frames, 1);  // the greeting's reply
        }
        // The counts differ by row: one pong has come when the connection was open first, one
        // frame when it was opened after.
        const int pongsBefore = pongs;
        const int framesBefore = frames;
        client.ping();
        // With the ping above, this gives the server two reasons to send something. The route
        // still answers 200, though the frozen connection must get nothing.
        QCOMPARE(testsupport::devPost(server, u"/dev/auth_error?reason=x"_s), 200);
        // Silence cannot be polled for, so the wait has a fixed length. qWait keeps the event loop
        // running, and a late pong or frame would still be counted.
        QTest::qWait(1500);  // the time watched
        QCOMPARE(pongs, pongsBefore);
        QCOMPARE(frames, framesBefore);
        // Both ends are checked, as a closed connection would be silent too.
        QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
        QCOMPARE(channel->openCount(), 1);
    }

    // The fault is named at installation here instead of through the route. Only the start of the
    // reason is compared, so the rest of its wording may change.
    void unknownFaultIsRefused() {
        devserver::Server server;
        devserver::Channel* channel = devserver::installChannel(server);
        QVERIFY(devserver::installFaults(server, *channel, {u"nonsense"_s})
                    .startsWith(u"unknown fault 'nonsense'"_s));
    }
};

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
