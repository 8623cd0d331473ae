/*
 * Checks a package file against an offer and waits for pacman's database lock to go away. The
 * package checks and the search for the lock's path run short commands through outputOf, which
 * blocks the caller until the command ends or its bound passes, and treats every failure alike as
 * no output. The lock wait instead polls for the lock file with a timer while a bounded wait runs.
 * Results come back as values or French reasons, and only the compiled pattern outlives a call.
 */
#include "config/packagecheck.h"

#include "config/pkgcommands.h"
#include "core/wait.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace velmorand::config {
namespace {

constexpr auto clientPackage = "velmorand-client";
// pacman and vercmp answer at once; a package is read up to its .PKGINFO only.
constexpr int commandLimitMs = 30'000;
// A name or version that pacman prints is short; anything longer is cut before it is shown.
constexpr qsizetype shownFieldLimit = 80;

// The standard output of a short command that ended with status 0; nothing otherwise.
std::optional<QByteArray> outputOf(const QString& program, const QStringList& args) {
    QProcess process;
    // With the null device as input, a command that tries to read gets end of file at once instead
    // of waiting for someone to type.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, args, QIODevice::ReadOnly);
    // Also false when the program could not be started; the kill and second wait then have nothing
    // to do.
    if (!process.waitForFinished(commandLimitMs)) {
        process.kill();
        // Collects the killed child before the QProcess is destroyed, which must not happen while
        // it still runs.
        process.waitForFinished(-1);
        return std::nullopt;
    }
    // The exit code means something only after a normal exit, so both are tested.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return std::nullopt;
    }
    return process.readAllStandardOutput();
}

// What a package says of itself is outside text: printable characters only, and short.
QString shownField(const QString& field) {
    QString shown;
    // The cut comes before the replacement, so the result has at most 80 characters; "1.0"
    // followed by a tab is shown as "1.0?".
    for (const QChar c : field.left(shownFieldLimit)) {
        shown += c.isPrint() ? c : u'?';
    }
    return shown;
}

QString notTheOffer(const PackageIdentity& package) {
    return u"le paquet n'est pas celui annoncé : %1 %2"_s.arg(shownField(package.name),
                                                              shownField(package.version));
}

}  // namespace

core::Result<PackageIdentity> readPackageIdentity(const QString& path) {
    const auto output = outputOf(u"pacman"_s, {u"-Qp"_s, path});
    static const QRegularExpression space(u"\\s+"_s);
    const QStringList fields =
        output ? QString::fromUtf8(*output).split(space, Qt::SkipEmptyParts) : QStringList();
    // A failed command leaves the list empty, so it ends in the same refusal as output that is not
    // exactly a name and a version.
    if (fields.size() != 2) {
        return core::fail(u"le paquet n'est pas celui annoncé : pacman ne le lit pas"_s);
    }
    return PackageIdentity{fields[0], fields[1]};
}

std::optional<int> compareVersions(const QString& a, const QString& b) {
    const auto output = outputOf(u"vercmp"_s, {a, b});
    if (!output) {
        return std::nullopt;
    }
    bool number = false;
    const int order = output->trimmed().toInt(&number);
    return number ? std::optional<int>(order) : std::nullopt;
}

bool isNewerVersion(const QString& offered, const QString& installed) {
    const auto order = compareVersions(offered, installed);
    return order && *order > 0;
}

core::Result<void> checkOfferedPackage(const QString& path, const QString& offeredVersion,
                                       const QString& installedVersion) {
    const auto package = readPackageIdentity(path);
    if (!package) {
        return core::fail(package.error());
    }
    if (package->name != QString::fromLatin1(clientPackage) ||
        withoutRelease(package->version) != offeredVersion) {
        return core::fail(notTheOffer(*package));
    }
    // Whole versions: a release older than the installed one is a downgrade too.
    const auto order = compareVersions(package->version, installedVersion);
    // Without an order the package is refused, since a downgrade could not be ruled out.
    if (!order) {
        return core::fail(u"impossible de comparer la version %1 à la version installée %2"_s.arg(
            shownField(package->version), shownField(installedVersion)));
    }
    if (*order < 0) {
        return core::fail(u"version %1 plus ancienne que la version installée %2"_s.arg(
            shownField(package->version), shownField(installedVersion)));
    }
    return {};
}

QString packageDatabaseLock() {
    QString dbPath = u"/var/lib/pacman/"_s;
    if (const auto output = outputOf(u"pacman-conf"_s, {u"DBPath"_s})) {
        const QString configured = QString::fromUtf8(*output).trimmed();
        // Only a single absolute path replaces the default; empty, relative or multi-line output
        // leaves it in place.
        if (configured.startsWith(u'/') && !configured.contains(u'\n')) {
            dbPath = configured;
        }
    }
    // A configured "/srv/db" thus gives "/srv/db/db.lck".
    if (!dbPath.endsWith(u'/')) {
        dbPath += u'/';
    }
    return dbPath + u"db.lck"_s;
}

bool packageManagerBusy(const QString& lockFile) {
    struct stat info {};
    // The file's presence is the lock, so its content is not read; lstat does not follow links, so
    // even a dangling one counts as busy.
    return ::lstat(QFile::encodeName(lockFile).constData(), &info) == 0;
}

QString packageManagerBusyText(const QString& lockFile) {
    return u"le gestionnaire de paquets est occupé (%1)"_s.arg(lockFile);
}

core::Result<void> waitForPackageManager(const LockWait& wait,
                                         const std::function<void()>& onWaiting) {
    // Settled once, before the wait, so that the polls only look at the file and do not run
    // pacman-conf again.
    const QString lock = wait.lockFile.isEmpty() ? packageDatabaseLock() : wait.lockFile;
    if (!packageManagerBusy(lock)) {
        return {};
    }
    // Called at most once, and only when the first look found the lock; an empty function is
    // allowed.
    if (onWaiting) {
        onWaiting();
    }
    // Declared before the timer, so it is destroyed after it and the timer's callback cannot
    // outlive what it refers to.
    core::BoundedWait bounded(wait.limit, wait.waitFlags);
    QTimer poll;
    poll.setInterval(wait.poll);
    QObject::connect(&poll, &QTimer::timeout, &poll, [&bounded, &lock] {
        if (!packageManagerBusy(lock)) {
            bounded.finish();
        }
    });
    poll.start();
    // The second look accepts a lock that went away after the last poll but before the limit was
    // noticed.
    if (bounded.exec() || !packageManagerBusy(lock)) {
        return {};
    }
    return core::fail(packageManagerBusyText(lock));
}

}  // namespace velmorand::config
