/*
 * Turns the text printed by short pacman and vercmp runs into versions, a package's identity or an
 * order. The two queries for the installed client fall back to a fixed version when pacman gives
 * nothing usable, while reading a package file or comparing versions reports the failure.
 * checkOfferedPackage chains these steps, and the first one that does not hold decides the error.
 * No answer is cached: each query starts a process and waits for it.
 */
#include "config/package.h"

#include "config/pkgcommands.h"

#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace velmorand::config {
namespace {

constexpr auto clientPackage = "velmorand-client";
constexpr auto fallbackVersion = "0.4.0";
// A name or version that pacman prints is short; anything longer is cut before it is shown.
constexpr qsizetype shownFieldLimit = 80;

// What a package says of itself is outside text: printable characters only, and short.
QString shownField(const QString& field) {
    QString shown;
    for (const QChar c : field.left(shownFieldLimit)) {
        // Each UTF-16 unit is tested alone, so a character outside the BMP becomes two question
        // marks.
        shown += c.isPrint() ? c : u'?';
    }
    return shown;
}

QString notTheOffer(const PackageIdentity& package) {
    // Both fields go into one arg call, so a "%2" inside the package's name stays text and is not
    // replaced by the version.
    return u"le paquet n'est pas celui annoncé : %1 %2"_s.arg(shownField(package.name),
                                                              shownField(package.version));
}

// The second field of `pacman -Q velmorand-client`; empty when pacman cannot tell in time.
QString queriedVersion() {
    const auto output =
        shortCommandOutput(u"pacman"_s, {u"-Q"_s, QString::fromLatin1(clientPackage)});
    static const QRegularExpression space(u"\\s+"_s);
    const QStringList fields =
        output ? QString::fromUtf8(*output).split(space, Qt::SkipEmptyParts) : QStringList();
    return fields.size() < 2 ? QString() : fields[1];
}

}  // namespace

QString ClientVersion() {
    const QString version = queriedVersion();
    return version.isEmpty() ? QString::fromLatin1(fallbackVersion) : withoutRelease(version);
}

QString InstalledPackageVersion() {
    const QString version = queriedVersion();
    return version.isEmpty() ? QString::fromLatin1(fallbackVersion) : version;
}

QString withoutRelease(const QString& version) {
    const qsizetype dash = version.indexOf(u'-');
    return dash > 0 ? version.first(dash) : version;
}

core::Result<PackageIdentity> readPackageIdentity(const QString& path) {
    const auto output = shortCommandOutput(u"pacman"_s, {u"-Qp"_s, path});
    static const QRegularExpression space(u"\\s+"_s);
    const QStringList fields =
        output ? QString::fromUtf8(*output).split(space, Qt::SkipEmptyParts) : QStringList();
    // Exactly two, where queriedVersion takes two or more: an answer with additional words is
    // refused, not read in part. A failed command leaves the list empty and ends here too.
    if (fields.size() != 2) {
        return core::fail(core::ErrorKind::Invalid,
                          u"le paquet n'est pas celui annoncé : pacman ne le lit pas"_s);
    }
    return PackageIdentity{fields[0], fields[1]};
}

std::optional<int> compareVersions(const QString& a, const QString& b) {
    const auto output = shortCommandOutput(u"vercmp"_s, {a, b});
    if (!output) {
        return std::nullopt;
    }
    bool number = false;
    const int order = output->trimmed().toInt(&number);
    // toInt gives 0 for text that is no number, which would read as "equal"; the flag keeps the
    // two apart.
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
    // Only the package's side loses its release: "1.4.0-2" matches an offered "1.4.0", but would
    // not match an offered "1.4.0-2".
    if (package->name != QString::fromLatin1(clientPackage) ||
        withoutRelease(package->version) != offeredVersion) {
        return core::fail(core::ErrorKind::Invalid, notTheOffer(*package));
    }
    // Whole versions: a release older than the installed one is a downgrade too.
    const auto order = compareVersions(package->version, installedVersion);
    // Without an order a downgrade cannot be ruled out, so the package is refused.
    if (!order) {
        return core::fail(core::ErrorKind::Invalid,
                          u"impossible de comparer la version %1 à la version installée %2"_s.arg(
                              shownField(package->version), shownField(installedVersion)));
    }
    if (*order < 0) {
        return core::fail(core::ErrorKind::Refused,
                          u"version %1 plus ancienne que la version installée %2"_s.arg(
                              shownField(package->version), shownField(installedVersion)));
    }
    return {};
}

}  // namespace velmorand::config
