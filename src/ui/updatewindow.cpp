#include "ui/updatewindow.h"

#include "config/pkgcommands.h"
#include "config/restart.h"
#include "core/uithread.h"
#include "core/workers.h"
#include "ui/access.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QThread>
#include <QVBoxLayout>

#include <cmath>

using namespace Qt::StringLiterals;

namespace velmorand::ui {
namespace {

// The window and its widgets. Only the UI thread touches it; the install task reaches it
// through hand-overs that first check that it still exists (closing deletes it).
class UpdateView : public QWidget {
public:
    UpdateView(const QString& version, std::function<void(UpdateView&)> onInstall)
        : onInstall_(std::move(onInstall)) {
        setObjectName(u"updateWindow"_s);
        setWindowTitle(u"Mise à jour"_s);
        setAttribute(Qt::WA_DeleteOnClose);
        makeWidgets(version);
        layOut();
        connect(laterBtn_, &QPushButton::clicked, this, &QWidget::close);
        // Escape means "Plus tard", and so does nothing while an install runs.
        connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this,
                [this] {
                    if (laterBtn_->isEnabled()) {
                        laterBtn_->click();
                    }
                });
        connect(installBtn_, &QPushButton::clicked, this, [this] { onInstall_(*this); });
        resize(QSize(420, 200).expandedTo(minimumSizeHint()));
    }

    // "Installer": the Working state, then the task.
    void enterWorking() {
        setButtonsEnabled(false);
        progress_->show();
        statusLbl_->setText(u"Téléchargement et installation en cours…"_s);
    }
    void setProgress(double fraction) {
        progress_->setValue(static_cast<int>(std::lround(fraction * progressScale)));
    }
    // A step's text alone keeps the importance a failure may have left.
    void setStatus(const QString& text) { statusLbl_->setText(text); }
    void showFailure(const QString& text) {
        statusLbl_->setText(text);
        setImportance(statusLbl_, Importance::Danger);
        setButtonsEnabled(true);
    }

private:
    void makeWidgets(const QString& version) {
        titleLbl_ = plainLabel(u"Nouvelle version disponible : v"_s + version);
        titleLbl_->setObjectName(u"titleLbl"_s);
        titleLbl_->setAlignment(Qt::AlignCenter);
        makeBold(titleLbl_);

        questionLbl_ = plainLabel(u"Souhaitez-vous installer cette mise à jour maintenant ?"_s);
        questionLbl_->setObjectName(u"questionLbl"_s);
        questionLbl_->setAlignment(Qt::AlignCenter);

        progress_ = new QProgressBar;
        progress_->setObjectName(u"progress"_s);
        progress_->setRange(0, progressScale);
        progress_->setValue(0);
        progress_->setAccessibleName(u"Progression de la mise à jour"_s);
        progress_->hide();

        statusLbl_ = plainLabel();
        statusLbl_->setObjectName(u"statusLbl"_s);
        statusLbl_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
        statusLbl_->setWordWrap(true);
        setImportance(statusLbl_, Importance::Medium);
        describeLiveLine(statusLbl_, u"État de la mise à jour"_s);

        laterBtn_ = new QPushButton(u"Plus tard"_s);
        laterBtn_->setObjectName(u"laterBtn"_s);
        setImportance(laterBtn_, Importance::Medium);
        pressOnEnter(laterBtn_);
        installBtn_ = new QPushButton(u"Installer"_s);
        installBtn_->setObjectName(u"installBtn"_s);
        setImportance(installBtn_, Importance::Medium);
        pressOnEnter(installBtn_);
    }

    // The column stands in the middle of the window's width; the buttons at its right end.
    void layOut() {
        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        buttons->addWidget(laterBtn_);
        buttons->addWidget(installBtn_);

        auto* column = new QVBoxLayout;
        column->addWidget(titleLbl_);
        column->addWidget(questionLbl_);
        column->addWidget(progress_);
        column->addWidget(statusLbl_);
        column->addLayout(buttons);

        auto* row = new QHBoxLayout(this);
        row->addStretch(1);
        row->addLayout(column);
        row->addStretch(1);
    }

    void setButtonsEnabled(bool enabled) {
        laterBtn_->setEnabled(enabled);
        installBtn_->setEnabled(enabled);
    }

    std::function<void(UpdateView&)> onInstall_;
    QLabel* titleLbl_ = nullptr;
    QLabel* questionLbl_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* statusLbl_ = nullptr;
    QPushButton* laterBtn_ = nullptr;
    QPushButton* installBtn_ = nullptr;
};

// One press of "Installer": everything the background task needs, owned by it.
struct Attempt {
    QPointer<UpdateView> view;  // dereferenced on the UI thread only
    QApplication* app = nullptr;
    std::shared_ptr<const update::Service> updater;
    update::Meta meta;
    InstallSteps steps;

    // Hands one change of the window to the UI thread; dropped once the window is gone.
    template <class F>
    void toWindow(F change) const {
        core::runOnUiThread(app, [view = view, change = std::move(change)] {
            if (view) {
                change(*view);
            }
        });
    }
    void fail(const QString& text) const {
        toWindow([text](UpdateView& v) { v.showFailure(text); });
    }
    void status(const QString& text) const {
        toWindow([text](UpdateView& v) { v.setStatus(text); });
    }
};

// Waits for another program to release pacman's lock, then installs. The failure text is the
// window's own: pacman's output is never shown, but a busy package manager is named, also when
// another program took the lock between the wait and sudo.
core::Result<void> installWhenFree(const Attempt& at, const QString& path) {
    config::LockWait lock = at.steps.packageLock;
    if (lock.lockFile.isEmpty()) {
        lock.lockFile = config::packageDatabaseLock();
    }
    const QString failed = u"Erreur d'installation"_s;
    const auto free = config::waitForPackageManager(
        lock, [&at] { at.status(u"En attente du gestionnaire de paquets…"_s); });
    if (!free) {
        return core::fail(failed + u" : "_s + free.error().message());
    }
    // Once begun, the transaction ends as pacman ends it, also when the client is closed meanwhile.
    const core::EssentialWork essential = core::beginEssentialWork();
    if (!essential) {
        return core::fail(failed + u" : le programme se termine"_s);
    }
    at.status(u"Installation…"_s);
    if (auto installed = at.steps.install(path, at.meta.Version); !installed) {
        // pacman's own reasons stay hidden; a hung command that was stopped is named.
        if (config::isTimeout(installed.error())) {
            return core::fail(failed + u" : "_s + installed.error().message());
        }
        const bool busy = config::packageManagerBusy(lock.lockFile);
        return core::fail(busy ? failed + u" : "_s + config::packageManagerBusyText(lock.lockFile)
                               : failed);
    }
    return {};
}

// The install task, on its own thread: download, verify, install, restart, quit.
void runAttempt(const Attempt& at) {
    // Held until the attempt ends, so that another client's sweep leaves the package alone.
    core::files::Fd dirLock;
    const auto downloaded = at.updater->DownloadVerified(
        at.meta,
        [&at](double fraction) {
            at.toWindow([fraction](UpdateView& v) { v.setProgress(fraction); });
        },
        QEventLoop::AllEvents, &dirLock);
    if (!downloaded) {
        at.fail(u"Erreur : "_s + downloaded.error().message());
        return;
    }
    const QString& path = downloaded->path;
    // An update whose signature was not verified is never installed from here. The download's
    // own verdict says so: it checked these very bytes, in this private directory, as they
    // arrived, so nothing is verified twice.
    if (!downloaded->signatureVerified) {
        removeUpdateDir(path, at.updater->updateRoot());
        at.fail(u"Erreur de sécurité (signature invalide)"_s);
        return;
    }
    // The metadata is not signed: whoever answers chooses which signed file comes. Only the
    // offered version of the client, not older than this one, reaches sudo.
    const auto offered =
        config::checkOfferedPackage(path, at.meta.Version, at.steps.installedVersion());
    if (!offered) {
        removeUpdateDir(path, at.updater->updateRoot());
        at.fail(u"Erreur de sécurité (%1)"_s.arg(offered.error().message()));
        return;
    }
    const auto installed = installWhenFree(at, path);
    // The attempt has ended either way; a retry downloads again into a new directory.
    removeUpdateDir(path, at.updater->updateRoot());
    if (!installed) {
        at.fail(installed.error().message());
        return;
    }
    at.status(u"Mis à jour ! Redémarrage…"_s);
    at.steps.restart();
    // Also when the new instance could not start: the old program file is gone.
    core::runOnUiThread(at.app, [] { QCoreApplication::quit(); });
}

}  // namespace

InstallSteps defaultInstallSteps() {
    return {[](const QString& path, const QString& version) {
                return config::InstallPackage(path, version);
            },
            [] { config::RestartClient(); },
            [] { return config::InstalledPackageVersion(); },
            {}};
}

bool removeUpdateDir(const QString& pkgPath, const QString& updateRoot) {
    const QFileInfo dir(QFileInfo(pkgPath).absolutePath());
    const QString root = QDir::cleanPath(QFileInfo(updateRoot).absoluteFilePath());
    if (!dir.fileName().startsWith(u"velmorand-update-"_s) ||
        QDir::cleanPath(dir.absolutePath()) != root || dir.isSymLink() || !dir.isDir()) {
        return false;
    }
    return QDir(dir.absoluteFilePath()).removeRecursively();
}

QWidget* UpdateWindow(QApplication& a, std::shared_ptr<const update::Service> updater,
                      const update::Meta& meta, InstallSteps steps) {
    const InstallSteps defaults = defaultInstallSteps();
    if (!steps.install) {
        steps.install = defaults.install;
    }
    if (!steps.restart) {
        steps.restart = defaults.restart;
    }
    if (!steps.installedVersion) {
        steps.installedVersion = defaults.installedVersion;
    }
    auto onInstall = [app = &a, updater = std::move(updater), meta,
                      steps = std::move(steps)](UpdateView& view) {
        view.enterWorking();
        Attempt attempt{&view, app, updater, meta, steps};
        QThread* thread = QThread::create([attempt = std::move(attempt)] { runAttempt(attempt); });
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        thread->start();
    };
    auto* window = new UpdateView(meta.Version, std::move(onInstall));
    window->show();
    return window;
}

}  // namespace velmorand::ui
