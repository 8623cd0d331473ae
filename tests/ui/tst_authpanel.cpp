/*
 * Drives the sign-in and registration panel through its named widgets, against a local accounts
 * server and a temporary HOME. Each run gets a fresh server, home and window from init();
 * makePanel() then places a panel whose callbacks append sessions to two lists. The checks read
 * those lists, the requests the server recorded and the widgets now in the window. A message box
 * blocks the click that opens it, so expectDialog() has to be called before that click.
 */
#include "auth/session.h"
#include "devserver/server.h"
#include "ui/authpanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTcpServer>
#include <QtTest>

#include <memory>

#include "accountsserver.h"
#include "desktop.h"
#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

// What a message box showed, copied while it was open. The parent is kept only to be compared with
// the test's window.
struct Dialog {
    QString title;
    QString text;
    QWidget* parent = nullptr;
};

// Arms an answer for the next message box: records what it shows, then presses OK.
std::shared_ptr<Dialog> expectDialog() {
    // The caller and the armed answer share this record, so it stays valid whichever of them ends
    // first. If no box shows, the fields keep their empty defaults and the caller's comparison
    // with the expected text fails.
    auto seen = std::make_shared<Dialog>();
    testsupport::answerNextMessageBox([seen](QMessageBox* box) {
        *seen = {box->windowTitle(), box->text(), box->parentWidget()};
        // Pressed last, because it closes the box whose texts and parent were just read.
        box->button(QMessageBox::Ok)->click();
    });
    return seen;
}

}  // namespace

// Qt Test runs the private slots as tests. A slot ending in _data supplies the rows for the slot
// it is named after, and init() and cleanup() run around each row, so nothing kept in the members
// passes from one row to the next.
class TestAuthPanel final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        server_ = testsupport::startAccountsServer();
        QVERIFY(server_);
        // A fresh home for each row: signInAndOut() leaves its session file behind, and another
        // panel finding it would start signed in.
        home_ = std::make_unique<testsupport::TempHome>();
        window_ = std::make_unique<QMainWindow>();
        window_->resize(500, 700);
        logins_.clear();
        logouts_.clear();
    }
    void cleanup() {
        // The window goes first, while the server and the home its panel works with still exist.
        window_.reset();
        home_.reset();
        server_.reset();
        // Objects released with deleteLater() are deleted here instead of living on into the next
        // row; fieldWidth() requires that no top-level widget is left once it has dropped its
        // window.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The expected width is the window's width less 24, kept between 220 and 460. So 200 gives
    // 176, raised to 220; 245 gives 221, the first value above the lower limit; 483 gives 459 and
    // 484 reaches the upper limit. With no window the upper limit is used.
    void fieldWidth_data() {
        QTest::addColumn<int>("canvas");  // -1: no window at all
        QTest::addColumn<float>("expected");
        QTest::newRow("no window") << -1 << 460.0f;
        QTest::newRow("200") << 200 << 220.0f;
        QTest::newRow("244") << 244 << 220.0f;
        QTest::newRow("245") << 245 << 221.0f;
        QTest::newRow("400") << 400 << 376.0f;
        QTest::newRow("483") << 483 << 459.0f;
        QTest::newRow("484") << 484 << 460.0f;
        QTest::newRow("1200") << 1200 << 460.0f;
    }
    void fieldWidth() {
        QFETCH(int, canvas);
        QFETCH(float, expected);
        // The window from init() would be measured in place of the row's own, or would spoil the
        // row that wants none.
        window_.reset();
        QVERIFY(QApplication::topLevelWidgets().isEmpty());
        std::unique_ptr<QWidget> window;
        if (canvas >= 0) {
            window = std::make_unique<QWidget>();
            // The window is never shown; its width counts all the same.
            window->resize(canvas, 300);
        }
        QCOMPARE(ui::fieldWidth(), expected);
    }

    // Every widget of the signed-out view: its tab, row, kind, text and cell.
    void signedOutWidgets_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("tab");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");  // placeholder of entries, label of the others
        const auto add = [](const char* name, int tab, int row, const char* kind,
                            const QString& text) {
            // `row` is the position in the tab's layout, counted from 0, so the order of the calls
            // below is the order on screen.
            QTest::newRow(name) << QString::fromLatin1(name) << tab << row
                                << QString::fromLatin1(kind) << text;
        };
        add("loginEntry", 0, 0, "entry", u"Login ou courriel"_s);
        add("passEntry", 0, 1, "password", u"Mot de passe"_s);
        add("connBtn", 0, 2, "button", u"Se connecter"_s);
        add("regLogin", 1, 0, "entry", u"Login (3+ car.)"_s);
        add("regEmail", 1, 1, "entry", u"Courriel"_s);
        add("regPrenom", 1, 2, "entry", u"Prénom"_s);
        add("regNom", 1, 3, "entry", u"Nom"_s);
        // This is the placeholder, which a select shows only while nothing is chosen; FR is chosen
        // from the start, so the two are checked apart.
        add("regPays", 1, 4, "select", u"(Select one)"_s);
        add("regLangue", 1, 5, "entry", u"Langue (fr, en…)"_s);
        add("regDN", 1, 6, "entry", u"Date naissance (AAAA-MM-JJ)"_s);
        add("regPass", 1, 7, "password", u"Mot de passe (8+ car.)"_s);
        add("regCRGPD", 1, 8, "check", u"J'accepte le traitement RGPD (confidentialité)"_s);
        add("regCNews", 1, 9, "check", u"Recevoir les actualités Velmorand"_s);
        // The box is hidden at first but keeps its place in the layout, so the button after it is
        // still at row 11.
        add("regCParent", 1, 10, "check", u"Parent : consentement pour enfant <15 ans"_s);
        add("regBtn", 1, 11, "button", u"Créer un compte"_s);
    }
    void signedOutWidgets() {
        QFETCH(QString, name);
        QFETCH(int, tab);
        QFETCH(int, row);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        // Set before the panel is built, since the cells take their width at that moment: 300 - 24
        // = 276.
        window_->resize(300, 700);
        makePanel();
        auto* tabs = find<QTabWidget>(u"tabs"_s);
        QVERIFY(tabs);
        QCOMPARE(tabs->count(), 2);
        QCOMPARE(tabs->tabText(0), u"Connexion"_s);
        QCOMPARE(tabs->tabText(1), u"Inscription"_s);
        QCOMPARE(tabs->currentIndex(), 0);

        auto* widget = find<QWidget>(name);
        QVERIFY(widget);
        QLayout* rows = tabs->widget(tab)->layout();
        // The layout holds a wrapper around each widget, not the widget itself, hence the
        // comparison with its parent. itemAt() returns null past the last row, so that is tested
        // first.
        QVERIFY(rows->itemAt(row) && rows->itemAt(row)->widget() == widget->parentWidget());
        // A cell of its own, fieldWidth x 44 when it was built.
        const QSize cell(276, 44);
        // Equal minimum and maximum sizes fix the cell, so a later resize of the window cannot
        // stretch it.
        QCOMPARE(widget->parentWidget()->minimumSize(), cell);
        QCOMPARE(widget->parentWidget()->maximumSize(), cell);
        QCOMPARE(widget->size(), cell);

        // What a screen reader says: the placeholder of an entry, the question of the select,
        // the text of the others.
        // On Linux Qt names a select by its value and labels it through a relation.
        QCOMPARE(testsupport::accessibleText(widget), kind == u"select" ? u"FR"_s : text);
        if (kind == u"select") {
            QCOMPARE(testsupport::accessibleLabel(widget), u"Pays"_s);
        }
        // A password entry has the same role as a plain one; what sets it apart is the echo mode,
        // checked below.
        const QMap<QString, QAccessible::Role> roles{{u"entry"_s, QAccessible::EditableText},
                                                     {u"password"_s, QAccessible::EditableText},
                                                     {u"select"_s, QAccessible::ComboBox},
                                                     {u"check"_s, QAccessible::CheckBox},
                                                     {u"button"_s, QAccessible::Button}};
        QCOMPARE(testsupport::accessibleRole(widget), roles.value(kind));

        if (kind == u"entry" || kind == u"password") {
            auto* entry = qobject_cast<QLineEdit*>(widget);
            QVERIFY(entry);
            QCOMPARE(entry->placeholderText(), text);
            QCOMPARE(entry->echoMode(),
                     kind == u"password" ? QLineEdit::Password : QLineEdit::Normal);
            QCOMPARE(entry->text(), name == u"regLangue" ? u"fr"_s : QString());
        } else if (kind == u"select") {
            auto* select = qobject_cast<QComboBox*>(widget);
            QVERIFY(select);
            QCOMPARE(select->placeholderText(), text);
            QStringList options;
            for (int i = 0; i < select->count(); ++i) {
                options.append(select->itemText(i));
            }
            QCOMPARE(options,
                     QStringList({u"FR"_s, u"BE"_s, u"CH"_s, u"CA"_s, u"US"_s, u"GB"_s, u"ES"_s,
                                  u"DE"_s, u"LU"_s, u"MC"_s, u"SN"_s, u"MA"_s, u"TN"_s, u"CM"_s}));
            QCOMPARE(select->currentText(), u"FR"_s);
        } else if (kind == u"check") {
            auto* box = qobject_cast<QCheckBox*>(widget);
            QVERIFY(box);
            QCOMPARE(box->text(), text);
            QVERIFY(!box->isChecked());
            // isHidden() tells whether the widget itself was hidden. The window is never shown in
            // this test, so isVisible() would be false for every widget and prove nothing.
            QCOMPARE(box->isHidden(), name == u"regCParent");
        } else {
            auto* button = qobject_cast<QPushButton*>(widget);
            QVERIFY(button);
            QCOMPARE(button->text(), text);
        }
    }

    // A restorable stored session is reported before AuthPanel returns, without asking the
    // service; anything else opens the signed-out view silently.
    void restore_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("line");  // null: the signed-out view
        // The profile line joins login and role with a dash. A session whose profile is null is
        // restored as well, and its line is the dash alone.
        QTest::newRow("with profile")
            << QByteArray(
                   R"({"access_token":"a","refresh_token":"r","profile":{"login":"alice","role":"eleve"}})")
            << u"alice — eleve"_s;
        QTest::newRow("without profile")
            << QByteArray(R"({"access_token":"a","refresh_token":"r","profile":null})") << u"—"_s;
        // An access token and a profile are not enough: without a refresh token the session is not
        // restored.
        QTest::newRow("empty refresh token")
            << QByteArray(R"({"access_token":"a","refresh_token":"","profile":{"login":"alice"}})")
            << QString();
        // A complete JSON object followed by stray text; the whole file is refused, not read up to
        // the end of the object.
        QTest::newRow("damaged file") << QByteArray(R"({"refresh_token":"r"} x)") << QString();
    }
    void restore() {
        QFETCH(QByteArray, stored);
        QFETCH(QString, line);
        const QString file = *auth::sessionFile();
        // The home is new, so the directory of the session file may not exist yet.
        QDir().mkpath(QFileInfo(file).path());
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(stored);
        // Closing flushes the bytes to disk before the panel opens the file for itself.
        out.close();

        QWidget* panel = ui::AuthPanel(server_->baseUrl(), recordLogin(), recordLogout());
        QCOMPARE(logins_.size(), line.isNull() ? 0 : 1);  // already, before any placing
        window_->setCentralWidget(panel);
        QVERIFY(server_->requests().isEmpty());
        if (line.isNull()) {
            // The two views exclude each other: the tabs belong to the signed-out one and discBtn
            // to the signed-in one, so each branch checks that one is there and the other is not.
            QVERIFY(find<QTabWidget>(u"tabs"_s));
            QVERIFY(!find<QPushButton>(u"discBtn"_s));
            return;
        }
        QCOMPARE(logins_.first().RefreshToken, u"r"_s);
        QVERIFY(!find<QTabWidget>(u"tabs"_s));
        QCOMPARE(find<QLabel>(u"profileLbl"_s)->text(), line);
        QCOMPARE(find<QPushButton>(u"discBtn"_s)->text(), u"Se déconnecter"_s);
    }

    void signInAndOut() {
        window_->resize(300, 700);
        makePanel();
        // Whatever was typed in the other tab is gone after signing in and out.
        find<QLineEdit>(u"regLogin"_s)->setText(u"zoe"_s);
        // Index 3 is CA, different from the preset FR, so the check after signing out can tell a
        // fresh form from the old one.
        find<QComboBox>(u"regPays"_s)->setCurrentIndex(3);
        find<QLineEdit>(u"regLangue"_s)->setText(u"en"_s);
        find<QLineEdit>(u"regDN"_s)->setText(QDate::currentDate().toString(u"yyyy-MM-dd"_s));
        find<QCheckBox>(u"regCParent"_s)->setChecked(true);
        find<QCheckBox>(u"regCRGPD"_s)->setChecked(true);
        find<QTabWidget>(u"tabs"_s)->setCurrentIndex(1);

        find<QLineEdit>(u"loginEntry"_s)->setText(u"demo"_s);
        find<QLineEdit>(u"passEntry"_s)->setText(u"demo1234"_s);
        window_->resize(400, 700);  // cells keep their width until the next view
        QCOMPARE(find<QWidget>(u"loginEntry"_s)->width(), 276);
        // The request, the answer, the saving and the change of view are all finished when click()
        // returns, so the checks that follow need no waiting.
        find<QPushButton>(u"connBtn"_s)->click();

        QCOMPARE(server_->requestsTo(u"/api/login"_s).size(), 1);
        QCOMPARE(server_->requestsTo(u"/api/login"_s).first().body,
                 QByteArray(R"({"login":"demo","password":"demo1234"})"));
        QCOMPARE(logins_.size(), 1);
        const auth::Session session = logins_.first();
        QVERIFY(session.Profile.has_value());
        QCOMPARE(session.Profile->Role, u"enseignant"_s);
        // Saved before onLogin ran, readable by its owner only.
        const QString file = *auth::sessionFile();
        QFile stored(file);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), auth::sessionToJson(session));
        // In Qt's flags each hexadecimal digit is one class of users: 0x0070 is the group and
        // 0x0007 the others. The mask must leave nothing.
        QCOMPARE(stored.permissions() & 0x0077, QFileDevice::Permissions());

        // find() searches the whole window, so the old view must have left its tree by the time
        // click() returned.
        QVERIFY(!find<QTabWidget>(u"tabs"_s));
        QCOMPARE(find<QLabel>(u"profileLbl"_s)->text(), u"demo — enseignant"_s);
        auto* discBtn = find<QPushButton>(u"discBtn"_s);
        // The signed-in view was built after the window grew to 400, so its button has the new
        // width, 400 - 24 = 376.
        QCOMPARE(discBtn->width(), 376);

        discBtn->click();
        QCOMPARE(logouts_.size(), 1);
        QCOMPARE(logouts_.first(), session);
        // Ending the session with the service and removing the file is the callback's work.
        QVERIFY(server_->requestsTo(u"/api/logout"_s).isEmpty());
        QVERIFY(QFile::exists(file));
        QVERIFY(!find<QPushButton>(u"discBtn"_s));

        auto* tabs = find<QTabWidget>(u"tabs"_s);
        QVERIFY(tabs);
        QCOMPARE(tabs->currentIndex(), 0);
        // regLangue is missing from this list because a fresh form has it filled with "fr", which
        // is checked on its own below.
        for (const QString& name : {u"loginEntry"_s, u"passEntry"_s, u"regLogin"_s, u"regEmail"_s,
                                    u"regPrenom"_s, u"regNom"_s, u"regDN"_s, u"regPass"_s}) {
            QVERIFY2(find<QLineEdit>(name)->text().isEmpty(), qPrintable(name));
        }
        QCOMPARE(find<QComboBox>(u"regPays"_s)->currentText(), u"FR"_s);
        QCOMPARE(find<QLineEdit>(u"regLangue"_s)->text(), u"fr"_s);
        for (const QString& name : {u"regCRGPD"_s, u"regCNews"_s, u"regCParent"_s}) {
            QVERIFY2(!find<QCheckBox>(name)->isChecked(), qPrintable(name));
        }
        QVERIFY(find<QCheckBox>(u"regCParent"_s)->isHidden());
        // The session file still exists at this point, yet the new signed-out view did not restore
        // it: the count would be 2 if it had.
        QCOMPARE(logins_.size(), 1);
    }

    void signInRefused_data() {
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<QString>("message");  // %1: the base URL
        // With a wrong password the dialog repeats the service's message; with no service the
        // client words its own, naming the method and the URL.
        QTest::newRow("wrong password") << true << u"Connexion echouee: identifiants invalides"_s;
        QTest::newRow("no service") << false << u"POST « %1/api/login » : connexion refusée"_s;
    }
    void signInRefused() {
        QFETCH(bool, reachable);
        QFETCH(QString, message);
        const QString base = reachable ? server_->baseUrl() : testsupport::unreachableBaseUrl();
        makePanel(base);
        find<QLineEdit>(u"loginEntry"_s)->setText(u"demo"_s);
        find<QLineEdit>(u"passEntry"_s)->setText(u"nope"_s);
        const auto dialog = expectDialog();
        find<QPushButton>(u"connBtn"_s)->click();

        // arg() is applied only where the text has a %1, because Qt prints a warning when there is
        // nothing to replace.
        QCOMPARE(dialog->text, message.contains(u"%1"_s) ? message.arg(base) : message);
        QCOMPARE(dialog->parent, window_.get());
        QVERIFY(logins_.isEmpty());
        QVERIFY(!QFile::exists(*auth::sessionFile()));
        // Both entries keep what was typed after a refusal, so a person can correct it and try
        // again.
        QCOMPARE(find<QLineEdit>(u"loginEntry"_s)->text(), u"demo"_s);
        QCOMPARE(find<QLineEdit>(u"passEntry"_s)->text(), u"nope"_s);
    }

    void consentMissingSendsNothing() {
        makePanel();
        // Fills everything but the consent, so the missing tick is the only reason for the
        // refusal.
        fillRegistration();
        const auto dialog = expectDialog();
        find<QPushButton>(u"regBtn"_s)->click();
        QCOMPARE(dialog->text, u"Vous devez accepter le traitement RGPD."_s);
        QCOMPARE(dialog->parent, window_.get());
        // The panel checks the consent itself, before any request goes out.
        QVERIFY(server_->requests().isEmpty());
    }

    // Short entries go out as typed; the form stays as it is after the answer.
    void registration() {
        makePanel();
        find<QTabWidget>(u"tabs"_s)->setCurrentIndex(1);
        fillRegistration();
        find<QCheckBox>(u"regCRGPD"_s)->setChecked(true);
        find<QCheckBox>(u"regCNews"_s)->setChecked(true);

        auto dialog = expectDialog();
        find<QPushButton>(u"regBtn"_s)->click();
        QCOMPARE(dialog->title, u"Compte créé"_s);
        QCOMPARE(dialog->text, u"Vous pouvez vous connecter."_s);
        QCOMPARE(dialog->parent, window_.get());
        // The body is compared byte for byte, with its keys in alphabetical order. The spaces
        // around the first name are kept, BE comes from index 1 of the select, and "fr" is the
        // preset that fillRegistration() leaves alone.
        QCOMPARE(server_->requestsTo(u"/api/register"_s).first().body,
                 QByteArray(R"({"consentement_news":true,"consentement_parental":false,)"
                            R"("consentement_rgpd":true,"date_naissance":"1990-01-0",)"
                            R"("email":"zo@x.fr","langue":"fr","login":"zo","nom":"Nom",)"
                            R"("password":"x","pays":"BE","prenom":" Zoé "})"));
        QCOMPARE(find<QTabWidget>(u"tabs"_s)->currentIndex(), 1);
        QCOMPARE(find<QLineEdit>(u"regLogin"_s)->text(), u"zo"_s);
        QCOMPARE(find<QLineEdit>(u"regPass"_s)->text(), u"x"_s);
        QVERIFY(logins_.isEmpty());

        // An armed answer serves one box only, so a second is needed. The form was kept, so the
        // same login goes out again and the service now refuses it as taken.
        dialog = expectDialog();
        find<QPushButton>(u"regBtn"_s)->click();
        QCOMPARE(dialog->text, u"Login ou email deja utilise"_s);
    }

    // Enter in a form's entry, or on its focused button, presses that button.
    void enterSubmits_data() {
        QTest::addColumn<QString>("widget");
        QTest::addColumn<bool>("signIn");
        for (const char* name : {"loginEntry", "passEntry", "connBtn"}) {
            QTest::newRow(name) << QString::fromLatin1(name) << true;
        }
        // The select and the check boxes are not in the list, being neither entries nor buttons.
        for (const char* name : {"regLogin", "regEmail", "regPrenom", "regNom", "regLangue",
                                 "regDN", "regPass", "regBtn"}) {
            QTest::newRow(name) << QString::fromLatin1(name) << false;
        }
    }
    void enterSubmits() {
        QFETCH(QString, widget);
        QFETCH(bool, signIn);
        makePanel();
        // A widget gets the keyboard focus only in an active window, so the window is shown here,
        // unlike in the tests that call click().
        QVERIFY(testsupport::showActive(window_.get()));
        // Filled for the registration rows too: if Enter pressed the wrong button there, the
        // sign-in would succeed and `logins_` would not stay empty.
        find<QLineEdit>(u"loginEntry"_s)->setText(u"demo"_s);
        find<QLineEdit>(u"passEntry"_s)->setText(u"demo1234"_s);
        // The form under test has to be on the current tab, as a widget on a hidden page cannot
        // take the focus.
        find<QTabWidget>(u"tabs"_s)->setCurrentIndex(signIn ? 0 : 1);
        // Unticked consent: the registration stops at its first check, with its dialog.
        const auto dialog = signIn ? nullptr : expectDialog();
        auto* target = find<QWidget>(widget);
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Return);
        if (signIn) {
            QCOMPARE(logins_.size(), 1);
            QVERIFY(find<QLabel>(u"profileLbl"_s));
        } else {
            QCOMPARE(dialog->text, u"Vous devez accepter le traitement RGPD."_s);
            QVERIFY(logins_.isEmpty());
        }
        QVERIFY(server_->requestsTo(u"/api/register"_s).isEmpty());
    }

    // Tab walks each form top to bottom; the parental box joins in when it shows.
    void tabOrder_data() {
        QTest::addColumn<int>("tab");
        QTest::addColumn<bool>("parentShown");
        QTest::addColumn<QStringList>("order");
        // The name Qt gives the tab row of a QTabWidget. It comes last because the walk starts at
        // the form's first entry.
        const QString bar = u"qt_tabwidget_tabbar"_s;
        QTest::newRow("Connexion")
            << 0 << false << QStringList{u"loginEntry"_s, u"passEntry"_s, u"connBtn"_s, bar};
        QStringList form{u"regLogin"_s, u"regEmail"_s,  u"regPrenom"_s, u"regNom"_s,
                         u"regPays"_s,  u"regLangue"_s, u"regDN"_s,     u"regPass"_s,
                         u"regCRGPD"_s, u"regCNews"_s,  u"regBtn"_s,    bar};
        QTest::newRow("Inscription") << 1 << false << form;
        // Index 10 lies after regCNews, at 9, and before regBtn, which moves to 11. The row added
        // above has its own copy of the list and is not changed.
        form.insert(10, u"regCParent"_s);
        QTest::newRow("Inscription, parental box") << 1 << true << form;
    }
    void tabOrder() {
        QFETCH(int, tab);
        QFETCH(bool, parentShown);
        QFETCH(QStringList, order);
        makePanel();
        QVERIFY(testsupport::showActive(window_.get()));
        find<QTabWidget>(u"tabs"_s)->setCurrentIndex(tab);
        if (parentShown) {
            // Someone born today is under 15, so this date makes the box show.
            find<QLineEdit>(u"regDN"_s)->setText(QDate::currentDate().toString(u"yyyy-MM-dd"_s));
        }
        QCOMPARE(testsupport::tabCycle(find<QWidget>(order.first())), order.join(u", "_s));
    }

    // The focus starts in the first empty entry of the view or tab shown, on "Se déconnecter"
    // when signed in.
    void initialFocus() {
        makePanel();
        QVERIFY(testsupport::showActive(window_.get()));
        const auto focused = [] {
            QWidget* w = QApplication::focusWidget();
            // No focus at all gives an empty name, so a comparison fails with a message instead of
            // a crash.
            return w ? w->objectName() : QString();
        };
        // The focus may arrive only once events are processed, so this check retries; after a
        // change of tab it has moved at once and is compared directly.
        QTRY_COMPARE(focused(), u"loginEntry"_s);
        auto* tabs = find<QTabWidget>(u"tabs"_s);
        tabs->setCurrentIndex(1);
        QCOMPARE(focused(), u"regLogin"_s);
        find<QLineEdit>(u"loginEntry"_s)->setText(u"demo"_s);
        tabs->setCurrentIndex(0);
        // The login was filled while its tab was hidden, so the first empty entry is now the
        // password.
        QCOMPARE(focused(), u"passEntry"_s);
        // Arrow keys on the tab row move between tabs and leave the focus there.
        tabs->tabBar()->setFocus();
        QTest::keyClick(tabs->tabBar(), Qt::Key_Right);
        QCOMPARE(tabs->currentIndex(), 1);
        QCOMPARE(focused(), u"qt_tabwidget_tabbar"_s);

        // The registration tab is the current one here. setText() and click() also work on widgets
        // of a hidden page.
        find<QLineEdit>(u"passEntry"_s)->setText(u"demo1234"_s);
        find<QPushButton>(u"connBtn"_s)->click();
        QTRY_COMPARE(focused(), u"discBtn"_s);
        find<QPushButton>(u"discBtn"_s)->click();
        QTRY_COMPARE(focused(), u"loginEntry"_s);
    }

    // The box follows the date as it is typed; once ticked it is sent ticked, shown or not.
    void parentalBoxInForm() {
        makePanel();
        fillRegistration();
        auto* date = find<QLineEdit>(u"regDN"_s);
        date->clear();
        auto* box = find<QCheckBox>(u"regCParent"_s);
        // Ten years before today, so the child stays under 15 whenever the test runs.
        const QString child = QDate::currentDate().addYears(-10).toString(u"yyyy-MM-dd"_s);
        // Nine of the ten characters: the date is incomplete and the box stays hidden until the
        // last digit is typed.
        QTest::keyClicks(date, child.first(9));
        QVERIFY(box->isHidden());
        QTest::keyClicks(date, child.last(1));
        QVERIFY(!box->isHidden());
        box->setChecked(true);
        // Deleting one character makes the date incomplete again, which hides the box but does not
        // clear its tick.
        QTest::keyClick(date, Qt::Key_Backspace);
        QVERIFY(box->isHidden());
        date->setText(u"1990-01-01"_s);
        QVERIFY(box->isHidden());

        find<QCheckBox>(u"regCRGPD"_s)->setChecked(true);
        const auto dialog = expectDialog();
        find<QPushButton>(u"regBtn"_s)->click();
        QCOMPARE(dialog->title, u"Compte créé"_s);
        // The date sent is that of an adult and the box is hidden, yet the value is still true.
        QVERIFY(server_->requestsTo(u"/api/register"_s)
                    .first()
                    .body.contains(R"("consentement_parental":true)"));
    }

private:
    // The callback holds a pointer to the test object, which outlives the panels: cleanup()
    // destroys the window with its panel after each row.
    ui::SessionAction recordLogin() {
        return [this](const auth::Session& s) { logins_.append(s); };
    }
    ui::SessionAction recordLogout() {
        return [this](const auth::Session& s) { logouts_.append(s); };
    }
    // An empty `base` means the test's own server. The window must have its size before this call,
    // because the panel fixes its cells' width while it is built. setCentralWidget() takes
    // ownership and deletes the panel that was there before.
    QWidget* makePanel(const QString& base = {}) {
        QWidget* panel = ui::AuthPanel(base.isEmpty() ? server_->baseUrl() : base, recordLogin(),
                                       recordLogout());
        window_->setCentralWidget(panel);
        return panel;
    }
    template <class W>
    W* find(const QString& name) const {
        // The search goes through all levels and includes hidden tabs. It gives null when the name
        // is missing or belongs to another type of widget, so the absence of a widget can be
        // checked with it.
        return window_->findChild<W*>(name);
    }
    // Fills the form with values shorter than its placeholders ask for and leaves the consent
    // unticked; a test that wants the request sent has to tick regCRGPD itself.
    void fillRegistration() {
        find<QLineEdit>(u"regLogin"_s)->setText(u"zo"_s);
        find<QLineEdit>(u"regEmail"_s)->setText(u"zo@x.fr"_s);
        find<QLineEdit>(u"regPrenom"_s)->setText(u" Zoé "_s);
        find<QLineEdit>(u"regNom"_s)->setText(u"Nom"_s);
        find<QComboBox>(u"regPays"_s)->setCurrentIndex(1);
        // One character short of a full date, so the parental box stays hidden as well.
        find<QLineEdit>(u"regDN"_s)->setText(u"1990-01-0"_s);
        find<QLineEdit>(u"regPass"_s)->setText(u"x"_s);
    }

    std::unique_ptr<devserver::Server> server_;
    std::unique_ptr<testsupport::TempHome> home_;
    std::unique_ptr<QMainWindow> window_;
    QList<auth::Session> logins_;
    QList<auth::Session> logouts_;
};

// Creates the QApplication that widgets need before it runs the tests. The include after it brings
// in the code moc generates for the class, which a Q_OBJECT class defined in a .cpp file needs.
QTEST_MAIN(TestAuthPanel)
#include "tst_authpanel.moc"
