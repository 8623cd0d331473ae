/*
 * Builds the account panel and moves it between two views: sign-in and registration tabs while no
 * session is held, a profile line with a sign-out button while one is. A panel object owned by the
 * returned widget keeps the session, and each view is built afresh when the state changes. A
 * stored session is restored at construction and handed to the login callback; its tokens are
 * moved to the keyring or read from it only after the first paint. Signing in and registering
 * block the handler until the reply is in, whereas signing out ends when the logout callback
 * reports that it has finished. Whatever finishes late first checks that the panel, and where it
 * matters the session, is still the one it started with.
 */
#include "ui/authpanel.h"

#include "auth/age.h"
#include "auth/service.h"
#include "core/wait.h"
#include "debug/log.h"
#include "ui/access.h"
#include "ui/dialogs.h"
#include "ui/firstpaint.h"
#include "ui/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

using namespace Qt::StringLiterals;

namespace velmorand::ui {
namespace {

constexpr int cellHeight = 44;

// The text of the chosen item is sent as the country when an account is created. The first item is
// preselected, so reordering the list changes the default.
const QStringList countries = {u"FR"_s, u"BE"_s, u"CH"_s, u"CA"_s, u"US"_s, u"GB"_s, u"ES"_s,
                               u"DE"_s, u"LU"_s, u"MC"_s, u"SN"_s, u"MA"_s, u"TN"_s, u"CM"_s};

// Wraps `widget` in a cell of exactly fieldWidth x 44, the width taken now.
QWidget* fixed(QWidget* widget) {
    auto* cell = new QWidget;
    cell->setObjectName(widget->objectName() + u"Cell"_s);
    const QSize size(static_cast<int>(fieldWidth()), cellHeight);
    cell->setFixedSize(size);
    widget->setFixedSize(size);
    auto* layout = new QVBoxLayout(cell);
    layout->setContentsMargins(0, 0, 0, 0);
    // Adding the widget to the layout makes the cell its parent, which setParentBoxShown() relies
    // on to hide a whole row.
    layout->addWidget(widget);
    return cell;
}

// Returns the pointer with its own type, so that a widget can be created and named in one
// expression. The names matter beyond styling: signOut() finds its button by name, and fixed()
// derives the cell's name from it.
template <class W>
W* named(W* widget, const QString& name) {
    widget->setObjectName(name);
    return widget;
}

QLineEdit* entry(const QString& name, const QString& placeholder, bool masked = false) {
    auto* edit = named(new QLineEdit, name);
    edit->setPlaceholderText(placeholder);
    // Copies the placeholder as it is now, so it has to follow setPlaceholderText().
    nameAfterPlaceholder(edit);
    if (masked) {
        edit->setEchoMode(QLineEdit::Password);
    }
    return edit;
}

// A tab container as tall as its shown tab, rather than as its tallest one.
class FitTabWidget : public QTabWidget {
public:
    FitTabWidget() {
        // Layouts cache size hints. Without this the container would keep the height of the tab
        // shown before.
        connect(this, &QTabWidget::currentChanged, this, [this] { updateGeometry(); });
    }
    QSize sizeHint() const override { return fitted(QTabWidget::sizeHint()); }
    QSize minimumSizeHint() const override { return fitted(QTabWidget::minimumSizeHint()); }

private:
    // Replaces only the height and keeps the width of the widest tab, so switching tabs does not
    // change the width. With a page hint of 200 and a tab bar hint of 30, the height is 200 + 30 +
    // 12 = 242. The minimum uses the page's preferred height too, so a layout that respects it
    // does not squeeze the rows.
    QSize fitted(QSize all) const {
        const QWidget* page = currentWidget();
        if (!page) {
            return all;
        }
        return {all.width(), page->sizeHint().height() + tabBar()->sizeHint().height() + 12};
    }
};

// Enter in any of the entries presses `button`, as a click would.
void submitOnEnter(std::initializer_list<QLineEdit*> entries, QPushButton* button) {
    for (QLineEdit* entry : entries) {
        QObject::connect(entry, &QLineEdit::returnPressed, button, &QPushButton::click);
    }
}

QPushButton* button(const QString& name, const QString& text) {
    auto* btn = named(new QPushButton(text), name);
    pressOnEnter(btn);
    return btn;
}

// A tab's content: one fixed cell per row.
QWidget* column(std::initializer_list<QWidget*> rows) {
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    for (QWidget* row : rows) {
        layout->addWidget(fixed(row));
    }
    // Takes up spare height, so the rows stay together at the top.
    layout->addStretch(1);
    return content;
}

QString profileLine(const auth::Session& session) {
    if (!session.Profile) {
        return u"—"_s;
    }
    // The two-argument form fills both places in one pass: a login that itself contains "%2" is
    // shown as it is.
    return u"%1 — %2"_s.arg(session.Profile->Login, session.Profile->Role);
}

// The account requests wait on the UI thread: the window paints, but takes no second click.
auth::RequestOptions uiRequest() {
    return {auth::LoginTimeout, core::uiWaitFlags};
}

// Holds the state behind the panel and swaps its views. It is a child of the root widget, so it
// lives exactly as long as the panel, and connections made with it as context end with it.
class Panel : public QObject {
public:
    Panel(QWidget* root, QWidget* center, QString baseURL, SessionAction onLogin,
          LogoutAction onLogout)
        : QObject(root),
          center_(center),
          baseURL_(std::move(baseURL)),
          onLogin_(std::move(onLogin)),
          onLogout_(std::move(onLogout)) {}

    void start() {
        session_ = auth::Load();
        if (session_) {
            // For a restored session this runs while AuthPanel() is still executing, so the
            // callback cannot count on the caller having the widget yet.
            onLogin_(*session_);
            showLoggedIn();
            if (!session_->TokensInKeyring) {
                afterFirstPaint(*center_, std::chrono::milliseconds(0), IfNotPainted::Skip,
                                [this, restored = *session_] {
                                    // The copy taken at the start is compared with the present
                                    // session: by the first paint the user may have signed out or
                                    // be doing so, and the tokens of a session being left must not
                                    // be stored again.
                                    if (session_ == restored && !signingOut_) {
                                        auth::MoveTokensToKeyring(restored);
                                    }
                                });
            } else {
                afterFirstPaint(*center_, std::chrono::milliseconds(0), IfNotPainted::Skip,
                                [this, restored = *session_] { readTokens(restored); });
            }
        } else {
            showLoggedOut();
        }
    }

private:
    void showLoggedOut() {
        // Connected further down, after the tabs are added and the first one selected, the focus
        // handler does not run for the index changes made while building.
        auto* tabs = named(new FitTabWidget, u"tabs"_s);
        tabs->addTab(signInTab(), u"Connexion"_s);
        tabs->addTab(registerTab(), u"Inscription"_s);
        tabs->setCurrentIndex(0);
        // A tab opened with the mouse starts in its first empty entry; arrow keys on the tab
        // row keep the focus there.
        QObject::connect(tabs, &QTabWidget::currentChanged, tabs, [tabs] {
            if (!tabs->tabBar()->hasFocus()) {
                focusFirstEmptyEntry(tabs->currentWidget());
            }
        });
        setView(tabs);
        // Covers the first showing, for which the handler above is not called.
        afterSettling(tabs, [tabs] { focusFirstEmptyEntry(tabs->currentWidget()); });
    }

    void showLoggedIn() {
        auto* view = new QWidget;
        auto* layout = new QVBoxLayout(view);
        auto* line = named(plainLabel(profileLine(*session_)), u"profileLbl"_s);
        line->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
        layout->addWidget(line);
        auto* discBtn = button(u"discBtn"_s, u"Se déconnecter"_s);
        layout->addWidget(fixed(discBtn));
        QObject::connect(discBtn, &QPushButton::clicked, this, [this] { signOut(); });
        setView(view);
        afterSettling(discBtn, [discBtn] { discBtn->setFocus(Qt::OtherFocusReason); });
    }

    QWidget* signInTab() {
        auto* loginEntry = entry(u"loginEntry"_s, u"Login ou courriel"_s);
        auto* passEntry = entry(u"passEntry"_s, u"Mot de passe"_s, true);
        auto* connBtn = button(u"connBtn"_s, u"Se connecter"_s);
        QObject::connect(connBtn, &QPushButton::clicked, this,
                         [this, loginEntry, passEntry] { signIn(loginEntry, passEntry); });
        submitOnEnter({loginEntry, passEntry}, connBtn);
        return column({loginEntry, passEntry, connBtn});
    }

    // The rows must be in their cells before the hidden label is added and the parental box is
    // hidden, since both steps use the parent widget that column() gives them.
    QWidget* registerTab() {
        Form form;
        form.login = entry(u"regLogin"_s, u"Login (3+ car.)"_s);
        form.email = entry(u"regEmail"_s, u"Courriel"_s);
        form.prenom = entry(u"regPrenom"_s, u"Prénom"_s);
        form.nom = entry(u"regNom"_s, u"Nom"_s);
        form.pays = named(new QComboBox, u"regPays"_s);
        form.pays->addItems(countries);
        form.pays->setPlaceholderText(u"(Select one)"_s);
        form.pays->setCurrentIndex(0);
        form.langue = entry(u"regLangue"_s, u"Langue (fr, en…)"_s);
        form.langue->setText(u"fr"_s);
        form.dateNaissance = entry(u"regDN"_s, u"Date naissance (AAAA-MM-JJ)"_s);
        form.pass = entry(u"regPass"_s, u"Mot de passe (8+ car.)"_s, true);
        form.rgpd = named(new QCheckBox(u"J'accepte le traitement RGPD (confidentialité)"_s),
                          u"regCRGPD"_s);
        form.news = named(new QCheckBox(u"Recevoir les actualités Velmorand"_s), u"regCNews"_s);
        form.parent =
            named(new QCheckBox(u"Parent : consentement pour enfant <15 ans"_s), u"regCParent"_s);
        auto* regBtn = button(u"regBtn"_s, u"Créer un compte"_s);
        submitOnEnter({form.login, form.email, form.prenom, form.nom, form.langue,
                       form.dateNaissance, form.pass},
                      regBtn);

        QWidget* content =
            column({form.login, form.email, form.prenom, form.nom, form.pays, form.langue,
                    form.dateNaissance, form.pass, form.rgpd, form.news, form.parent, regBtn});
        labelForAssistiveTechnology(form.pays, u"Pays"_s);
        // The birth date starts empty, so the box starts hidden; each edit of the date then
        // decides again.
        setParentBoxShown(form.parent, false);
        QObject::connect(form.dateNaissance, &QLineEdit::textChanged, form.parent,
                         [box = form.parent](const QString& text) {
                             setParentBoxShown(box, auth::needsParentalConsent(
                                                        text, QDateTime::currentDateTimeUtc()));
                         });
        QObject::connect(regBtn, &QPushButton::clicked, this,
                         [this, form] { createAccount(form); });
        return content;
    }

    // Plain pointers to widgets that the tab owns. Copying the form into the click handler copies
    // only the pointers, which stay valid because the button lives in the same tab.
    struct Form {
        QLineEdit *login, *email, *prenom, *nom, *langue, *dateNaissance, *pass;
        QComboBox* pays;
        QCheckBox *rgpd, *news, *parent;
    };

    // The box hides with its cell, so that no empty row is left in the form.
    static void setParentBoxShown(QCheckBox* box, bool shown) {
        box->setVisible(shown);
        box->parentWidget()->setVisible(shown);
    }

    // On failure the view is left as it is, so the user can correct the entries and try again. On
    // success the session is stored in the panel before the view changes, because showLoggedIn()
    // reads it without checking.
    void signIn(QLineEdit* loginEntry, QLineEdit* passEntry) {
        auto session = auth::Login(baseURL_, loginEntry->text(), passEntry->text(), uiRequest());
        if (!session) {
            ShowError(firstWindow(), session.error().message());
            return;
        }
        session_ = std::move(*session);
        // Failing to store it only costs signing in again at the next start.
        (void)auth::Save(session_);
        onLogin_(*session_);
        showLoggedIn();
    }

    void createAccount(const Form& form) {
        if (!form.rgpd->isChecked()) {
            ShowError(firstWindow(), u"Vous devez accepter le traitement RGPD."_s);
            return;
        }
        // The parental box counts as ticked even while hidden: the user ticked it.
        const auto done =
            auth::Register(baseURL_, form.login->text(), form.email->text(), form.pass->text(),
                           form.nom->text(), form.prenom->text(), form.pays->currentText(),
                           form.langue->text(), form.dateNaissance->text(), true,
                           form.news->isChecked(), form.parent->isChecked(), uiRequest());
        if (!done) {
            ShowError(firstWindow(), done.error().message());
            return;
        }
        // Creating an account does not sign the user in: no session is set and the tabs stay.
        ShowInformation(firstWindow(), u"Compte créé"_s, u"Vous pouvez vous connecter."_s);
    }

    // The tokens of a session kept in the Secret Service, read once the window is on screen and
    // without any prompt, so that a sign-out tells the server at once even when the service is
    // locked, slow or asks first by then.
    void readTokens(const auth::Session& restored) {
        auth::ReadKeptTokens(
            auth::keyring::Prompting::Refused,
            [self = QPointer(this), restored](core::Result<auth::Session> read) {
                // An empty optional differs from every session, so this one comparison covers a
                // sign-out as well as a sign-in to another account.
                if (!self || self->session_ != restored) {
                    return;
                }
                if (!read) {
                    debug::Log("Session: tokens not read after the first paint (%v)", read.error());
                    return;
                }
                // Only the tokens are taken over; the rest of the session stays as it was
                // restored.
                self->session_->AccessToken = read->AccessToken;
                self->session_->RefreshToken = read->RefreshToken;
            });
    }

    // The session is kept until the callback reports the end, and only then dropped and the tabs
    // shown. The callback must therefore report back in every case, failures included: otherwise
    // the button stays disabled and further calls return early.
    void signOut() {
        if (!session_) {
            showLoggedOut();
            return;
        }
        if (signingOut_) {
            return;
        }
        // Set before the callback is called, because the callback may finish within the call, as
        // the adapter in the first AuthPanel() does.
        signingOut_ = true;
        if (auto* discBtn = view_->findChild<QPushButton*>(u"discBtn"_s)) {
            discBtn->setText(u"Déconnexion…"_s);
            discBtn->setEnabled(false);
        }
        onLogout_(*session_, [self = QPointer(this)] {
            if (!self) {
                return;
            }
            self->signingOut_ = false;
            self->session_.reset();
            self->showLoggedOut();
        });
    }

    // Runs `focus` once control is back in the event loop: a new view is placed in its window
    // only after it is built, and a window remembers focus given within it.
    template <class F>
    static void afterSettling(QWidget* target, F focus) {
        // With the target as context, the call is dropped if the target is deleted first.
        QTimer::singleShot(0, target, focus);
    }

    // Replaces the current view. The old one may hold the button whose handler is running, so
    // it leaves the panel now and is deleted once control is back in the event loop.
    void setView(QWidget* view) {
        // The cast relies on AuthPanel() giving the centre a vertical box layout before start()
        // runs.
        auto* layout = static_cast<QVBoxLayout*>(center_->layout());
        if (view_) {
            layout->removeWidget(view_);
            // Hidden before it loses its parent, since a widget without one counts as a window of
            // its own.
            view_->hide();
            view_->setParent(nullptr);
            view_->deleteLater();
        }
        view_ = view;
        layout->addWidget(view_);
        center_->updateGeometry();
        center_->update();
    }

    QWidget* center_;
    QWidget* view_ = nullptr;
    // Empty exactly while nobody is signed in; showLoggedIn() requires it to be set.
    std::optional<auth::Session> session_;
    bool signingOut_ = false;
    QString baseURL_;
    SessionAction onLogin_;
    LogoutAction onLogout_;
};

}  // namespace

// The window's width less 24, kept between 220 and 460: a window 400 wide gives 376, one 200 wide
// gives 220 and one 800 wide gives 460. Without a window it is 460. Cells take the value when they
// are built, so a later resize reaches only views built after it.
float fieldWidth() {
    const QWidget* window = firstWindow();
    const float width = window ? static_cast<float>(window->width()) - 24.0f : 460.0f;
    return std::clamp(width, 220.0f, 460.0f);
}

// Adapts a logout action that is complete when it returns: the end is reported straight after it,
// so the tabs are back before the click handler returns.
QWidget* AuthPanel(const QString& baseURL, SessionAction onLogin, SessionAction onLogout) {
    return AuthPanel(baseURL, std::move(onLogin),
                     [onLogout = std::move(onLogout)](const auth::Session& session,
                                                      std::function<void()> finished) {
                         onLogout(session);
                         finished();
                     });
}

QWidget* AuthPanel(const QString& baseURL, SessionAction onLogin, LogoutAction onLogout) {
    auto* root = new QWidget;
    root->setObjectName(u"authPanel"_s);
    auto* center = new QWidget(root);
    center->setObjectName(u"center"_s);
    auto* centerLayout = new QVBoxLayout(center);
    centerLayout->setContentsMargins(0, 0, 0, 0);
    auto* layout = new QHBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    // Centred without stretch, the centre keeps the size its view asks for, which is why setView()
    // announces a geometry change.
    layout->addWidget(center, 0, Qt::AlignCenter);

    auto* panel = new Panel(root, center, baseURL, std::move(onLogin), std::move(onLogout));
    panel->start();
    return root;
}

}  // namespace velmorand::ui
