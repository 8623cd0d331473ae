#include "app/mainwindow.h"

#include "app/updatecheck.h"
#include "config/config.h"
#include "core/uithread.h"
#include "ui/brandlogo.h"
#include "ui/theme.h"
#include "ui/widgets.h"
#include "update/logger.h"
#include "update/service.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QStatusBar>
#include <QVBoxLayout>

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

// Keeps the window's update service alive with the window.
class UpdaterHolder : public QObject {
public:
    UpdaterHolder(std::shared_ptr<update::Service> service, QObject* parent)
        : QObject(parent), service(std::move(service)) {
        setObjectName(u"updaterHolder"_s);
    }
    const std::shared_ptr<update::Service> service;
};

QLabel* makeStatusLabel() {
    auto* label = new QLabel(u"Connexion…"_s);
    label->setObjectName(u"statusLbl"_s);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QLabel* makeErrorLabel() {
    auto* label = new QLabel;
    label->setObjectName(u"errLbl"_s);
    label->setAlignment(Qt::AlignCenter);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    return label;
}

QPushButton* makeGearButton() {
    auto* button = new QPushButton;
    button->setObjectName(u"gearBtn"_s);
    button->setIcon(ui::currentTheme().Icon(u"settings"));
    button->setIconSize(QSize(24, 24));
    button->setToolTip(u"Options"_s);
    button->setAccessibleName(u"Options"_s);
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

    auto* scroll = new QScrollArea;
    scroll->setObjectName(u"bodyScroll"_s);
    scroll->setWidget(body);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);

    auto* centred = new QWidget;
    centred->setObjectName(u"bodyC"_s);
    auto* layout = new QHBoxLayout(centred);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll, 0, Qt::AlignCenter);
    return centred;
}

}  // namespace

Endpoints defaultEndpoints() {
    return {QString(config::UpdateBaseURL), QString(config::DefaultWSURL)};
}

std::shared_ptr<update::Service> updaterOf(const QMainWindow& window) {
    const auto* holder =
        dynamic_cast<const UpdaterHolder*>(window.findChild<QObject*>(u"updaterHolder"_s));
    return holder ? holder->service : nullptr;
}

void showError(QLabel* errLbl, const QString& msg) {
    core::runOnUiThread(errLbl, [errLbl, msg] {
        errLbl->setText(u"  "_s + msg);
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

void buildUI(QApplication& app, QMainWindow& window, const Endpoints& endpoints) {
    const auto updater = update::NewService(endpoints.baseURL, update::NewLogger());
    new UpdaterHolder(updater, &window);
    QLabel* statusLbl = makeStatusLabel();
    QLabel* errLbl = makeErrorLabel();
    QPushButton* gearBtn = makeGearButton();
    QFrame* sep = makeSeparator();

    // The account panel fills the body.
    auto* authPanel = new QWidget;
    authPanel->setObjectName(u"authPanel"_s);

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

    startUpdateCheck(&window, updater, notifyUpdate);

    window.installEventFilter(new MasterWindowFilter(&window));
    resizeCanvas(&window, QSize(400, 700));
    applyWideCanvasRule(app);
}

}  // namespace velmorand::app
