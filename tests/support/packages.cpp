/*
 * Lays out a package tree on disk, then has bsdtar pack it. `dir` must be absolute, because bsdtar
 * runs inside the tree and would resolve a relative output path there. The tree stays in `dir`
 * beside the package.
 */
#include "packages.h"

#include <QDir>
#include <QFile>
#include <QProcess>

using namespace Qt::StringLiterals;

namespace velmorand::testsupport {

QString buildPackage(const QString& dir, const QString& name, const QString& version) {
    const QString tree = dir + u"/tree-"_s + name + u'-' + version;
    if (!QDir().mkpath(tree + u"/usr/share/"_s + name)) {
        return {};
    }
    QFile info(tree + u"/.PKGINFO"_s);
    QFile payload(tree + u"/usr/share/"_s + name + u"/version"_s);
    if (!info.open(QIODevice::WriteOnly) || !payload.open(QIODevice::WriteOnly)) {
        return {};
    }
    info.write("pkgname = " + name.toUtf8() + "\npkgbase = " + name.toUtf8() +
               "\npkgver = " + version.toUtf8() +
               "\npkgdesc = test package\nurl = https://velmorand.invalid\nbuilddate = "
               "1765900000\npackager = Tests\nsize = 16\narch = any\nlicense = custom\n");
    payload.write(version.toUtf8() + '\n');
    // Both files are closed, and so flushed, before bsdtar reads them.
    info.close();
    payload.close();
    const QString path = dir + u'/' + name + u'-' + version + u"-any.pkg.tar.zst"_s;
    QProcess tar;
    // Run from the tree, bsdtar stores the names as ".PKGINFO" and "usr/…", without the path of
    // `dir`, which is the layout pacman expects.
    tar.setWorkingDirectory(tree);
    tar.start(u"bsdtar"_s, {u"--zstd"_s, u"-cf"_s, path, u".PKGINFO"_s, u"usr"_s});
    if (!tar.waitForFinished(60000) || tar.exitStatus() != QProcess::NormalExit ||
        tar.exitCode() != 0) {
        return {};
    }
    return path;
}

}  // namespace velmorand::testsupport
