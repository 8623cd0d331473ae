#pragma once

#include "config/package.h"
#include "config/pkgcommands.h"
#include "core/error.h"
#include "update/service.h"

#include <QString>

#include <functional>
#include <memory>

namespace velmorand::update {

// What the installer does with a verified package. The program installs with
// config::InstallPackage (the version names the update in the password prompt) and restarts with
// config::RestartClient; tests replace the restart, which would start the test program itself.
struct InstallSteps {
    // `context` carries what the installer adds to the command (pacman's lock, the directory's
    // lock for the holder, the word when the limit passes in the transaction) with the
    // install's own limit (config::InstallLimit); a test may shorten the limit.
    std::function<core::Result<void>(const QString& pkgPath, const QString& version,
                                     const config::CommandBound& context)>
        install;
    std::function<void()> restart;
    // The version the package must not be older than, with its release (default:
    // config::InstalledPackageVersion).
    std::function<QString()> installedVersion;
    // pacman's database lock, waited for before sudo; tests point it at their own file.
    config::LockWait packageLock;
    // Whether the person has closed the client meanwhile (default: core::processEnding).
    std::function<bool()> quitting = {};
};
InstallSteps defaultInstallSteps();
// `steps` with the default of every step it leaves empty.
InstallSteps withDefaults(InstallSteps steps);

// What an install shows of its steps, called on the installer's own thread, in this order:
// progress and status as it goes, then either one failure or, once the client restarted, done
// (after which the program quits, also when the new instance could not start: the old program
// file is gone).
struct InstallView {
    std::function<void(double fraction)> progress;
    // A step's text.
    std::function<void(const QString& text)> status;
    // The attempt ended without installing; the text says why.
    std::function<void(const QString& text)> failure;
    std::function<void()> done;
};

// Downloads, verifies and installs `meta`'s package, then restarts the client, blocking. Only a
// package whose signature the download verified, at the offered version of the client, reaches
// sudo; pacman's lock is waited for first, and a transaction once begun is essential work. A
// holder keeps the update directory locked until sudo has ended, so that no sweep takes the
// package from under pacman, also when this process dies. When the program has begun to end
// (its window was closed) by the time the install ends, the client is not restarted.
void runInstall(const Service& updater, const Meta& meta, const InstallSteps& steps,
                const InstallView& view);

// runInstall on a worker of its own; `steps` with their defaults. Returns false, running
// nothing, once the program has begun to end.
bool startInstall(std::shared_ptr<const Service> updater, Meta meta, InstallSteps steps,
                  InstallView view);

// Removes the private directory of a downloaded package once its attempt has ended: the
// package's own directory, and only when it is a "velmorand-update-*" directory right under
// `updateRoot`. Returns true when it was removed.
bool removeUpdateDir(const QString& pkgPath, const QString& updateRoot);

}  // namespace velmorand::update
