#include "update/installer.h"

#include "config/pkgcommands.h"
#include "config/restart.h"
#include "core/workers.h"

#include <QDir>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace velmorand::update {
namespace {

QString stillRunningText() {
    return u"L'installation est toujours en cours : le gestionnaire de paquets n'a pas fini. "
           u"Vous pouvez fermer cette fenêtre, l'installation se terminera."_s;
}

// Waits for another program to release pacman's lock, then installs. The failure text is the
// installer's own: pacman's output is never shown, but a busy package manager is named, also
// when another program took the lock between the wait and sudo.
core::Result<void> installWhenFree(const Meta& meta, const InstallSteps& steps,
                                   const InstallView& view, const QString& path, int dirLock) {
    config::LockWait lock = steps.packageLock;
    if (lock.lockFile.isEmpty()) {
        lock.lockFile = config::packageDatabaseLock();
    }
    const QString failed = u"Erreur d'installation"_s;
    const auto free = config::waitForPackageManager(
        lock, [&view] { view.status(u"En attente du gestionnaire de paquets…"_s); });
    if (!free) {
        return core::fail(failed + u" : "_s + free.error().message());
    }
    // Once begun, the transaction ends as pacman ends it, also when the client is closed meanwhile.
    const core::EssentialWork essential = core::beginEssentialWork();
    if (!essential) {
        return core::fail(failed + u" : le programme se termine"_s);
    }
    view.status(u"Installation…"_s);
    config::CommandBound context{config::InstallLimit};
    context.packageLock = lock.lockFile;
    context.holdFd = dirLock;
    context.onStillRunning = [&view] { view.status(stillRunningText()); };
    if (auto installed = steps.install(path, meta.Version, context); !installed) {
        // pacman's own reasons stay hidden; a hung command that was stopped is named.
        if (installed.error().is(core::ErrorKind::TimedOut)) {
            return core::fail(failed + u" : "_s + installed.error().message());
        }
        const bool busy = config::packageManagerBusy(lock.lockFile);
        return core::fail(busy ? failed + u" : "_s + config::packageManagerBusyText(lock.lockFile)
                               : failed);
    }
    return {};
}

}  // namespace

InstallSteps defaultInstallSteps() {
    return {[](const QString& path, const QString& version, const config::CommandBound& context) {
                return config::InstallPackage(path, version, context);
            },
            [] { config::RestartClient(); },
            [] { return config::InstalledPackageVersion(); },
            {},
            [] { return core::processEnding(); }};
}

InstallSteps withDefaults(InstallSteps steps) {
    InstallSteps defaults = defaultInstallSteps();
    if (!steps.install) {
        steps.install = std::move(defaults.install);
    }
    if (!steps.restart) {
        steps.restart = std::move(defaults.restart);
    }
    if (!steps.installedVersion) {
        steps.installedVersion = std::move(defaults.installedVersion);
    }
    if (!steps.quitting) {
        steps.quitting = std::move(defaults.quitting);
    }
    return steps;
}

void runInstall(const Service& updater, const Meta& meta, const InstallSteps& steps,
                const InstallView& view) {
    // Held until the attempt ends, so that another client's sweep leaves the package alone.
    core::files::Fd dirLock;
    const auto downloaded =
        updater.DownloadVerified(meta, view.progress, QEventLoop::AllEvents, &dirLock);
    if (!downloaded) {
        view.failure(u"Erreur : "_s + downloaded.error().message());
        return;
    }
    const QString& path = downloaded->path;
    // An update whose signature was not verified is never installed from here. The download's
    // own verdict says so: it checked these very bytes, in this private directory, as they
    // arrived, so nothing is verified twice.
    if (!downloaded->signatureVerified) {
        removeUpdateDir(path, updater.updateRoot());
        view.failure(u"Erreur de sécurité (signature invalide)"_s);
        return;
    }
    // The metadata is not signed: whoever answers chooses which signed file comes. Only the
    // offered version of the client, not older than this one, reaches sudo.
    const auto offered = config::checkOfferedPackage(path, meta.Version, steps.installedVersion());
    if (!offered) {
        removeUpdateDir(path, updater.updateRoot());
        view.failure(u"Erreur de sécurité (%1)"_s.arg(offered.error().message()));
        return;
    }
    const auto installed = installWhenFree(meta, steps, view, path, dirLock.get());
    // The attempt has ended either way; a retry downloads again into a new directory.
    removeUpdateDir(path, updater.updateRoot());
    // Closed meanwhile: the person quit, and a new client is not theirs to get.
    if (steps.quitting()) {
        if (const auto& log = updater.log()) {
            log->Log(installed ? "install ended after the window was closed: installed, no restart"
                               : "install ended after the window was closed: not installed");
        }
        return;
    }
    if (!installed) {
        view.failure(installed.error().message());
        return;
    }
    view.status(u"Mis à jour ! Redémarrage…"_s);
    steps.restart();
    view.done();
}

bool startInstall(std::shared_ptr<const Service> updater, Meta meta, InstallSteps steps,
                  InstallView view) {
    // Awaited: the download may be inside libcurl. The transaction itself is essential work,
    // which the end of the process lets finish.
    return core::startWorker({"velmorand-install",
                              [updater = std::move(updater), meta = std::move(meta),
                               steps = withDefaults(std::move(steps)),
                               view = std::move(view)] { runInstall(*updater, meta, steps, view); },
                              {}});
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

}  // namespace velmorand::update
