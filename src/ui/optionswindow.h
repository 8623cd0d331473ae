#pragma once

#include "config/pkgcommands.h"
#include "ui/updatewindow.h"
#include "update/service.h"

#include <chrono>
#include <memory>

class QApplication;
class QWidget;

namespace velmorand::ui {

struct OptionsSettings {
    // How long the removal may keep the user interface waiting before it is stopped.
    std::chrono::milliseconds removalBound{config::RemovalLimit};
    // Between asking the removal to stop and killing it.
    std::chrono::milliseconds removalGrace{std::chrono::seconds(3)};
    // Handed to the update windows opened from here; its installed version also tells the check
    // whether an offer is the version already installed, and its lock is waited for before the
    // removal too.
    InstallSteps installSteps = defaultInstallSteps();
};

// Opens a new top-level "Options" window (deleted once closed; never the master window) with
// the update check and the removal of the client. `parent` is not used: the window stands on
// its own and its dialogs stand over it. Called on the UI thread; returns the window.
QWidget* OpenConfigWindow(QApplication& a, QWidget* parent,
                          std::shared_ptr<const update::Service> updater,
                          OptionsSettings settings = {});

}  // namespace velmorand::ui
