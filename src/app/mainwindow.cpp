#include "app/mainwindow.h"

#include "app/updatecheck.h"
#include "auth/account.h"
#include "auth/service.h"
#include "config/settings.h"
#include "core/bounded.h"
#include "core/handover.h"
#include "core/uithread.h"
#include "core/wait.h"
#include "core/workers.h"
#include "ui/access.h"
#include "ui/authpanel.h"
#include "ui/brandlogo.h"
#include "ui/firstpaint.h"
#include "ui/optionswindow.h"
#include "ui/theme.h"
#include "ui/widgets.h"
#include "update/logger.h"
#include "update/service.h"
#include "update/updatedirs.h"
#include "ws/client.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <functional>
#include <memory>

using namespace Qt::StringLiterals;

namespace velmorand::app {
namespace {

// Closing the master window quits the application, whatever other windows are open.
class MasterWindowFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            QCoreApplication::quit();
        }
        return QObject::eventFilter(watched, event);
    }
};

// How long after the window's first paint its hidden work waits: the painted picture still has to
// reach the screen through the display server (or compositor), which then needs the CPU.
constexpr auto firstPaintDelay = std::chrono::milliseconds(100);

// Asks for as much height as its content wants, so the body scrolls only when the window is
// too short for it.
class FitScrollArea : public QScrollArea {
public:
    QSize sizeHint() const override {
        const QSize content = widget() ? widget()->sizeHint() : QSize();
        const int bar = verticalScrollBar()->sizeHint().width();
        return content + QSize(bar + 2 * frameWidth(), 2 * frameWidth());
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The content changed its wish (another tab or view): ask the window again.
        if (watched == widget() && event->type() == QEvent::LayoutRequest) {
            updateGeometry();
        }
        return QScrollArea::eventFilter(watched, event);
    }
};

// Keeps the window's update service alive with the window.
class UpdaterHolder : public QObject {
public:
    UpdaterHolder(std::shared_ptr<update::Service> service, QObject* parent)
        : QObject(parent), service(std::move(service)) {}
    const std::shared_ptr<update::Service> service;
};

QLabel* makeStatusLabel() {
    auto* label = ui::plainLabel(u"Connexion…"_s);
    label->setObjectName(u"statusLbl"_s);
    label->setAlignment(Qt::AlignCenter);
    ui::describeLiveLine(label, u"État de la connexion"_s);
    return label;
}

// The error line: bold, and empty until something goes wrong. Empty, it asks for the room of a
// line of regular text (the same height), so that the bold font is loaded only once there is an
// error to show rather than before the window's first picture.
class ErrorLine final : public QLabel {
public:
    QSize sizeHint() const override { return text().isEmpty() ? emptySize() : QLabel::sizeHint(); }
    QSize minimumSizeHint() const override {
        return text().isEmpty() ? emptySize() : QLabel::minimumSizeHint();
    }

private:
    QSize emptySize() const {
        QFont regular = font();
        regular.setBold(false);
        const QMargins margins = contentsMargins();
        return QSize(
            2 * margin() + margins.left() + margins.right(),
            QFontMetrics(regular).height() + 2 * margin() + margins.top() + margins.bottom());
    }
};

QLabel* makeErrorLabel() {
    auto* label = new ErrorLine;
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(u"errLbl"_s);
    label->setAlignment(Qt::AlignCenter);
    ui::makeBold(label);
    ui::describeLiveLine(label, u"Message d'erreur"_s);
    return label;
}

QPushButton* makeGearButton() {
    auto* button = new QPushButton;
    button->setObjectName(u"gearBtn"_s);
    button->setIcon(ui::currentTheme().Icon(u"settings"));
    button->setIconSize(QSize(24, 24));
    button->setToolTip(u"Options"_s);
    button->setAccessibleName(u"Options"_s);
    ui::pressOnEnter(button);
    ui::setImportance(button, ui::Importance::Low);
    return button;
}

QFrame* makeSeparator() {
    auto* sep = new QFrame;
    sep->setObjectName(u"sep"_s);
    sep->setMinimumSize(900, 4);
    sep->setMaximumHeight(4);
    sep->setAutoFillBackground(true);
    QPalette palette = sep->palette();
    palette.setColor(QPalette::Window, ui::Accent);
    sep->setPalette(palette);
    return sep;
}

// Logo row above the accent bar, the gear button on the right.
QWidget* makeHeader(QPushButton* gearBtn, QFrame* sep) {
    auto* header = new QWidget;
    header->setObjectName(u"header"_s);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    auto* centre = new QVBoxLayout;
    centre->addWidget(ui::BrandLogo());
    centre->addWidget(sep);
    row->addLayout(centre, 1);
    row->addWidget(gearBtn, 0, Qt::AlignVCenter);
    return header;
}

// The body scrolls vertically only and stands centred below the header.
QWidget* makeBody(QLabel* errLbl, QWidget* authPanel) {
    auto* body = new QWidget;
    body->setObjectName(u"body"_s);
    auto* column = new QVBoxLayout(body);
    column->addWidget(errLbl);
    column->addWidget(authPanel);

    auto* scroll = new FitScrollArea;
    scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    scroll->setObjectName(u"bodyScroll"_s);
    scroll->setWidget(body);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    // No tab stop of its own: it scrolls to whichever field takes the focus.
    scroll->setFocusPolicy(Qt::NoFocus);

    auto* centred = new QWidget;
    centred->setObjectName(u"bodyC"_s);
    auto* layout = new QHBoxLayout(centred);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll, 0, Qt::AlignCenter);
    return centred;
}

// Channel changes the UI thread has not run yet, at most: a flood from the server then waits in
// the network instead of in the UI thread's queue (about 200 bytes each).
constexpr int maxPendingChannelChanges = 1000;

// Owns the live channel for the window's life. A window announces its end before its labels
// go, so the client stops before a callback could hand a change to a deleted label.
class LiveChannel : public QObject {
public:
    explicit LiveChannel(QWidget* window)
        : QObject(window),
          handOvers(std::make_shared<core::HandOverLimit>(maxPendingChannelChanges)) {
        connect(window, &QObject::destroyed, this, [this] {
            // The channel's thread may be waiting for room, and stopping it waits for that thread.
            handOvers->close();
            client_.reset();
        });
    }
    void start(std::unique_ptr<ws::Client> client) { client_ = std::move(client); }
    ws::Client& client() { return *client_; }

    const std::shared_ptr<core::HandOverLimit> handOvers;

private:
    std::unique_ptr<ws::Client> client_;
};

// The channel's state and its "profile" notices become the status text; its "auth_error"
// notices the error line. The callbacks run on the channel's thread and hand every change over,
// in order; they wait while too many changes are pending.
void startLiveChannel(QWidget& window, QLabel* statusLbl, QLabel* errLbl, const QString& wsURL,
                      const ws::Timings& timings) {
    auto* channel = new LiveChannel(&window);
    const auto setStatus = [statusLbl, handOvers = channel->handOvers](const QString& text) {
        handOvers->runOnUiThread(statusLbl, [statusLbl, text] { statusLbl->setText(text); });
    };
    auto onMsg = [setStatus, errLbl, handOvers = channel->handOvers](const models::WSIn& m) {
        if (m.Type == u"profile"_s && m.Profile) {
            setStatus(u"Profil: "_s + m.Profile->Role + u" / "_s + m.Profile->Etablissement);
        } else if (m.Type == u"auth_error"_s) {
            showErrorLine(errLbl, u"Auth échoué: "_s + m.Reason, handOvers->reserve());
        }
    };
    auto onState = [setStatus](bool connected, const QString& text) {
        setStatus(connected ? u"Connecté"_s : text);
    };
    channel->start(ws::Client::New(wsURL, onMsg, onState, timings));
    // The socket and its TLS set-up load libraries that the window's own start would wait for.
    channel->client().HoldFirstDial();
    channel->client().Connect();
    ui::afterFirstPaint(window, firstPaintDelay, ui::IfNotPainted::RunAnyway,
                        [channel] { channel->client().ReleaseFirstDial(); });
}

// A sign-in sets the status line to "Connecté: " and the role; a sign-out, once over, to
// "Connecté", with what it left undone on the error line (and so does the next start's retry).
void followAccount(auth::Account& account, QLabel* statusLbl, QLabel* errLbl) {
    QObject::connect(
        &account, &auth::Account::signedIn, statusLbl, [statusLbl](const auth::Session& s) {
            statusLbl->setText(u"Connecté: "_s + (s.Profile ? s.Profile->Role : QString()));
        });
    const auto sayWhatIsLeft = [errLbl](const auth::LogoutOutcome& outcome) {
        if (const QString notice = auth::logoutNotice(outcome); !notice.isEmpty()) {
            showErrorLine(errLbl, notice);
        }
    };
    QObject::connect(&account, &auth::Account::signedOut, statusLbl,
                     [statusLbl, sayWhatIsLeft](const auth::LogoutOutcome& outcome) {
                         statusLbl->setText(u"Connecté"_s);
                         sayWhatIsLeft(outcome);
                     });
    // What an earlier sign-out left, and this start could not finish either.
    QObject::connect(&account, &auth::Account::lastSignOutUnfinished, errLbl, sayWhatIsLeft);
}

// The window's parts that its background work reaches.
struct WindowParts {
    QLabel* statusLbl;
    QLabel* errLbl;
    QPushButton* gearBtn;
    auth::Account* account;
};

// Opens the update log, makes the update service and starts the window's background work.
std::shared_ptr<update::Service> startUI(QApplication& app, QMainWindow& window,
                                         const Endpoints& endpoints, const WindowParts& parts) {
    update::ServiceOptions updateOptions = update::defaultServiceOptions();
    updateOptions.updateRoot = endpoints.updateRoot;
    const auto updater = update::NewService(endpoints.baseURL, update::NewLogger(), updateOptions);
    new UpdaterHolder(updater, &window);
    // Each tap opens a new Options window.
    QObject::connect(parts.gearBtn, &QPushButton::clicked, &window,
                     [&app, &window, updater] { ui::OpenConfigWindow(app, &window, updater); });

    startLiveChannel(window, parts.statusLbl, parts.errLbl, endpoints.wsURL,
                     endpoints.channelTimings);
    startUpdateCheck(&window, updater, notifyUpdate);
    // Directories that a client killed mid-download left in /var/tmp; the disk work waits until
    // the window is on screen and never runs on the UI thread.
    ui::afterFirstPaint(window, firstPaintDelay, ui::IfNotPainted::RunAnyway,
                        [root = updater->updateRoot()] {
                            // Abandoned at the end: it only removes directories, which the next
                            // client sweeps again.
                            core::startWorker({"velmorand-sweep",
                                               [root] { update::sweepStaleUpdateDirs(root); },
                                               {},
                                               core::WorkerEnd::Abandoned});
                        });
    // What the last sign-out could not finish, retried once the window is on screen.
    ui::afterFirstPaint(window, firstPaintDelay, ui::IfNotPainted::RunAnyway,
                        [account = QPointer(parts.account)] {
                            if (account) {
                                account->retryUnfinishedSignOut();
                            }
                        });
    return updater;
}

}  // namespace

Endpoints defaultEndpoints() {
    return {QString(config::UpdateBaseURL), QString(config::DefaultWSURL)};
}

void showErrorLine(QLabel* errLbl, const QString& msg, std::shared_ptr<void> ticket) {
    core::runOnUiThread(errLbl, [errLbl, msg, ticket = std::move(ticket)] {
        errLbl->setText(u"  "_s + core::boundedForWindow(msg));
        ui::setImportance(errLbl, ui::Importance::Danger);
    });
}

void resizeCanvas(QWidget* window, QSize size) {
    window->resize(size.expandedTo(window->minimumSizeHint()));
}

void applyWideCanvasRule(QApplication& app) {
    const QWidgetList windows = app.topLevelWidgets();
    if (windows.isEmpty()) {
        return;
    }
    QWidget* first = windows.first();
    if (first->width() > 500) {
        resizeCanvas(first, QSize(820, 600));
    }
}

std::function<std::shared_ptr<update::Service>()> composeUI(QApplication& app, QMainWindow& window,
                                                            const Endpoints& endpoints) {
    QLabel* statusLbl = makeStatusLabel();
    QLabel* errLbl = makeErrorLabel();
    QPushButton* gearBtn = makeGearButton();
    QFrame* sep = makeSeparator();

    // The one holder of the session: the panel shows it, the status and error lines follow it.
    auto* account = new auth::Account(endpoints.baseURL, &window);
    followAccount(*account, statusLbl, errLbl);
    account->restore();
    QWidget* authPanel = ui::AuthPanel(*account);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->addWidget(makeHeader(gearBtn, sep));
    column->addStretch(1);
    column->addWidget(makeBody(errLbl, authPanel));
    column->addStretch(1);
    window.setCentralWidget(content);
    // The status line sits at the bottom of the window, where users look for it.
    window.statusBar()->addWidget(statusLbl, 1);
    window.statusBar()->setSizeGripEnabled(false);

    window.installEventFilter(new MasterWindowFilter(&window));
    resizeCanvas(&window, QSize(400, 700));
    applyWideCanvasRule(app);
    return [&app, &window, endpoints, statusLbl, errLbl, gearBtn, account] {
        return startUI(app, window, endpoints, {statusLbl, errLbl, gearBtn, account});
    };
}

std::shared_ptr<update::Service> buildUI(QApplication& app, QMainWindow& window,
                                         const Endpoints& endpoints) {
    return composeUI(app, window, endpoints)();
}

}  // namespace velmorand::app
