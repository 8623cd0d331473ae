// The desktop's proxy lookup when the PAC file's server takes the connection and never answers:
// libproxy's call hangs, and what asks for a proxy behind it must neither pile up nor wait for
// an answer that is known not to come. The lookup's bound runs on the test's clock.
#include "core/workers.h"
#include "net/module/proxy.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <future>
#include <memory>
#include <mutex>

#include "testclock.h"

using namespace Qt::StringLiterals;
using namespace velmorand;
using namespace std::chrono_literals;

namespace {

// Serves a PAC file, or, while silent, takes each connection and never writes a byte.
class PacServer : public QTcpServer {
public:
    PacServer() {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                ++connections_;
                held_.push_back(socket);
                if (!silent_) {
                    serve(socket);
                }
            }
        });
    }

    int connections() const { return connections_; }

    // Answers what it holds, and from now on every new connection.
    void answer() {
        silent_ = false;
        for (QTcpSocket* socket : std::as_const(held_)) {
            serve(socket);
        }
    }

private:
    static void serve(QTcpSocket* socket) {
        const QByteArray pac = "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n";
        socket->write(
            "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
            "Content-Length: " +
            QByteArray::number(pac.size()) + "\r\nConnection: close\r\n\r\n" + pac);
        socket->disconnectFromHost();
    }

    bool silent_ = true;
    int connections_ = 0;
    QList<QTcpSocket*> held_;
};

// What the callers were answered, from whichever thread answered them; shared with the
// callbacks, which a failed row may leave to be answered after it.
class Answered {
public:
    // A callback that records its answer and holds `token`, as a caller's callback holds what
    // its caller needs.
    std::function<void(const net::proxy::Choice&)> callback(std::shared_ptr<int> token) {
        return [record = record_, token](const net::proxy::Choice& choice) {
            const std::lock_guard lock(record->mutex);
            record->texts.append(choice.unusable);
        };
    }
    qsizetype count() const { return texts().size(); }
    QStringList texts() const {
        const std::lock_guard lock(record_->mutex);
        return record_->texts;
    }

private:
    struct Record {
        std::mutex mutex;
        QStringList texts;
    };
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

QUrl numbered(int i) {
    return QUrl(u"https://host%1.velmorand.test/api/update"_s.arg(i));
}

}  // namespace

class TestProxyLookup final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                                 "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
            qunsetenv(name);
        }
    }

    // Callers of the hung lookup's URL and of other URLs: those over the waiting list's or the
    // queue's bound fail at once, every other one when the lookup's bound passes (a blocking
    // caller too, long before its own deadline), every callback is let go once answered, new
    // callers fail at once while libproxy's call still hangs, and once the PAC's server answers
    // the lookups work again.
    void hungLookup_data() {
        QTest::addColumn<int>("sameUrl");    // callers of the hung lookup's URL, the first included
        QTest::addColumn<int>("otherUrls");  // callers of URLs of their own
        const int waiting = int(net::proxy::maxWaitingPerLookup);
        const int queued = int(net::proxy::maxQueuedLookups);
        QTest::newRow("within both bounds") << waiting - 1 << queued - 1;
        QTest::newRow("one URL past the waiting bound") << waiting + 3 << 0;
        QTest::newRow("URLs past the queue bound") << 1 << queued + 3;
        QTest::newRow("past both bounds") << 2 * waiting << 2 * queued;
    }
    void hungLookup() {
        QFETCH(int, sameUrl);
        QFETCH(int, otherUrls);
        QTRY_COMPARE_WITH_TIMEOUT(core::runningWorkers(), 0, 10000);  // an earlier row's lookup
        PacServer pac;
        QVERIFY(pac.listen(QHostAddress::LocalHost));
        const QByteArray pacUrl =
            "pac+http://127.0.0.1:" + QByteArray::number(pac.serverPort()) + "/proxy.pac";
        qputenv("https_proxy", pacUrl);
        const QUrl hung(u"https://service.velmorand.test/api/login"_s);
        const QString timedOut = net::proxy::lookupTimedOut();

        Answered answered;
        std::vector<std::weak_ptr<int>> tokens;
        const auto ask = [&](const QUrl& url) {
            auto token = std::make_shared<int>(0);
            tokens.push_back(token);
            net::proxy::forUrlThen(url, answered.callback(std::move(token)));
        };
        ask(hung);
        QTRY_COMPARE_WITH_TIMEOUT(pac.connections(), 1, 10000);  // libproxy now waits on it
        for (int i = 1; i < sameUrl; ++i) {
            ask(hung);
        }
        for (int i = 0; i < otherUrls; ++i) {
            ask(numbered(i));
        }
        // Over a bound: answered before forUrlThen returned.
        const qsizetype over =
            std::max<qsizetype>(0, sameUrl - qsizetype(net::proxy::maxWaitingPerLookup)) +
            std::max<qsizetype>(0, otherUrls - qsizetype(net::proxy::maxQueuedLookups));
        QCOMPARE(answered.count(), over);
        QCOMPARE(answered.texts(), QStringList(over, timedOut));

        // A caller that blocks, its own deadline far off: the lookup's bound answers it.
        auto blocking = std::async(std::launch::async, [hung] {
            return net::proxy::forUrl(hung, net::proxy::Clock::now() + 60s).unusable;
        });
        const bool blockingFits = sameUrl < qsizetype(net::proxy::maxWaitingPerLookup);
        if (blockingFits) {
            QVERIFY(blocking.wait_for(0s) != std::future_status::ready);
        }

        testClock_.advance(net::proxy::lookupLimit);
        const auto total = qsizetype(tokens.size());
        QTRY_COMPARE_WITH_TIMEOUT(answered.count(), total, 5000);
        QCOMPARE(answered.texts(), QStringList(total, timedOut));
        QCOMPARE(blocking.wait_for(5s), std::future_status::ready);
        QCOMPARE(blocking.get(), timedOut);
        for (const auto& token : tokens) {
            QVERIFY(token.expired());  // no caller's state is kept
        }

        // libproxy's call still hangs: new callers, of its URL or another, fail at once.
        ask(hung);
        ask(numbered(otherUrls + 1));
        QCOMPARE(answered.texts(), QStringList(total + 2, timedOut));
        QElapsedTimer took;
        took.start();
        QCOMPARE(net::proxy::forUrl(hung, net::proxy::Clock::now() + 60s).unusable, timedOut);
        QVERIFY2(took.elapsed() < 2000, QByteArray::number(took.elapsed()));
        QCOMPARE(pac.connections(), 1);  // nothing else asked libproxy meanwhile

        // The PAC's server answers: the hung call returns, and lookups work again.
        pac.answer();
        QTRY_COMPARE_WITH_TIMEOUT(core::runningWorkers(), 0, 10000);
        auto again = std::async(std::launch::async, [hung] {
            return net::proxy::forUrl(hung, net::proxy::Clock::now() + 10s);
        });
        QTRY_VERIFY_WITH_TIMEOUT(again.wait_for(0s) == std::future_status::ready, 10000);
        const net::proxy::Choice choice = again.get();
        QCOMPARE(choice.unusable, QString());
        QVERIFY(choice.direct());
        const qsizetype before = answered.count();
        ask(numbered(0));
        QTRY_COMPARE_WITH_TIMEOUT(answered.count(), before + 1, 10000);
        QCOMPARE(answered.texts().last(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(core::runningWorkers(), 0, 10000);
    }

private:
    testsupport::TestClock testClock_;
};

QTEST_MAIN(TestProxyLookup)
#include "tst_proxylookup.moc"
