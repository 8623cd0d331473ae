// The start-up update check, with its notification observed on a private D-Bus session bus
// by a stand-in for the desktop's notification service.
#include "app/updatecheck.h"

#include "devserver/server.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

#include "standin.h"
#include "support.h"
#include "testclock.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

// What a desktop's notification daemon offers, recording what it is sent.
class FakeNotifications final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Note {
        QString app, summary, body;
    };
    QList<Note> received;
    QStringList capabilities{u"body"_s};

public Q_SLOTS:
    QStringList GetCapabilities() { return capabilities; }
    uint Notify(const QString& app, uint, const QString&, const QString& summary,
                const QString& body, const QStringList&, const QVariantMap&, int) {
        received.append({app, summary, body});
        return uint(received.size());
    }
};

class TestUpdateCheck final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        // Before the first use of the session bus, which then connects here.
        const QString address = bus_.start();
        QVERIFY(!address.isEmpty());

        QDBusConnection desktop = QDBusConnection::connectToBus(address, u"desktop"_s);
        QVERIFY(desktop.isConnected());
        QVERIFY(desktop.registerObject(u"/org/freedesktop/Notifications"_s, &notifications_,
                                       QDBusConnection::ExportAllSlots));
        QVERIFY(desktop.registerService(u"org.freedesktop.Notifications"_s));
        QVERIFY(QDBusConnection::sessionBus().isConnected());

        QVERIFY(server_.listenLocal() != 0);
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        downUrl_ = u"http://127.0.0.1:%1"_s.arg(probe.serverPort());
    }

    void cleanupTestCase() { QDBusConnection::disconnectFromBus(u"desktop"_s); }

    void check_data() {
        QTest::addColumn<bool>("serverUp");
        QTest::addColumn<QByteArray>("meta");
        QTest::addColumn<QString>("announced");  // empty: no notification
        QTest::newRow("other version")
            << true << QByteArray(R"({"version":"1.4.0","sha256":"ab12"})") << u"1.4.0"_s;
        // pacman's order, not text: 1.10.0 comes after 1.3.0.
        QTest::newRow("newer by pacman's rule")
            << true << QByteArray(R"({"version":"1.10.0","sha256":"ab12"})") << u"1.10.0"_s;
        // Only a newer version is news: an older one would be a step back.
        QTest::newRow("older version")
            << true << QByteArray(R"({"version":"1.2.9","sha256":"ab12"})") << QString();
        QTest::newRow("same version")
            << true << QByteArray(R"({"version":"1.3.0","sha256":"ab12"})") << QString();
        QTest::newRow("same version with a release")
            << true << QByteArray(R"({"version":"1.3.0-1","sha256":"ab12"})") << QString();
        QTest::newRow("empty sha256")
            << true << QByteArray(R"({"version":"1.4.0","sha256":""})") << QString();
        QTest::newRow("no update") << true << QByteArray("null") << QString();
        QTest::newRow("not JSON") << true << QByteArray("<html>") << QString();
        QTest::newRow("server down") << false << QByteArray() << QString();
    }
    void check() {
        QFETCH(bool, serverUp);
        QFETCH(QByteArray, meta);
        QFETCH(QString, announced);
        const auto updater = offering(meta, serverUp ? server_.baseUrl() : downUrl_);
        notifications_.received.clear();

        QObject window;
        int notified = 0;
        bool ended = false;
        app::startUpdateCheck(
            &window, updater,
            [&notified](const update::Meta& m) {
                ++notified;
                app::notifyUpdate(m);
            },
            {.first = std::chrono::milliseconds(10)}, [&ended] { ended = true; });
        QTRY_VERIFY_WITH_TIMEOUT(ended, 20000);

        if (announced.isEmpty()) {
            QCOMPARE(notified, 0);
            QVERIFY(notifications_.received.isEmpty());
            return;
        }
        QCOMPARE(notified, 1);
        QTRY_COMPARE(notifications_.received.size(), 1);
        const FakeNotifications::Note& note = notifications_.received.first();
        QCOMPARE(note.app, u"velmorand-client"_s);
        QCOMPARE(note.summary, u"Mise à jour disponible"_s);
        QCOMPARE(note.body, u"Version "_s + announced +
                                u" disponible. Ouvrez Options (engrenage) pour installer."_s);
    }

    // A client that stays up checks again at each interval, and tells of each new version once.
    void periodicCheck() {
        const auto updater = offering(R"({"version":"1.4.0","sha256":"ab12"})");
        QObject window;
        QStringList notified;
        int checks = 0;
        app::startUpdateCheck(
            &window, updater, [&notified](const update::Meta& m) { notified.append(m.Version); },
            {.first = std::chrono::milliseconds(10),
             .interval = std::chrono::milliseconds(200),
             .spread = std::chrono::milliseconds(50),
             .tick = std::chrono::milliseconds(20)},
            [&checks] { ++checks; });
        QTRY_VERIFY_WITH_TIMEOUT(checks >= 3, 20000);
        QCOMPARE(notified, QStringList{u"1.4.0"_s});

        server_.routeReply("GET", u"/api/update"_s,
                           devserver::jsonReply(200, R"({"version":"1.5.0","sha256":"ab12"})"));
        const int before = checks;
        QTRY_VERIFY_WITH_TIMEOUT(checks >= before + 2, 20000);
        QCOMPARE(notified, (QStringList{u"1.4.0"_s, u"1.5.0"_s}));
    }

    // Between two checks the interval (and its random part) passes: never sooner.
    void checksAreSpaced() {
        const auto updater = offering("null");
        QObject window;
        QList<qint64> ends;
        QElapsedTimer clock;
        clock.start();
        app::startUpdateCheck(
            &window, updater, [](const update::Meta&) {},
            {.first = std::chrono::milliseconds(10),
             .interval = std::chrono::milliseconds(400),
             .spread = std::chrono::milliseconds(0),
             .tick = std::chrono::milliseconds(20)},
            [&ends, &clock] { ends.append(clock.elapsed()); });
        QTRY_VERIFY_WITH_TIMEOUT(ends.size() >= 3, 20000);
        const qsizetype requests = server_.requestsTo(u"/api/update"_s).size();
        for (qsizetype i = 1; i < ends.size(); ++i) {
            QVERIFY2(ends[i] - ends[i - 1] >= 350,
                     qPrintable(QString::number(ends[i] - ends[i - 1])));
        }
        QVERIFY(requests >= 3);
    }

    // A laptop that slept through a day checks again on waking, long before its next daily
    // check; a version already told of is not told again.
    void checkOnWaking() {
        const auto updater = offering(R"({"version":"1.4.0","sha256":"ab12"})");
        auto slept =
            std::make_shared<qint64>(0);  // seconds the machine slept, as the wall clock saw
        QObject window;
        int notified = 0;
        int checks = 0;
        app::startUpdateCheck(
            &window, updater, [&notified](const update::Meta&) { ++notified; },
            {.first = std::chrono::milliseconds(10),
             .interval = std::chrono::hours(24),
             .spread = std::chrono::hours(1),
             .tick = std::chrono::milliseconds(20),
             .wallClock = [slept] { return QDateTime::currentDateTimeUtc().addSecs(*slept); }},
            [&checks] { ++checks; });
        QTRY_COMPARE_WITH_TIMEOUT(checks, 1, 20000);
        *slept = 26 * 3600;
        QTRY_COMPARE_WITH_TIMEOUT(checks, 2, 20000);
        QCOMPARE(notified, 1);
    }

    // The schedule reads the process's clock: the first check comes at its delay and the next
    // after a day awake, never a tick sooner; the test's clock moves only when the test moves it.
    void scheduleOnTheClock() {
        testsupport::TestClock clock;
        const auto updater = offering("null");
        QObject window;
        int checks = 0;
        app::startUpdateCheck(
            &window, updater, [](const update::Meta&) {},
            {.first = std::chrono::milliseconds(800),
             .interval = std::chrono::hours(24),
             .spread = std::chrono::milliseconds(0),
             .tick = std::chrono::minutes(1)},
            [&checks] { ++checks; });
        const auto advance = [&clock](std::chrono::milliseconds by) {
            clock.advance(by);
            QCoreApplication::processEvents();  // delivers what fell due
        };
        advance(std::chrono::milliseconds(799));
        QCOMPARE(checks, 0);
        advance(std::chrono::milliseconds(1));
        QTRY_COMPARE_WITH_TIMEOUT(checks, 1, 20000);
        const qsizetype asked = server_.requestsTo(u"/api/update"_s).size();
        for (int minute = 1; minute < 24 * 60; ++minute) {
            advance(std::chrono::minutes(1));
        }
        QCOMPARE(checks, 1);
        QCOMPARE(server_.requestsTo(u"/api/update"_s).size(), asked);
        advance(std::chrono::minutes(1));
        QTRY_COMPARE_WITH_TIMEOUT(checks, 2, 20000);
    }

    // The offered version is the server's text: a service that reads markup in bodies gets it
    // escaped, any other gets it as it is.
    void serverTextInBody_data() {
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<QString>("shown");
        QTest::newRow("body without markup") << QStringList{u"body"_s} << markedUpVersion;
        QTest::newRow("body-markup")
            << QStringList{u"body"_s, u"body-markup"_s, u"actions"_s}
            << u"&lt;font color=&quot;#00ff00&quot;&gt;9.9&lt;/font&gt; &amp; &quot;co&quot;"_s;
    }
    void serverTextInBody() {
        QFETCH(QStringList, capabilities);
        QFETCH(QString, shown);
        notifications_.received.clear();
        notifications_.capabilities = capabilities;
        update::Meta meta;
        meta.Version = markedUpVersion;
        app::notifyUpdate(meta);
        QTRY_COMPARE(notifications_.received.size(), 1);
        QCOMPARE(
            notifications_.received.first().body,
            u"Version "_s + shown + u" disponible. Ouvrez Options (engrenage) pour installer."_s);
        notifications_.capabilities = {u"body"_s};
    }

private:
    // The update service of a client whose installed version is 1.3.0, asking a server that
    // offers `meta` (or `base`, when given); valid until the next call.
    std::shared_ptr<update::Service> offering(const QByteArray& meta, const QString& base = {}) {
        bin_.emplace();
        bin_->script(u"pacman"_s, "echo 'velmorand-client 1.3.0-1'");
        server_.routeReply("GET", u"/api/update"_s, devserver::jsonReply(200, meta));
        logDir_.emplace();
        return update::NewService(base.isEmpty() ? server_.baseUrl() : base,
                                  update::NewLoggerIn(logDir_->path()));
    }

    const QString markedUpVersion = uR"(<font color="#00ff00">9.9</font> & "co")"_s;
    testsupport::PrivateSessionBus bus_;
    FakeNotifications notifications_;
    devserver::Server server_;
    QString downUrl_;
    std::optional<testsupport::StandInPath> bin_;
    std::optional<QTemporaryDir> logDir_;
};

QTEST_GUILESS_MAIN(TestUpdateCheck)
#include "tst_updatecheck.moc"
