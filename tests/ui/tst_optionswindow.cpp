/*
 * Drives the Options window through its own buttons and checks the dialogs and windows that
 * follow. A local server supplies the update answers, while scripts named pacman and sudo stand in
 * for the real commands. open() joins these into a service and a window, so routes, scripts and
 * settings must be ready before it or before the click. Message boxes are handled by answerNext(),
 * which has to be armed before the click that raises one, because the click returns only after the
 * box is closed.
 */
#include "devserver/server.h"
#include "ui/optionswindow.h"
#include "ui/theme.h"
#include "ui/widgets.h"
#include "update/service.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <memory>
#include <optional>

#include "desktop.h"
#include "standin.h"
#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

// What a message box showed, and over which window.
struct Seen {
    QString title;
    QString text;
    // Kept only to compare with the expected window, not to be used after the box has closed.
    QWidget* parent = nullptr;
    // Stays false until a box has appeared, which tells "no dialog" apart from a dialog with empty
    // text.
    bool shown = false;
};

// Records the next message box, then closes it with `button` (or by its frame when null).
std::shared_ptr<Seen> answerNext(const char* button = "ok", std::function<void()> before = {}) {
    // Shared between the test and the handler, because the handler fills it in later, while the
    // test is still inside a click.
    auto seen = std::make_shared<Seen>();
    testsupport::answerNextMessageBox([seen, button, before](QMessageBox* box) {
        *seen = {box->windowTitle(), box->text(), box->parentWidget(), true};
        // Runs while the box is still open: closing it lets the code under test go on and raise
        // its next box, so a handler for that one must be armed by now.
        if (before) {
            before();
        }
        // "ok" and "frame" are special words; anything else is taken as the object name of a
        // button, such as "yesButton", which must exist in the box.
        if (qstrcmp(button, "ok") == 0) {
            box->button(QMessageBox::Ok)->click();
        } else if (qstrcmp(button, "frame") == 0) {
            box->close();
        } else {
            box->findChild<QPushButton*>(QString::fromLatin1(button))->click();
        }
    });
    return seen;
}

// A stand-in sudo that notes its pid and arguments, then runs `tail`.
QByteArray sudoScript(const QString& dir, const QByteArray& tail) {
    const QByteArray d = QFile::encodeName(dir);
    // $$ is the shell's pid, and a tail that starts with exec keeps that pid, so the file names
    // the process that has to be ended. The arguments are written one per line. The path stands in
    // single quotes, so it must not contain one itself.
    return "echo $$ > '" + d + "/pid'\nprintf '%s\\n' \"$@\" > '" + d + "/args'\n" + tail;
}

QWidget* updateWindow() {
    // The update window is not handed back to the test, so it is looked up among the top-level
    // widgets. A hidden one does not count, and null means none is open.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == u"updateWindow"_s && w->isVisible()) {
            return w;
        }
    }
    return nullptr;
}

// check() uses both ways: the up-to-date rows must show exactly these texts, and the error rows
// must show neither.
const QString upToDateTitle = u"À jour"_s;
const QString upToDateText = u"Vous avez déjà la dernière version."_s;

}  // namespace

class TestOptionsWindow final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        ui::installTheme(*qApp, ui::LightTheme());
        // One server serves the whole run, and its base URL is used only once listening has
        // succeeded.
        QVERIFY(server_.listenLocal() != 0);
    }
    void init() {
        // Each data row gets new directories and default settings, so neither a lock file nor the
        // short removal bounds of uninstall() reach the next row. root_ comes first because
        // lockFile() below is a path inside it.
        root_.emplace();
        bin_.emplace();
        settings_ = {};
        // Points the package lock at a file of the test's own, so a real pacman at work on the
        // machine does not matter; the short times keep the busy row quick.
        settings_.installSteps.packageLock = {lockFile(), std::chrono::milliseconds(300),
                                              std::chrono::milliseconds(20)};
    }
    void cleanup() {
        // Windows left open by a row are deleted here, otherwise updateWindow() could find one
        // from an earlier row. The list is a copy, so deleting while walking it does not disturb
        // the loop.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            delete w;
        }
        bin_.reset();
    }

    void composition() {
        QMainWindow master;
        master.show();
        QPointer<QWidget> window = open(server_.baseUrl(), &master);
        QCOMPARE(window->windowTitle(), u"Options"_s);
        QVERIFY(window->isWindow());
        // Although the main window was passed in, it must not become the Qt parent: the Options
        // window stands on its own.
        QVERIFY(window->parentWidget() == nullptr);
        QVERIFY(window->width() >= 420 && window->height() >= 260);
        auto* title = window->findChild<QLabel*>(u"titleLbl"_s);
        QVERIFY(title);
        QCOMPARE(title->text(), u"Options"_s);
        QVERIFY(title->font().bold());
        QCOMPARE(title->alignment(), Qt::AlignCenter);
        auto* maj = window->findChild<QPushButton*>(u"majBtn"_s);
        QVERIFY(maj);
        QCOMPARE(maj->text(), u"Vérifier les mises à jour"_s);
        QVERIFY(!maj->icon().isNull());
        QCOMPARE(ui::importanceOf(maj), ui::Importance::Medium);
        auto* uninstall = window->findChild<QPushButton*>(u"uninstallBtn"_s);
        QVERIFY(uninstall);
        QCOMPARE(uninstall->text(), u"Désinstaller le logiciel"_s);
        QVERIFY(uninstall->icon().isNull());
        QCOMPARE(ui::importanceOf(uninstall), ui::Importance::Danger);
        QVERIFY(title->y() < maj->y() && maj->y() < uninstall->y());

        // Closing it closes only itself, and it goes away.
        window->close();
        // The QPointer turns null when the widget is destroyed, not merely hidden, and that may
        // take a few turns of the event loop, hence the retry.
        QTRY_VERIFY(!window);
        QVERIFY(master.isVisible());
    }

    // Tab goes from one button to the other, the first one focused at first; Escape closes
    // the window.
    void keyboard() {
        QPointer<QWidget> window = open(server_.baseUrl());
        QVERIFY(testsupport::showActive(window));
        // Focus may arrive a little after the window becomes active, so it is waited for before
        // its name is read.
        QTRY_VERIFY(QApplication::focusWidget());
        QCOMPARE(QApplication::focusWidget()->objectName(), u"majBtn"_s);
        QCOMPARE(testsupport::tabCycle(window->findChild<QWidget*>(u"majBtn"_s)),
                 u"majBtn, uninstallBtn"_s);
        QCOMPARE(testsupport::accessibleText(window->findChild<QWidget*>(u"majBtn"_s)),
                 u"Vérifier les mises à jour"_s);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!window);
    }

    // "À jour" only for a real answer that offers nothing new: no offer, an empty sha256, or the
    // installed version. A check that could not be made says why in the error dialog; any other
    // offer opens the update window.
    void check_data() {
        QTest::addColumn<QString>("server");  // "up", "down" or "tls" (TLS refused)
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("retryAfter");
        QTest::addColumn<QByteArray>("metadata");
        QTest::addColumn<QString>("outcome");  // "up to date", "offered", or the error's text
        // Common start of the error texts. An outcome ending in "*" fixes only this start, for
        // causes whose exact wording the test leaves open.
        const QString cannot = u"Impossible de vérifier les mises à jour : "_s;
        QTest::newRow("null") << u"up"_s << 200 << QByteArray() << QByteArray("null")
                              << u"up to date"_s;
        QTest::newRow("empty sha256")
            << u"up"_s << 200 << QByteArray() << QByteArray(R"({"version":"1.4.0","sha256":""})")
            << u"up to date"_s;
        QTest::newRow("installed version")
            << u"up"_s << 200 << QByteArray()
            << QByteArray(R"({"version":"1.3.0","sha256":"ab12"})") << u"up to date"_s;
        QTest::newRow("newer version")
            << u"up"_s << 200 << QByteArray()
            << QByteArray(R"({"version":"1.4.0","sha256":"ab12"})") << u"offered"_s;
        QTest::newRow("server down")
            << u"down"_s << 200 << QByteArray() << QByteArray() << cannot + u"*"_s;
        QTest::newRow("TLS refused")
            << u"tls"_s << 200 << QByteArray() << QByteArray("null") << cannot + u"*"_s;
        // Retry-After is in seconds: 120 is shown to the user as 2 min.
        QTest::newRow("503 with Retry-After")
            << u"up"_s << 503 << QByteArray("120") << QByteArray("{}")
            << cannot + u"le serveur est surchargé (HTTP 503), réessayez dans 2 min"_s;
        QTest::newRow("404") << u"up"_s << 404 << QByteArray() << QByteArray("{}")
                             << cannot + u"le serveur a répondu HTTP 404"_s;
        QTest::newRow("not metadata")
            << u"up"_s << 200 << QByteArray() << QByteArray("<html>captive portal</html>")
            << cannot + u"*"_s;
    }
    void check() {
        QFETCH(QString, server);
        QFETCH(int, status);
        QFETCH(QByteArray, retryAfter);
        QFETCH(QByteArray, metadata);
        QFETCH(QString, outcome);
        devserver::Reply reply = devserver::jsonReply(status, metadata);
        if (!retryAfter.isEmpty()) {
            reply.extraHeaders.append(qMakePair(QByteArray("Retry-After"), retryAfter));
        }
        // The server outlives the row, so each row sets the route again, including those that
        // never reach it.
        server_.routeReply("GET", u"/api/update"_s, reply);
        // The installed version, as pacman would tell it.
        bin_->script(u"pacman"_s, "echo 'velmorand-client 1.3.0-1'");
        QString base = server_.baseUrl();
        if (server == u"down"_s) {
            base = testsupport::unreachableBaseUrl();
        } else if (server == u"tls"_s) {
            base.replace(u"http://"_s, u"https://"_s);  // a TLS hello to a plain HTTP server
        }
        QWidget* window = open(base);
        // An offer opens a window instead of a message box, so no answer is armed here; the last
        // check makes sure no modal dialog came up as well.
        if (outcome == u"offered"_s) {
            window->findChild<QPushButton*>(u"majBtn"_s)->click();
            QVERIFY(updateWindow());
            QCOMPARE(updateWindow()->findChild<QLabel*>(u"titleLbl"_s)->text(),
                     u"Nouvelle version disponible : v1.4.0"_s);
            QVERIFY(!QApplication::activeModalWidget());
            return;
        }
        // Armed before the click, which does not return while the box waits for an answer.
        const auto seen = answerNext();
        window->findChild<QPushButton*>(u"majBtn"_s)->click();
        QVERIFY(seen->shown);
        QCOMPARE(seen->parent, window);
        QVERIFY(!updateWindow());
        if (outcome == u"up to date"_s) {
            QCOMPARE(seen->title, upToDateTitle);
            QCOMPARE(seen->text, upToDateText);
            return;
        }
        QVERIFY(seen->title != upToDateTitle);
        QVERIFY(seen->text != upToDateText);
        if (outcome.endsWith(u'*')) {
            // chopped(1) drops the "*" and leaves the fixed start.
            QVERIFY2(seen->text.startsWith(outcome.chopped(1)), qPrintable(seen->text));
            // outcome still counts its "*", so the text must run at least 5 characters past the
            // fixed start.
            QVERIFY(seen->text.size() > outcome.size() + 3);  // a cause follows
        } else {
            QCOMPARE(seen->text, outcome);
        }
    }

    // The removal asks first; only "Oui" runs `sudo pacman -R`, whose end is reported over the
    // Options window. A command that outlives its bound is ended.
    void uninstall_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QByteArray>("sudoTail");
        QTest::addColumn<QString>("title");  // empty: no second dialog
        QTest::addColumn<QString>("text");
        QTest::newRow("no") << QByteArray("noButton") << QByteArray("exit 0") << QString()
                            << QString();
        QTest::newRow("dismissed")
            << QByteArray("frame") << QByteArray("exit 0") << QString() << QString();
        QTest::newRow("removed") << QByteArray("yesButton") << QByteArray("exit 0") << u"Terminé"_s
                                 << u"Velmorand Client a été désinstallé."_s;
        // What sudo prints is not part of the expected text; only its exit status is reported.
        QTest::newRow("sudo refuses")
            << QByteArray("yesButton") << QByteArray("echo 'sudo: a password is required'\nexit 1")
            << u"Erreur"_s << u"Échec désinstallation: exit status 1"_s;
        // Another program holds pacman's lock past the limit: named, and sudo never runs.
        QTest::newRow("pacman busy")
            << QByteArray("yesButton") << QByteArray("exit 0") << u"Erreur"_s
            << u"Échec désinstallation: le gestionnaire de paquets est occupé (%lock)"_s;
        // The sleep of 30 s far outlasts the 400 ms bound, and exec lets it take over the pid that
        // the script noted.
        QTest::newRow("past the bound")
            << QByteArray("yesButton") << QByteArray("exec sleep 30") << u"Erreur"_s
            << u"Échec désinstallation: délai dépassé (400 ms), commande arrêtée"_s;
        // A signal ignored by the shell stays ignored after exec, so the sleep does not react to
        // TERM and has to be ended by force once the grace time is over.
        QTest::newRow("deaf to the stop request")
            << QByteArray("yesButton") << QByteArray("trap '' TERM\nexec sleep 30") << u"Erreur"_s
            << u"Échec désinstallation: délai dépassé (400 ms), commande arrêtée"_s;
    }
    void uninstall() {
        QFETCH(QByteArray, answer);
        QFETCH(QByteArray, sudoTail);
        QFETCH(QString, title);
        QFETCH(QString, text);
        // Installed even for the rows where sudo must not run: the missing args file is then the
        // proof that it did not.
        bin_->script(u"sudo"_s, sudoScript(bin_->dir(), sudoTail));
        // Read before the replacement below removes the marker. The rows cannot hold the real
        // path, since init() makes a new root_ after they are built.
        const bool busy = text.contains(u"%lock"_s);
        text.replace(u"%lock"_s, lockFile());
        if (busy) {
            // The file only has to exist to count as a held lock; closing it right away leaves it
            // in place.
            QVERIFY(QFile(lockFile()).open(QIODevice::WriteOnly));
        }
        // Set before open(), which passes settings_ on to the window.
        settings_.removalBound = std::chrono::milliseconds(400);
        settings_.removalGrace = std::chrono::milliseconds(400);
        QWidget* window = open(server_.baseUrl());

        // The result's dialog is awaited only once "Oui" was pressed.
        std::shared_ptr<Seen> result;
        // The second answer is armed from inside the first box, just before its button is pressed.
        // Capturing locals by reference works because the box is answered within the click below,
        // while they are still alive.
        const auto confirm = answerNext(answer.constData(), [&result, &title] {
            if (!title.isEmpty()) {
                result = answerNext();
            }
        });
        QElapsedTimer clock;
        clock.start();
        window->findChild<QPushButton*>(u"uninstallBtn"_s)->click();
        QVERIFY(confirm->shown);
        QCOMPARE(confirm->title, u"Désinstaller"_s);
        QCOMPARE(confirm->text, u"Retirer Velmorand Client proprement (pacman -R) ?"_s);
        QCOMPARE(confirm->parent, window);
        if (title.isEmpty()) {
            // The removal runs inside the click, its commands included: once the click has
            // returned, any command it would have run has run.
            QVERIFY(!QFile::exists(bin_->path(u"args"_s)));
            QVERIFY(!result);
            return;
        }
        // One argument per line, as the script wrote them. When the lock is held, sudo has written
        // nothing and the result is empty.
        QCOMPARE(testsupport::readFile(bin_->path(u"args"_s)),
                 busy ? QByteArray() : QByteArray("pacman\n-R\n--noconfirm\nvelmorand-client\n"));
        QVERIFY(result && result->shown);
        QCOMPARE(result->title, title);
        QCOMPARE(result->text, text);
        QCOMPARE(result->parent, window);
        if (text.contains(u"délai"_s)) {
            // The lower limit shows that the command was given its full 400 ms. The upper one lies
            // well below the 30 s sleep, so it was ended and not waited out; even the deaf command
            // needs only about 400 + 400 ms.
            QVERIFY(clock.elapsed() >= 400);
            QVERIFY(clock.elapsed() < 10000);
            const pid_t pid = testsupport::readFile(bin_->path(u"pid"_s)).trimmed().toInt();
            // toInt() gives 0 for an empty or malformed file, and kill() with pid 0 would address
            // the test's own process group.
            QVERIFY(pid > 0);
            // Signal 0 sends nothing and only asks whether the pid exists. A process that ended
            // but was not reaped would still answer 0.
            QCOMPARE(::kill(pid, 0), -1);  // ended and reaped
        }
    }

private:
    // Valid only after init() has filled root_.
    QString lockFile() const { return root_->filePath(u"db.lck"_s); }

    // Makes a new service for each window, with root_ as both the update directory and the place
    // of its log. The metadata limit of 5 s keeps a check that gets no answer from stalling the
    // run.
    QWidget* open(const QString& baseURL, QWidget* parent = nullptr) {
        update::ServiceOptions options;
        options.updateRoot = root_->path();
        options.limits.meta = std::chrono::seconds(5);
        const auto service =
            update::NewService(baseURL, update::NewLoggerIn(root_->path()), options);
        return ui::OpenConfigWindow(*qApp, parent, service, settings_);
    }

    devserver::Server server_;
    // Optional so that init() can replace the directory for each row: emplace() destroys the old
    // one, files included, before it makes the next.
    std::optional<QTemporaryDir> root_;
    std::optional<testsupport::StandInPath> bin_;
    ui::OptionsSettings settings_;
};

QTEST_MAIN(TestOptionsWindow)
#include "tst_optionswindow.moc"
