#pragma once

#include "update/installer.h"
#include "update/service.h"

#include <QString>

#include <functional>
#include <memory>

class QApplication;
class QWidget;

namespace velmorand::ui {

// The update windows hand these to the installer.
using update::defaultInstallSteps;
using update::InstallSteps;

// The progress bar counts in whole numbers: a fraction f is shown as f * progressScale.
inline constexpr int progressScale = 1000;

// The window "Mise à jour" offering `meta`. Built and shown on the UI thread; it is not the
// master window and deletes itself once closed. "Installer" hands the update to the installer
// (update/installer.h) and shows its steps; once it has restarted the client, `a` quits.
QWidget* UpdateWindow(QApplication& a, std::shared_ptr<const update::Service> updater,
                      const update::Meta& meta, InstallSteps steps = defaultInstallSteps());

}  // namespace velmorand::ui
