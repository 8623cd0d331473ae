#pragma once

#include "config/packagecheck.h"
#include "core/error.h"
#include "update/service.h"

#include <QString>

#include <functional>
#include <memory>

class QApplication;
class QWidget;

namespace velmorand::ui {

// What the install task does with a verified package. The program installs with
// config::InstallPackage (the version names the update in the password prompt) and restarts with
// config::RestartClient; tests replace the restart, which would start the test program itself.
struct InstallSteps {
    std::function<core::Result<void>(const QString& pkgPath, const QString& version)> install;
    std::function<void()> restart;
    // The version the package must not be older than, with its release (default:
    // config::InstalledPackageVersion).
    std::function<QString()> installedVersion;
    // pacman's database lock, waited for before sudo; tests point it at their own file.
    config::LockWait packageLock;
};
InstallSteps defaultInstallSteps();

// The progress bar counts in whole numbers: a fraction f is shown as f * progressScale.
inline constexpr int progressScale = 1000;

// The window "Mise à jour" offering `meta`. Built and shown on the UI thread; it is not the
// master window and deletes itself once closed. "Installer" downloads, verifies and installs on
// a background thread, then restarts the client and quits `a`.
QWidget* UpdateWindow(QApplication& a, std::shared_ptr<const update::Service> updater,
                      const update::Meta& meta, InstallSteps steps = defaultInstallSteps());

// Removes the private directory of a downloaded package once its attempt has ended: the
// package's own directory, and only when it is a "velmorand-update-*" directory right under
// `updateRoot`. Returns true when it was removed.
bool removeUpdateDir(const QString& pkgPath, const QString& updateRoot);

}  // namespace velmorand::ui
