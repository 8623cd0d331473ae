// The main window's side of the live channel: state texts and "profile" notices in the status
// line, "auth_error" notices in the error line, through the dev server's channel and routes.
#include "app/mainwindow.h"
#include "devserver/channel.h"
#include "devserver/server.h"
#include "net/net.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QTcpServer>
#include <QtTest>

#include "channelrig.h"
#include "support.h"
#include "testclock.h"

#include <algorithm>

using namespace Qt::StringLiterals;
using namespace velmorand;

// Counts the paint events a window receives and notes the status text of the first one.
class PaintSpy final : public QObject {
public:
    PaintSpy(QWidget& window, const QLabel& status) : status_(status) {
        window.installEventFilter(this);
    }
    int count = 0;
    QString firstStatus;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && count++ == 0) {
            firstStatus = status_.text();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    const QLabel& status_;
};

// Whether a timer on `clock` is due in `from` to `to` milliseconds from now. The window's own
// timers (its first update check) are on the clock too.
bool armedIn(const testsupport::TestClock& clock, qint64 from, qint64 to) {
    return std::ranges::any_of(clock.dueWithin(std::chrono::seconds(5)), [=](auto due) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due).count();
        return ms >= from && ms <= to;
    });
}

// A service and channel on a port where nothing listens.
app::Endpoints unreachable() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    return {u"http://127.0.0.1:%1"_s.arg(port), u"ws://127.0.0.1:%1/ws"_s.arg(port)};
}

class TestChannelWiring final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { ui::installTheme(*qApp, ui::LightTheme()); }

    void unreachableService() {
        testsupport::TempHome home;
        QMainWindow window;
        app::buildUI(*qApp, window, unreachable());
        QLabel* status = window.findChild<QLabel*>(u"statusLbl"_s);
        QVERIFY(status);
        QCOMPARE(status->text(), u"Connexion…"_s);
        QTRY_COMPARE(status->text(), u"Connexion impossible — retry 3s"_s);
    }

    // A shown window is painted before the channel is dialled: the first picture reads
    // "Connexion…" even when the dial would fail at once and its state wait on the queue.
    void dialsAfterFirstPaint() {
        testsupport::TempHome home;
        const net::ChannelActivity before = net::channelActivity();
        QMainWindow window;
        app::buildUI(*qApp, window, unreachable());
        QLabel* status = window.findChild<QLabel*>(u"statusLbl"_s);
        PaintSpy paints(window, *status);
        window.show();
        // This thread runs no events meanwhile, so nothing is painted yet.
        QVERIFY(!testsupport::dialledSince(before));
        QCOMPARE(paints.count, 0);
        QTRY_VERIFY(paints.count > 0);
        QCOMPARE(paints.firstStatus, u"Connexion…"_s);
        QTRY_COMPARE(status->text(), u"Connexion impossible — retry 3s"_s);
        QVERIFY(net::channelActivity().dialsStarted > before.dialsStarted);
    }

    void notices() {
        testsupport::TempHome home;
        devserver::Server server;
        devserver::Channel* channel = quietChannel(server);
        QVERIFY(channel);

        QMainWindow window;
        app::buildUI(*qApp, window, {server.baseUrl(), server.wsUrl()});
        QLabel* status = window.findChild<QLabel*>(u"statusLbl"_s);
        QLabel* err = window.findChild<QLabel*>(u"errLbl"_s);
        QTRY_COMPARE(status->text(), u"Connecté"_s);

        channel->broadcast(
            R"({"type":"profile","profile":{"role":"prof","etablissement":"Nord"}})");
        QTRY_COMPARE(status->text(), u"Profil: prof / Nord"_s);

        // Types are compared exactly and a "profile" without a profile changes nothing. Each
        // step ends with a change of the other label: hand-overs run in order.
        channel->broadcast(R"({"type":"Profile","profile":{"role":"x","etablissement":"y"}})");
        channel->broadcast(R"({"type":"profile","profile":null})");
        QCOMPARE(testsupport::devPost(server, u"/dev/auth_error?reason=jeton%20expir%C3%A9"_s),
                 200);
        QTRY_COMPARE(err->text(), u"  Auth échoué: jeton expiré"_s);
        QCOMPARE(ui::importanceOf(err), ui::Importance::Danger);
        QCOMPARE(status->text(), u"Profil: prof / Nord"_s);

        channel->broadcast(R"({"type":"AUTH_ERROR","reason":"ignorée"})");
        channel->broadcast(
            R"({"type":"profile","profile":{"role":"eleve","etablissement":"Sud"}})");
        QTRY_COMPARE(status->text(), u"Profil: eleve / Sud"_s);
        QCOMPARE(err->text(), u"  Auth échoué: jeton expiré"_s);

        QCOMPARE(testsupport::devPost(server, u"/dev/auth_error"_s), 200);
        QTRY_COMPARE(err->text(), u"  Auth échoué: "_s);

        QCOMPARE(testsupport::devPost(server, u"/dev/drop"_s), 200);
        QTRY_COMPARE(status->text(), u"Déconnecté"_s);
    }

    // A connection that went silent is given up and replaced; notices on the new one still reach
    // both lines. On test time: the ping after the quiet time, its answer limit, the pause.
    void noticesAfterSilence() {
        using namespace std::chrono_literals;
        testsupport::TempHome home;
        testsupport::TestClock clock;
        devserver::Server server;
        devserver::Channel* channel = quietChannel(server);
        QVERIFY(channel);

        app::Endpoints endpoints{server.baseUrl(), server.wsUrl()};
        endpoints.channelTimings.retryAfterDisconnect = 1s;
        endpoints.channelTimings.idleBeforePing = 300ms;
        endpoints.channelTimings.pingAnswerLimit = 1s;
        QMainWindow window;
        app::buildUI(*qApp, window, endpoints);
        QLabel* status = window.findChild<QLabel*>(u"statusLbl"_s);
        QLabel* err = window.findChild<QLabel*>(u"errLbl"_s);
        QTRY_COMPARE(status->text(), u"Connecté"_s);
        QSignalSpy opened(channel, &devserver::Channel::opened);

        QCOMPARE(testsupport::devPost(server, u"/dev/freeze"_s), 200);
        QTRY_VERIFY(armedIn(clock, 300, 300));
        clock.advance(300ms);
        QTRY_VERIFY(armedIn(clock, 1000, 1000));
        clock.advance(1s);
        QTRY_COMPARE(status->text(), u"Déconnecté"_s);
        QTRY_VERIFY(armedIn(clock, 1000, 2000));
        clock.advance(2s);
        QTRY_COMPARE(opened.size(), 1);
        QTRY_COMPARE(status->text(), u"Connecté"_s);

        channel->broadcast(
            R"({"type":"profile","profile":{"role":"prof","etablissement":"Nord"}})");
        QTRY_COMPARE(status->text(), u"Profil: prof / Nord"_s);
        QCOMPARE(testsupport::devPost(server, u"/dev/auth_error?reason=session%20close"_s), 200);
        QTRY_COMPARE(err->text(), u"  Auth échoué: session close"_s);
    }

private:
    // The dev server's channel on 127.0.0.1, sending nothing of its own; null when it cannot
    // listen.
    static devserver::Channel* quietChannel(devserver::Server& server) {
        devserver::Channel* channel = devserver::installChannel(server);
        channel->setLogging(false);
        channel->setGreetingReply({});
        return server.listenLocal() != 0 ? channel : nullptr;
    }
};

QTEST_MAIN(TestChannelWiring)
#include "tst_channelwiring.moc"
