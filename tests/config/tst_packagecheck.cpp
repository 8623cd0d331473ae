// What a downloaded package really is (real pacman -Qp on real packages, real vercmp), a
// server's request to wait, and pacman's database lock.
#include "config/package.h"
#include "config/pkgcommands.h"
#include "config/serverbusy.h"

#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "devserver/updates.h"
#include "failuretext.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

// Qt Test calls each private slot in turn and runs a slot once per row of its `_data` partner,
// with QFETCH picking the row's values by column name. The slots share no members, and those that
// need files work in a temporary directory of their own, so they can run singly or in any order.
// Error texts are compared whole, so rewording a message in the config code means changing it here
// too.
class TestPackageCheck final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The wait as a person plans around it; the header itself is read where the reply is
    // (tst_service and tst_authservice send both of its forms).
    void serverBusy_data() {
        QTest::addColumn<int>("status");
        // -1 becomes an empty optional in the test body. It must stay distinct from 0, a wait that
        // is known and already over: the two give different texts.
        QTest::addColumn<int>("seconds");  // -1: no Retry-After
        QTest::addColumn<QString>("text");
        const QString busy = u"le serveur est surchargé (HTTP 503), "_s;
        QTest::newRow("two minutes") << 503 << 120 << busy + u"réessayez dans 2 min"_s;
        // Rounding goes up so that nobody is told to come back too early: 61 s is just over one
        // minute and reads as 2 min.
        QTest::newRow("minutes rounded up") << 503 << 61 << busy + u"réessayez dans 2 min"_s;
        QTest::newRow("under a minute") << 503 << 45 << busy + u"réessayez dans 45 s"_s;
        QTest::newRow("no wait") << 503 << 0 << busy + u"réessayez dans un instant"_s;
        // 7199 s rounds up to 120 min, which is shown as 2 h; 7201 s is just past two hours and
        // already reads as 3 h.
        QTest::newRow("just under two hours") << 503 << 7199 << busy + u"réessayez dans 2 h"_s;
        QTest::newRow("hours rounded up") << 503 << 7201 << busy + u"réessayez dans 3 h"_s;
        QTest::newRow("429")
            << 429 << 30 << u"le serveur reçoit trop de demandes (HTTP 429), réessayez dans 30 s"_s;
        QTest::newRow("no header") << 503 << -1 << busy + u"réessayez plus tard"_s;
    }
    void serverBusy() {
        QFETCH(int, status);
        QFETCH(int, seconds);
        QFETCH(QString, text);
        QVERIFY(config::isServerBusy(status));
        const auto wait = seconds < 0 ? std::nullopt : std::optional<std::chrono::seconds>(seconds);
        QCOMPARE(config::serverBusyText(status, wait), text);
    }

    void otherStatusesAreNotOverload() {
        // 502 and 504 are server errors too, but they must not be taken for a request to wait.
        for (const int status : {200, 404, 500, 502, 504}) {
            QVERIFY2(!config::isServerBusy(status), qPrintable(QString::number(status)));
        }
    }

    // pacman's own order, including what plain text comparison gets wrong.
    void versions_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        // Sign of a compared with b: -1 when a is older, 0 when equal, 1 when a is newer.
        QTest::addColumn<int>("order");
        QTest::newRow("older") << u"0.3.0"_s << u"0.5.0"_s << -1;
        QTest::newRow("equal") << u"1.4.0"_s << u"1.4.0"_s << 0;
        // The release after the dash counts only when both sides carry one, which lets a built
        // 1.3.0-1 match an offered 1.3.0.
        QTest::newRow("release ignored when one has none") << u"1.3.0-1"_s << u"1.3.0"_s << 0;
        QTest::newRow("numbers, not text") << u"1.10.0"_s << u"1.9.0"_s << 1;
        QTest::newRow("epoch wins") << u"1:0.1"_s << u"9.9"_s << 1;
        QTest::newRow("pre-release before release") << u"1.0beta"_s << u"1.0"_s << -1;
    }
    void versions() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        const auto compared = config::compareVersions(a, b);
        QVERIFY(compared);
        QCOMPARE(*compared, order);
        // Newer is strict: the rows that compare as 0 must give false here.
        QCOMPARE(config::isNewerVersion(a, b), order > 0);
    }

    // Only the offered version of the client, not older than the installed one, passes.
    void offeredPackage_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("version");  // as built, with its release
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QString>("error");  // empty: accepted
        const QString client = u"velmorand-client"_s;
        QTest::newRow("the offered client")
            << client << u"1.4.0-1"_s << u"1.4.0"_s << u"1.3.0"_s << QString();
        QTest::newRow("reinstalling the installed version")
            << client << u"1.4.0-2"_s << u"1.4.0"_s << u"1.4.0"_s << QString();
        // The epoch decides before the rest: 2:1.0 is newer than 1.9.9, which has the implicit
        // epoch 0.
        QTest::newRow("epoch") << client << u"2:1.0-1"_s << u"2:1.0"_s << u"1.9.9"_s << QString();
        // The version matches the offer and is above the installed one, so only the name can cause
        // the refusal.
        QTest::newRow("another package")
            << u"outil-tiers"_s << u"9.9.9-1"_s << u"9.9.9"_s << u"0.5.0"_s
            << u"le paquet n'est pas celui annoncé : outil-tiers 9.9.9-1"_s;
        // This package is also older than the installed 0.5.0; the expected text fixes that the
        // mismatch with the offer is reported first.
        QTest::newRow("another version than offered")
            << client << u"0.3.0-1"_s << u"9.9.9"_s << u"0.5.0"_s
            << u"le paquet n'est pas celui annoncé : velmorand-client 0.3.0-1"_s;
        // Here the package does match the offer, which leaves the comparison with the installed
        // version as the only ground for refusal.
        QTest::newRow("older than installed")
            << client << u"0.3.0-1"_s << u"0.3.0"_s << u"0.5.0"_s
            << u"version 0.3.0-1 plus ancienne que la version installée 0.5.0"_s;
        // The installed version as pacman -Q gives it, with its release: vercmp compares both.
        QTest::newRow("an older release of the installed version")
            << client << u"1.4.0-1"_s << u"1.4.0"_s << u"1.4.0-3"_s
            << u"version 1.4.0-1 plus ancienne que la version installée 1.4.0-3"_s;
        QTest::newRow("the same version and release (a reinstall)")
            << client << u"1.4.0-3"_s << u"1.4.0"_s << u"1.4.0-3"_s << QString();
        QTest::newRow("a newer release")
            << client << u"1.4.0-4"_s << u"1.4.0"_s << u"1.4.0-3"_s << QString();
    }
    void offeredPackage() {
        QFETCH(QString, name);
        QFETCH(QString, version);
        QFETCH(QString, offered);
        QFETCH(QString, installed);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString package = devserver::buildPackage(dir.path(), name, version);
        QVERIFY(!package.isEmpty());
        // Reading the identity on its own first tells a badly built or unreadable package apart
        // from a wrong verdict of the check below.
        const auto identity = config::readPackageIdentity(package);
        QVERIFY2(identity, testsupport::failureText(identity));
        QCOMPARE(identity->name, name);
        QCOMPARE(identity->version, version);

        const auto checked = config::checkOfferedPackage(package, offered, installed);
        if (error.isEmpty()) {
            QVERIFY2(checked, testsupport::failureText(checked));
        } else {
            QVERIFY(!checked);
            QCOMPARE(checked.error().message(), error);
        }
    }

    void notAPackage() {
        QTemporaryDir dir;
        // The file name looks like a package's, so the refusal has to come from the content.
        const QString path = dir.filePath(u"velmorand-update-pkg.tar.zst"_s);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("velmorand package line 1\n");
        // Closing flushes the buffered text to disk before the file is read by its path.
        file.close();
        const auto checked = config::checkOfferedPackage(path, u"1.4.0"_s, u"1.3.0"_s);
        QVERIFY(!checked);
        QCOMPARE(checked.error().message(),
                 u"le paquet n'est pas celui annoncé : pacman ne le lit pas"_s);
    }

    // A lock that goes within the limit is waited for; one that stays is named with its path.
    void packageManagerLock_data() {
        QTest::addColumn<bool>("released");
        QTest::newRow("released while waiting") << true;
        QTest::newRow("held past the limit") << false;
    }
    void packageManagerLock() {
        QFETCH(bool, released);
        QTemporaryDir dbPath;
        const QString lock = dbPath.filePath(u"db.lck"_s);
        // The temporary QFile closes at the end of this statement, but the empty file stays: its
        // existence is the lock, not an open handle.
        QVERIFY(QFile(lock).open(QIODevice::WriteOnly));
        // With release, the 20 s limit leaves a slow machine ample room after the removal at 200
        // ms; without it, 300 ms keeps the failing row short.
        config::LockWait wait{lock, std::chrono::milliseconds(released ? 20000 : 300),
                              std::chrono::milliseconds(20)};
        int waiting = 0;
        if (released) {
            // The timer can fire only if waitForPackageManager lets this thread's events run while
            // it waits. By then the waiting callback must have run once; a failed QVERIFY leaves
            // just the lambda, so the lock would stay and the wait would fail as well.
            QTimer::singleShot(200, [&lock, &waiting] {
                QVERIFY(waiting == 1);
                QFile::remove(lock);
            });
        }
        const auto free = config::waitForPackageManager(wait, [&waiting] { ++waiting; });
        // The callback announces the wait once, however long it lasts.
        QCOMPARE(waiting, 1);
        if (released) {
            QVERIFY2(free, testsupport::failureText(free));
        } else {
            QVERIFY(!free);
            QCOMPARE(free.error().message(),
                     u"le gestionnaire de paquets est occupé (%1)"_s.arg(lock));
        }
        // No lock at all: no wait, no waiting text.
        QFile::remove(lock);
        waiting = 0;
        QVERIFY(config::waitForPackageManager(wait, [&waiting] { ++waiting; }));
        QCOMPARE(waiting, 0);
    }

    void defaultLockIsPacmans() {
        QCOMPARE(config::packageDatabaseLock(), u"/var/lib/pacman/db.lck"_s);
    }
};

// The guiless main provides a QCoreApplication, which the timer in the lock test needs, without
// requiring a display.
QTEST_GUILESS_MAIN(TestPackageCheck)
#include "tst_packagecheck.moc"
