// The live channel under a long run of server faults: 200 drops and restarts in a row, each
// followed by "Connecté" and the greeting, with resident memory flat from the 10th to the 200th.
#include "devserver/channel.h"
#include "devserver/server.h"
#include "ws/client.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QtTest>

#include <functional>
#include <memory>

#include "support.h"

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace velmorand;

namespace {

const QString connected = u"Connecté"_s;
const QString hello = uR"({"type":"hello"})"_s;

// Runs the event loop until `done` holds, waking on every event (never on a fixed beat), or
// until the time limit; objects whose deletion was deferred go as they would in the loop.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const QDeadlineTimer deadline(limit);
    QTimer wake;  // makes sure the wait below ends by the deadline
    wake.start(limit);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Resident memory of this process in KiB, once the event loop has had a few turns to run
// pending deletions.
qint64 residentKiB() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    return testsupport::memoryKiB("VmRSS:");
}

// The service on a fixed port; a restart is a new server object on the same port.
class Service {
public:
    bool start(quint16 port) {
        greetings_ = 0;
        server_ = std::make_unique<devserver::Server>();
        channel_ = devserver::installChannel(*server_);
        channel_->setLogging(false);
        channel_->setGreetingReply({});
        QObject::connect(channel_, &devserver::Channel::received, channel_,
                         [this](int, const QString& text) { greetings_ += text == hello; });
        return server_->listenLocal(port) != 0;
    }
    void stop() {
        channel_->dropAll(true);
        server_.reset();
    }
    quint16 port() const { return server_->port(); }
    QString url() const { return server_->wsUrl(); }
    devserver::Channel& channel() { return *channel_; }
    int greetings() const { return greetings_; }

private:
    std::unique_ptr<devserver::Server> server_;
    devserver::Channel* channel_ = nullptr;
    int greetings_ = 0;
};

}  // namespace

class TestChannelSoak final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Odd rounds: the service drops the connection (a close message, or a cut every other
    // time). Even rounds: the service itself goes away and comes back on the same port.
    void survivesRepeatedDropsAndRestarts() {
        constexpr int rounds = 200;
        Service service;
        QVERIFY(service.start(0));
        const quint16 port = service.port();

        int connects = 0;
        QStringList others;  // every other state text, in order
        QObject context;     // receives the states; gone before them, with what is still queued
        ws::Timings quick;
        quick.retryAfterDialError = 5ms;
        quick.retryAfterDisconnect = 5ms;
        quick.openLimit = 10s;
        auto client = ws::Client::New(
            service.url(), [](const models::WSIn&) {},
            [&context, &connects, &others](bool, const QString& text) {
                QMetaObject::invokeMethod(
                    &context,
                    [&connects, &others, text] {
                        if (text == connected) {
                            ++connects;
                        } else {
                            others.append(text);
                        }
                    },
                    Qt::QueuedConnection);
            },
            quick);
        client->Connect();

        qint64 residentAt10 = 0;
        int greetingsBefore = 0;
        for (int round = 1; round <= rounds; ++round) {
            // Connected, and the connection's greeting arrived: it is the one to drop next.
            QVERIFY2(
                waitUntil(
                    [&] { return connects == round && service.greetings() == greetingsBefore + 1; },
                    10s),
                qPrintable(u"round %1: %2 connections, %3 greetings"_s.arg(round).arg(connects).arg(
                    service.greetings())));
            if (round == 10) {
                residentAt10 = residentKiB();
            }
            if (round == rounds) {
                break;
            }
            if (round % 2 == 1) {
                QCOMPARE(service.channel().dropAll(round % 4 == 3), 1);
                greetingsBefore = service.greetings();
            } else {
                service.stop();
                QVERIFY2(service.start(port), "the port could not be taken again");
                greetingsBefore = 0;
            }
        }
        const qint64 residentAt200 = residentKiB();

        for (const QString& text : std::as_const(others)) {
            QVERIFY2(text == u"Déconnecté"_s || text == u"Connexion impossible — retry 3s"_s,
                     qPrintable(text));
        }
        QCOMPARE(others.count(u"Déconnecté"_s), rounds - 1);
        QVERIFY2(testsupport::underAddressSanitizer ||
                     (residentAt10 > 0 && qAbs(residentAt200 - residentAt10) <= 5 * 1024),
                 qPrintable(u"resident memory %1 KiB at the 10th connection, %2 KiB at the 200th"_s
                                .arg(residentAt10)
                                .arg(residentAt200)));
    }
};

QTEST_GUILESS_MAIN(TestChannelSoak)
#include "tst_channelsoak.moc"
