#include "config/pkgcommands.h"
#include "update/updatedirs.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

#include <csignal>

#include "standin.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

constexpr int packageFiles = 3000;

// Runs a command to its end and gives its standard output; a failure fails the test.
QByteArray run(const QString& program, const QStringList& args) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForFinished(60'000)) {
        process.kill();
        process.waitForFinished();
    }
    return process.readAll();
}

// A package "tp" of many small files, as pacman -U reads it: a tar with its .PKGINFO.
QString buildPackage(const QString& out, const QString& version) {
    QTemporaryDir tree;
    QDir(tree.path()).mkpath(u"usr/share/tp"_s);
    for (int i = 0; i < packageFiles; ++i) {
        QFile file(tree.filePath(u"usr/share/tp/f%1"_s.arg(i)));
        if (!file.open(QIODevice::WriteOnly)) {
            return {};
        }
        file.write(version.toLatin1() + ' ' + QByteArray::number(i) + '\n');
    }
    QFile info(tree.filePath(u".PKGINFO"_s));
    if (!info.open(QIODevice::WriteOnly)) {
        return {};
    }
    info.write("pkgname = tp\npkgbase = tp\npkgver = " + version.toLatin1() +
               "-1\npkgdesc = test\nbuilddate = 1\npackager = test\nsize = 100000\narch = any\n");
    info.close();
    const QString package = out + u"/tp-%1-1-any.pkg.tar"_s.arg(version);
    QProcess tar;
    tar.setWorkingDirectory(tree.path());
    tar.start(u"bsdtar"_s,
              {u"-cf"_s, package, u"--uid"_s, u"0"_s, u"--gid"_s, u"0"_s, u".PKGINFO"_s, u"usr"_s});
    tar.waitForFinished(60'000);
    return tar.exitCode() == 0 ? package : QString();
}

}  // namespace

// Real pacman in a private root, behind a stand-in sudo that runs it there and freezes it (SIGSTOP)
// as soon as it holds its database lock, until the test opens a gate: the moment at which a
// signal would cut the transaction is held open for as long as the test needs.
class TestTransaction final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        if (QStandardPaths::findExecutable(u"pacman"_s).isEmpty() ||
            QStandardPaths::findExecutable(u"bsdtar"_s).isEmpty()) {
            QSKIP("needs pacman and bsdtar");
        }
        QVERIFY(packages_.isValid());
        oldPackage_ = buildPackage(packages_.path(), u"1.0"_s);
        newPackage_ = buildPackage(packages_.path(), u"2.0"_s);
        QVERIFY(!oldPackage_.isEmpty() && !newPackage_.isEmpty());
    }

    void init() {
        root_.emplace();
        bin_.emplace();
        QVERIFY(QDir(root()).mkpath(u"var/lib/pacman"_s));
        QVERIFY(QDir(root()).mkpath(u"var/cache/pacman"_s));
        run(u"pacman"_s, pacman() + QStringList{u"--noconfirm"_s, u"--noscriptlet"_s, u"-dd"_s,
                                                u"-U"_s, oldPackage_});
        QCOMPARE(installed(), QByteArray("tp 1.0-1\n"));
        const QByteArray gate = QFile::encodeName(bin_->path(u"gate"_s));
        const QByteArray frozen = QFile::encodeName(bin_->path(u"frozen"_s));
        QByteArray pm;
        for (const QString& arg : pacman()) {
            pm += " '" + QFile::encodeName(arg) + "'";
        }
        bin_->script(u"sudo"_s, "[ \"$1\" = pacman ] || exit 1\nshift\n/usr/bin/pacman" + pm +
                                    " --noscriptlet -dd \"$@\" >/dev/null 2>&1 &\npid=$!\n"
                                    "while [ ! -e '" +
                                    QFile::encodeName(dbLock()) +
                                    "' ] && kill -0 $pid 2>/dev/null; do :; done\nkill -STOP $pid\n"
                                    "touch '" +
                                    frozen + "'\ni=0\nwhile [ ! -e '" + gate +
                                    "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                                    "kill -CONT $pid\nwait $pid\n");
    }

    // Past the limit, pacman holds its lock: nothing stops it; the caller hears that it still
    // runs, and the install ends as pacman ends it, whole.
    void limitPassesDuringTransaction() {
        config::CommandBound bound{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
        bound.packageLock = dbLock();
        int told = 0;
        bool frozenWhenTold = false;
        bound.onStillRunning = [&] {
            ++told;
            frozenWhenTold = QFile::exists(bin_->path(u"frozen"_s));
            openGate();
        };
        QElapsedTimer clock;
        clock.start();
        const auto result = config::InstallPackage(newPackage_, u"2.0"_s, bound);
        QVERIFY2(result, qPrintable(result ? QString() : result.error().message()));
        QVERIFY(clock.elapsed() >= 300);
        QCOMPARE(told, 1);
        QVERIFY(frozenWhenTold);
        checkWholeInstall();
    }

    // A client killed during the install: its holder keeps the directory locked while sudo runs,
    // so a new start's sweep leaves it (also when it looked at another lock than pacman's), and
    // pacman's lock alone keeps it too; once pacman is done, the next sweep removes it.
    void killedClientKeepsPackage() {
        QTemporaryDir updates;
        const QString dir = updates.filePath(u"velmorand-update-abc123"_s);
        QVERIFY(QDir().mkdir(dir));
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString package = dir + u"/tp-2.0-1-any.pkg.tar"_s;
        QVERIFY(QFile::copy(newPackage_, package));

        QProcess client;
        client.start(QStringLiteral(INSTALL_PROBE), {dir, package, dbLock()});
        QVERIFY(client.waitForReadyRead(10'000));
        QCOMPARE(client.readLine(), QByteArray("holding\n"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(bin_->path(u"frozen"_s)), 20'000);
        ::kill(static_cast<pid_t>(client.processId()), SIGKILL);
        QVERIFY(client.waitForFinished(10'000));

        QCOMPARE(update::sweepStaleUpdateDirs(updates.path(), updates.filePath(u"none.lck"_s)),
                 QStringList());
        QCOMPARE(update::sweepStaleUpdateDirs(updates.path(), dbLock()), QStringList());
        QVERIFY(QFile::exists(package));

        openGate();
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(dbLock()), 30'000);
        QStringList swept;
        QTRY_VERIFY_WITH_TIMEOUT(
            (swept += update::sweepStaleUpdateDirs(updates.path(), dbLock()), !swept.isEmpty()),
            30'000);
        QCOMPARE(swept, QStringList{dir});
        checkWholeInstall();
    }

private:
    QString root() const { return root_->path(); }
    QString dbLock() const { return root() + u"/var/lib/pacman/db.lck"_s; }
    QStringList pacman() const {
        return {u"--root"_s,     root(),
                u"--dbpath"_s,   root() + u"/var/lib/pacman"_s,
                u"--cachedir"_s, root() + u"/var/cache/pacman"_s};
    }
    QByteArray installed() const {
        return run(u"pacman"_s, pacman() + QStringList{u"-Q"_s, u"tp"_s});
    }
    void openGate() const { QFile(bin_->path(u"gate"_s)).open(QIODevice::WriteOnly); }

    // The new version whole: its entry, every file, and the lock gone.
    void checkWholeInstall() const {
        QVERIFY(!QFile::exists(dbLock()));
        QCOMPARE(installed(), QByteArray("tp 2.0-1\n"));
        const QByteArray check = run(u"pacman"_s, pacman() + QStringList{u"-Qk"_s, u"tp"_s});
        QVERIFY2(check.contains(", 0 missing files"), check.constData());
        QFile last(root() + u"/usr/share/tp/f%1"_s.arg(packageFiles - 1));
        QVERIFY(last.open(QIODevice::ReadOnly));
        QCOMPARE(last.readAll(), "2.0 " + QByteArray::number(packageFiles - 1) + '\n');
    }

    QTemporaryDir packages_;
    QString oldPackage_;
    QString newPackage_;
    std::optional<QTemporaryDir> root_;
    std::optional<testsupport::StandInPath> bin_;
};

QTEST_GUILESS_MAIN(TestTransaction)
#include "tst_transaction.moc"
