#include "app/mainwindow.h"
#include "auth/session.h"
#include "devserver/server.h"
#include "ui/theme.h"
#include "ui/widgets.h"
#include "update/service.h"
#include "update/updatedirs.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

#include "desktop.h"
#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

class TestMainWindow final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        ui::installTheme(*qApp, ui::LightTheme());
        QVERIFY(service_.listenLocal() != 0);
        service_.routeReply("GET", u"/api/update"_s, devserver::jsonReply(200, "null"));
    }

    void composition() {
        testsupport::TempHome home;
        QMainWindow window;
        window.setWindowTitle(u"Velmorand - Client"_s);
        const auto updater = app::buildUI(*qApp, window, endpoints());
        // The accent bar needs 900 units, so the canvas is wider than 500 and the window
        // takes 820 x 600, kept no narrower than its content.
        QVERIFY(window.minimumSizeHint().width() > 900);
        QCOMPARE(window.size(), QSize(window.minimumSizeHint().width(), 600));

        auto* status = window.findChild<QLabel*>(u"statusLbl"_s);
        QVERIFY(status);
        QCOMPARE(status->text(), u"Connexion…"_s);
        QCOMPARE(status->alignment(), Qt::AlignCenter);

        auto* err = window.findChild<QLabel*>(u"errLbl"_s);
        QVERIFY(err);
        QVERIFY(err->text().isEmpty());
        QVERIFY(err->font().bold());

        auto* gear = window.findChild<QPushButton*>(u"gearBtn"_s);
        QVERIFY(gear);
        QVERIFY(gear->text().isEmpty());
        QVERIFY(!gear->icon().isNull());
        QCOMPARE(ui::importanceOf(gear), ui::Importance::Low);
        QCOMPARE(gear->toolTip(), u"Options"_s);

        auto* sep = window.findChild<QFrame*>(u"sep"_s);
        QVERIFY(sep);
        QCOMPARE(sep->minimumSize(), QSize(900, 4));
        QCOMPARE(sep->palette().color(QPalette::Window), QColor(0xE0, 0x24, 0x1B));
        QVERIFY(window.findChild<QWidget*>(u"brandLogo"_s));
        QCOMPARE(updater->baseURL(), endpoints().baseURL);
    }

    // Composed, the window reaches nothing outside the process: nothing in the home (no update
    // log), no channel. Its start opens both.
    void composedWindowWaitsForItsStart() {
        testsupport::TempHome home;
        QMainWindow window;
        const auto start = app::composeUI(*qApp, window, endpoints());
        auto* status = window.findChild<QLabel*>(u"statusLbl"_s);
        QVERIFY(status);
        QCoreApplication::processEvents();
        QVERIFY(QDir(home.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
        QCOMPARE(status->text(), u"Connexion…"_s);

        const auto updater = start();
        QVERIFY(updater);
        QVERIFY(QFileInfo::exists(home.path() + u"/.local/share/velmorand-client/update.log"_s));
        // The channel's first report (this service has no channel: a failed dial).
        QTRY_VERIFY(status->text() != u"Connexion…"_s);
    }

    // Each tap on the gear opens an Options window of its own, checking the window's service.
    void gearOpensOptions() {
        testsupport::TempHome home;
        QMainWindow window;
        app::buildUI(*qApp, window, endpoints());
        window.show();
        auto* gear = window.findChild<QPushButton*>(u"gearBtn"_s);
        gear->click();
        gear->click();
        QList<QPointer<QWidget>> options;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->windowTitle() == u"Options"_s && w->isVisible()) {
                options.append(w);
            }
        }
        QCOMPARE(options.size(), 2);
        QVERIFY(options[0]->parentWidget() == nullptr && options[1]->parentWidget() == nullptr);

        QString shown;
        testsupport::answerNextMessageBox([&shown](QMessageBox* box) {
            shown = box->windowTitle();
            box->button(QMessageBox::Ok)->click();
        });
        const qsizetype asked = service_.requestsTo(u"/api/update"_s).size();
        options[1]->findChild<QPushButton*>(u"majBtn"_s)->click();
        QCOMPARE(shown, u"À jour"_s);
        QCOMPARE(service_.requestsTo(u"/api/update"_s).size(), asked + 1);

        options[0]->close();
        QTRY_VERIFY(!options[0]);
        QVERIFY(options[1]->isVisible());
        QVERIFY(window.isVisible());
        delete options[1];
    }

    // What a screen reader meets in the main window, and the keyboard's way through it.
    void accessibleAndKeyboard() {
        testsupport::TempHome home;
        QMainWindow window;
        app::buildUI(*qApp, window, endpoints());
        QVERIFY(testsupport::showActive(&window));
        QTRY_VERIFY(QApplication::focusWidget());
        QCOMPARE(QApplication::focusWidget()->objectName(), u"loginEntry"_s);
        auto* gear = window.findChild<QWidget*>(u"gearBtn"_s);
        QCOMPARE(testsupport::tabCycle(gear),
                 u"gearBtn, qt_tabwidget_tabbar, loginEntry, passEntry, connBtn"_s);
        QCOMPARE(testsupport::accessibleText(gear), u"Options"_s);
        QCOMPARE(testsupport::accessibleRole(gear), QAccessible::Button);
        auto* logo = window.findChild<QWidget*>(u"logoImage"_s);
        QCOMPARE(testsupport::accessibleText(logo), u"Velmorand"_s);
        QCOMPARE(testsupport::accessibleRole(logo), QAccessible::Graphic);

        // The two lines are named by what they show (that each change is announced needs the
        // accessibility bus: a11y_walk).
        auto* status = window.findChild<QLabel*>(u"statusLbl"_s);
        auto* err = window.findChild<QLabel*>(u"errLbl"_s);
        QCOMPARE(testsupport::accessibleText(status, QAccessible::Description),
                 u"État de la connexion"_s);
        QCOMPARE(testsupport::accessibleText(err, QAccessible::Description), u"Message d'erreur"_s);
        app::showErrorLine(err, u"Auth échoué: expiré"_s);
        QTRY_COMPARE(testsupport::accessibleText(err), u"  Auth échoué: expiré"_s);
        status->setText(u"Déconnecté"_s);
        QCOMPARE(testsupport::accessibleText(status), u"Déconnecté"_s);
    }

    void showErrorLineIsQueued() {
        QLabel err;
        app::showErrorLine(&err, u"Auth échoué: "_s);
        QVERIFY(err.text().isEmpty());  // handed over, not done on the spot
        QTRY_COMPARE(err.text(), u"  Auth échoué: "_s);
        QCOMPARE(ui::importanceOf(&err), ui::Importance::Danger);
    }

    void wideCanvasRule_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("400") << 400 << QSize(400, 700);
        QTest::newRow("500") << 500 << QSize(500, 700);
        QTest::newRow("501") << 501 << QSize(820, 600);
    }
    void wideCanvasRule() {
        QFETCH(int, width);
        QFETCH(QSize, expected);
        QWidget first;  // the application's only window
        first.resize(width, 700);
        app::applyWideCanvasRule(*qApp);
        QCOMPARE(first.size(), expected);
    }

    // Runs the application's own loop: closing the master window must end it even though
    // another top-level window stays open.
    void closingMainWindowQuits() {
        testsupport::TempHome home;
        QMainWindow window;
        app::buildUI(*qApp, window, endpoints());
        QWidget other;  // stands for an open Options window
        other.show();
        window.show();
        QTimer::singleShot(0, &window, [&window] { window.close(); });
        QTimer::singleShot(5000, qApp, [] { QCoreApplication::exit(99); });
        QCOMPARE(QCoreApplication::exec(), 0);
    }

    // A stored session signs the window in at start without asking the service; signing
    // out ends it with the service, removes the file and leaves "Connecté".
    void accountWiring_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("status");
        QTest::newRow("with profile")
            << QByteArray(
                   R"({"access_token":"a","refresh_token":"ref-9","profile":{"role":"eleve"}})")
            << u"Connecté: eleve"_s;
        QTest::newRow("without profile")
            << QByteArray(R"({"access_token":"a","refresh_token":"ref-9","profile":null})")
            << u"Connecté: "_s;
    }
    void accountWiring() {
        QFETCH(QByteArray, stored);
        QFETCH(QString, status);
        testsupport::TempHome home;
        const QString file = *auth::sessionFile();
        QVERIFY(QDir().mkpath(QFileInfo(file).path()));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(stored) == stored.size());
        out.close();

        const qsizetype before = service_.requestsTo(u"/api/logout"_s).size();
        QMainWindow window;
        app::buildUI(*qApp, window, endpoints());
        auto* statusLbl = window.findChild<QLabel*>(u"statusLbl"_s);
        QCOMPARE(statusLbl->text(), status);
        QVERIFY(service_.requestsTo(u"/api/login"_s).isEmpty());

        // The channel's first dial (to nowhere) has said its word, so the status line's last
        // word is the sign-out's.
        QTRY_VERIFY(statusLbl->text() != status);
        auto* discBtn = window.findChild<QPushButton*>(u"discBtn"_s);
        discBtn->click();
        // Under way, the window says so and takes no second sign-out.
        QCOMPARE(discBtn->text(), u"Déconnexion…"_s);
        QVERIFY(!discBtn->isEnabled());
        QTRY_VERIFY(window.findChild<QWidget*>(u"tabs"_s));
        const auto logouts = service_.requestsTo(u"/api/logout"_s);
        QCOMPARE(logouts.size(), before + 1);
        QCOMPARE(logouts.last().body, QByteArray(R"({"refresh_token":"ref-9"})"));
        QVERIFY(!QFile::exists(file));
        QCOMPARE(statusLbl->text(), u"Connecté"_s);
        QVERIFY(window.findChild<QWidget*>(u"tabs"_s));
    }

    // Once the window is on screen, what a killed client left in the update root goes; a
    // directory that a running client holds stays.
    void staleUpdateDirectoriesSwept() {
        testsupport::TempHome home;
        const QString stale = updateRoot_.filePath(u"velmorand-update-Kil1ed"_s);
        const QString held = updateRoot_.filePath(u"velmorand-update-Runn1n"_s);
        QVERIFY(QDir().mkpath(stale + u"/g"_s) && QDir().mkpath(held));
        const auto lock = update::holdUpdateDir(held);
        QVERIFY(lock);
        QMainWindow window;
        app::buildUI(*qApp, window, endpoints());
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(stale), 10000);
        QVERIFY(QFileInfo(held).isDir());
    }

private:
    app::Endpoints endpoints() const {
        app::Endpoints e{service_.baseUrl(), service_.wsUrl()};
        e.updateRoot = updateRoot_.path();
        return e;
    }
    devserver::Server service_;
    QTemporaryDir updateRoot_;
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
