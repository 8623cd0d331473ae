// Every request of the process runs on one loop thread, whatever thread asks and however many
// run at once, and the request's own bounds (its time limit, its silence limit) are kept on the
// process's clock.
#include "core/workers.h"
#include "net/net.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>

#include "testclock.h"

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace velmorand;

namespace {

// Accepts connections on a thread of its own and does with each what `serve` says; counts them.
class Server : public QObject {
public:
    std::function<void(QTcpSocket*)> serve;
    std::atomic<int> connections = 0;
    quint16 port = 0;

    void start() {
        server_ = new QTcpServer(this);
        server_->listen(QHostAddress::LocalHost);
        port = server_->serverPort();
        connect(server_, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* socket = server_->nextPendingConnection();
            ++connections;
            serve(socket);
        });
    }

private:
    QTcpServer* server_ = nullptr;
};

// A Server running on its own thread for the life of the object.
class ServerThread {
public:
    explicit ServerThread(std::function<void(QTcpSocket*)> serve) : server_(new Server) {
        server_->serve = std::move(serve);
        server_->moveToThread(&thread_);
        thread_.start();
        QMetaObject::invokeMethod(
            server_, [this] { server_->start(); }, Qt::BlockingQueuedConnection);
    }
    ~ServerThread() {
        server_->deleteLater();  // on its thread, as that thread ends
        thread_.quit();
        thread_.wait();
    }

    Server& server() { return *server_; }
    QString url(const QString& path) const {
        return u"http://127.0.0.1:%1%2"_s.arg(server_->port).arg(path);
    }

private:
    QThread thread_;
    Server* server_;
};

// Reads the request and answers nothing.
void answerNothing(QTcpSocket* socket) {
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
}

// Answers the head and the start of a body, then falls silent.
void startThenFallSilent(QTcpSocket* socket) {
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
        socket->readAll();
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
    });
}

net::Request request(const QString& url, std::chrono::milliseconds timeout) {
    net::Request request;
    request.url = url;
    request.timeout = timeout;
    return request;
}

}  // namespace

class TestHttpLoop final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A header that cannot go out as given fails the request before anything is sent: left out,
    // it would leave its partner (Range without If-Range) to ask for the wrong thing.
    void malformedHeaderFailsTheRequest_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("line break") << QByteArray("If-Range") << QByteArray("\"a\"\r\nX-Y: z");
        QTest::newRow("control") << QByteArray("If-Range") << QByteArray("\"a\x01\"");
        QTest::newRow("empty value") << QByteArray("If-Range") << QByteArray();
        QTest::newRow("empty name") << QByteArray() << QByteArray("x");
    }
    void malformedHeaderFailsTheRequest() {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        ServerThread server(answerNothing);
        net::Request asked = request(server.url(u"/package"_s), 20s);
        asked.headers = {{"Range", "bytes=10-"}, {name, value}};
        const auto response = net::send(asked);
        QVERIFY(!response);
        QVERIFY(response.error().is(core::ErrorKind::Invalid));
        QVERIFY(response.error().message().contains(u"en-tête de requête invalide"_s));
        QCOMPARE(server.server().connections.load(), 0);
    }

    // Requests asked from several threads at once are all under way on one thread: the loop's.
    // Once they have ended, the loop goes too, after a short while.
    void requestsSideBySideOnOneThread() {
        constexpr int requests = 3;
        QSemaphore allIn;
        QList<QTcpSocket*> waiting;
        ServerThread server([&](QTcpSocket* socket) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
                socket->readAll();
                waiting.append(socket);
                if (waiting.size() == requests) {
                    allIn.release();
                }
            });
        });
        const QString url = server.url(u"/held"_s);
        std::atomic<int> answered = 0;
        QList<QThread*> askers;
        for (int i = 0; i < requests; ++i) {
            askers.append(QThread::create([&url, &answered] {
                if (const auto response = net::send(request(url, 20s));
                    response && response->status == 200) {
                    ++answered;
                }
            }));
            askers.last()->start();
        }
        QVERIFY(allIn.tryAcquire(1, 15000));
        QCOMPARE(core::runningWorkers(), 1);
        QMetaObject::invokeMethod(
            &server.server(),
            [&waiting] {
                for (QTcpSocket* socket : waiting) {
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
                }
            },
            Qt::BlockingQueuedConnection);
        for (QThread* asker : askers) {
            QVERIFY(asker->wait(15000));
            delete asker;
        }
        QCOMPARE(answered.load(), requests);
        QTRY_COMPARE_WITH_TIMEOUT(core::runningWorkers(), 0, 10000);
    }

    // The time limit runs on the process's clock: a test that moves it sees the request give up
    // at once, with the limit's text.
    void timeLimitOnTheClock() {
        testsupport::TestClock clock;
        ServerThread server(answerNothing);
        const net::Request asked = request(server.url(u"/silent"_s), 30s);
        QTimer mover;
        connect(&mover, &QTimer::timeout, this, [&] {
            if (server.server().connections > 0 && clock.nextDueWithin(30s) == 30s) {
                mover.stop();
                clock.advance(30s);
            }
        });
        mover.start(10);
        QElapsedTimer took;
        took.start();
        const auto response = net::send(asked);
        QVERIFY(!response);
        QCOMPARE(response.error().message(),
                 u"GET « %1 » : délai d'attente dépassé (30 s)"_s.arg(asked.url));
        QVERIFY(response.error().is(core::ErrorKind::TimedOut));
        QVERIFY2(took.elapsed() < 10000, QByteArray::number(took.elapsed()));
    }

    // So does the silence limit, restarted by what arrives.
    void silenceLimitOnTheClock() {
        testsupport::TestClock clock;
        ServerThread server(startThenFallSilent);
        net::Request asked = request(server.url(u"/stalls"_s), 60s);
        asked.idleTimeout = 20s;
        QByteArray received;
        const net::StreamHandlers handlers{
            .onHead = [](int, qint64, std::optional<std::chrono::seconds>) -> core::Result<void> {
                return {};
            },
            .onData = [&](QByteArrayView data) -> core::Result<void> {
                received += data;
                // Nothing more comes: twenty seconds later the silence is too long.
                QTimer::singleShot(0, this, [&clock] { clock.advance(20s); });
                return {};
            },
        };
        QElapsedTimer took;
        took.start();
        const auto streamed = net::stream(asked, 4096, handlers);
        QVERIFY(!streamed);
        QCOMPARE(received, QByteArray("some"));
        QCOMPARE(streamed.error().message(),
                 u"GET « %1 » : plus rien reçu depuis 20 s"_s.arg(asked.url));
        QVERIFY2(took.elapsed() < 10000, QByteArray::number(took.elapsed()));
    }
};

QTEST_GUILESS_MAIN(TestHttpLoop)
#include "tst_httploop.moc"
