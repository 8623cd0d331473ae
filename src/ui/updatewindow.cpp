#include "ui/updatewindow.h"

#include "core/bounded.h"
#include "core/uithread.h"
#include "ui/access.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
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
        placeWidgets();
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

    // "Installer": the Working state, then the task. The bar starts from nothing: the attempt
    // shows what it has (a part kept from the last one) as soon as it knows, never the last
    // attempt's value.
    void enterWorking() {
        setButtonsEnabled(false);
        progress_->setValue(0);
        progress_->show();
        statusLbl_->setText(u"Téléchargement et installation en cours…"_s);
    }
    void setProgress(double fraction) {
        progress_->setValue(static_cast<int>(std::lround(fraction * progressScale)));
    }
    // A step's text alone keeps the importance a failure may have left.
    void setStatus(const QString& text) { statusLbl_->setText(text); }
    // A failure may carry words from outside (gpg, the server): a few lines of them at most.
    void showFailure(const QString& text) {
        statusLbl_->setText(core::boundedForWindow(text));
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
    void placeWidgets() {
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

// Hands one change of the window to the UI thread; dropped once the window is gone.
template <class F>
void toWindow(QApplication* app, const QPointer<UpdateView>& view, F change) {
    core::runOnUiThread(app, [view, change = std::move(change)] {
        if (view) {
            change(*view);
        }
    });
}

// What the installer's steps look like here. The installer calls from its own thread; only the
// UI thread dereferences the window.
update::InstallView showSteps(QApplication* app, UpdateView& window) {
    const QPointer<UpdateView> view(&window);
    return {[app, view](double fraction) {
                toWindow(app, view, [fraction](UpdateView& v) { v.setProgress(fraction); });
            },
            [app, view](const QString& text) {
                toWindow(app, view, [text](UpdateView& v) { v.setStatus(text); });
            },
            [app, view](const QString& text) {
                toWindow(app, view, [text](UpdateView& v) { v.showFailure(text); });
            },
            [app] { core::runOnUiThread(app, [] { QCoreApplication::quit(); }); }};
}

}  // namespace

QWidget* UpdateWindow(QApplication& a, std::shared_ptr<const update::Service> updater,
                      const update::Meta& meta, InstallSteps steps) {
    auto onInstall = [app = &a, updater = std::move(updater), meta,
                      steps = std::move(steps)](UpdateView& view) {
        view.enterWorking();
        if (!update::startInstall(updater, meta, steps, showSteps(app, view))) {
            view.showFailure(u"Erreur d'installation : le programme se termine"_s);
        }
    };
    auto* window = new UpdateView(meta.Version, std::move(onInstall));
    window->show();
    return window;
}

}  // namespace velmorand::ui
