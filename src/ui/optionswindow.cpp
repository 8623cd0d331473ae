#include "ui/optionswindow.h"

#include "config/package.h"
#include "config/pkgcommands.h"
#include "core/wait.h"
#include "ui/access.h"
#include "ui/dialogs.h"
#include "ui/theme.h"
#include "ui/widgets.h"
#include "update/offer.h"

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

// The check runs on the UI thread, which waits for it without taking user input. Only a real
// answer may say "up to date": a check that could not be made says why, or a person on a broken
// network would believe they are current.
void checkForUpdates(QApplication& a, QWidget* window,
                     const std::shared_ptr<const update::Service>& updater,
                     const InstallSteps& steps) {
    const QPointer<QWidget> over(window);  // the window may be closed while the check waits
    const auto meta = updater->FetchMeta(core::uiWaitFlags);
    if (!meta) {
        ShowError(over, u"Impossible de vérifier les mises à jour : "_s + meta.error().message());
        return;
    }
    const QString installed =
        steps.installedVersion ? steps.installedVersion() : config::ClientVersion();
    const update::Offer offer = update::judgeOffer(*meta, installed);
    if (offer == update::Offer::Nothing || offer == update::Offer::Current) {
        ShowInformation(over, u"À jour"_s, u"Vous avez déjà la dernière version."_s);
        return;
    }
    // Any other offer is shown; the install itself refuses an older one, and says so.
    UpdateWindow(a, updater, *meta, steps);
}

void confirmAndUninstall(QWidget* window, const OptionsSettings& settings) {
    const QPointer<QWidget> over(window);
    if (!AskConfirmation(window, u"Désinstaller"_s,
                         u"Retirer Velmorand Client proprement (pacman -R) ?"_s)) {
        return;
    }
    // Another program holding pacman's lock is named, not left to read as a refused password.
    config::LockWait lock = settings.installSteps.packageLock;
    lock.waitFlags = core::uiWaitFlags;
    if (auto free = config::waitForPackageManager(lock); !free) {
        ShowError(over, u"échec désinstallation: "_s + free.error().message());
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
                     [window, settings] { confirmAndUninstall(window, settings); });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    QObject::connect(escape, &QShortcut::activated, window, &QWidget::close);

    window->resize(QSize(420, 260).expandedTo(window->minimumSizeHint()));
    window->show();
    return window;
}

}  // namespace velmorand::ui
