#include "ui/optionswindow.h"

#include "config/pkgcommands.h"
#include "core/wait.h"
#include "ui/access.h"
#include "ui/dialogs.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace velmorand::ui {
namespace {

QLabel* makeTitle() {
    auto* label = plainLabel(u"Options"_s);
    label->setObjectName(u"titleLbl"_s);
    label->setAlignment(Qt::AlignCenter);
    makeBold(label);
    return label;
}

QPushButton* makeButton(const QString& name, const QString& text, Importance importance) {
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    setImportance(button, importance);
    pressOnEnter(button);
    return button;
}

// The check runs on the UI thread, which waits for it without taking user input; a failed
// request reads as "nothing new", like an answer without update.
void checkForUpdates(QApplication& a, QWidget* window,
                     const std::shared_ptr<const update::Service>& updater,
                     const InstallSteps& steps) {
    const QPointer<QWidget> over(window);  // the window may be closed while the check waits
    const auto meta = updater->FetchMeta(core::uiWaitFlags);
    if (!meta || meta->Sha256.isEmpty()) {
        ShowInformation(over, u"À jour"_s, u"Vous avez déjà la dernière version."_s);
        return;
    }
    // No version comparison here: an offered package is always shown.
    UpdateWindow(a, updater, *meta, steps);
}

void uninstallClient(QWidget* window, const OptionsSettings& settings) {
    const QPointer<QWidget> over(window);
    if (!AskConfirmation(window, u"Désinstaller"_s,
                         u"Retirer Velmorand Client proprement (pacman -R) ?"_s)) {
        return;
    }
    const auto removed =
        config::UninstallClient({settings.removalBound, settings.removalGrace, core::uiWaitFlags});
    if (!removed) {
        ShowError(over, u"échec désinstallation: "_s + removed.error().message());
        return;
    }
    // The running client goes on until the user closes it.
    ShowInformation(over, u"Terminé"_s, u"Velmorand Client a été désinstallé."_s);
}

}  // namespace

QWidget* OpenConfigWindow(QApplication& a, QWidget* parent,
                          std::shared_ptr<const update::Service> updater,
                          OptionsSettings settings) {
    Q_UNUSED(parent);
    auto* window = new QWidget;
    window->setObjectName(u"optionsWindow"_s);
    window->setWindowTitle(u"Options"_s);
    window->setAttribute(Qt::WA_DeleteOnClose);

    QPushButton* majBtn =
        makeButton(u"majBtn"_s, u"Vérifier les mises à jour"_s, Importance::Medium);
    majBtn->setIcon(currentTheme().Icon(u"download"));
    QPushButton* uninstallBtn =
        makeButton(u"uninstallBtn"_s, u"Désinstaller le logiciel"_s, Importance::Danger);

    auto* column = new QVBoxLayout;
    column->addWidget(makeTitle());
    column->addWidget(majBtn);
    column->addWidget(uninstallBtn);
    column->addStretch(1);
    auto* row = new QHBoxLayout(window);
    row->addStretch(1);
    row->addLayout(column);
    row->addStretch(1);

    QObject::connect(majBtn, &QPushButton::clicked, window,
                     [&a, window, updater, steps = settings.installSteps] {
                         checkForUpdates(a, window, updater, steps);
                     });
    QObject::connect(uninstallBtn, &QPushButton::clicked, window,
                     [window, settings] { uninstallClient(window, settings); });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    QObject::connect(escape, &QShortcut::activated, window, &QWidget::close);

    window->resize(QSize(420, 260).expandedTo(window->minimumSizeHint()));
    window->show();
    return window;
}

}  // namespace velmorand::ui
