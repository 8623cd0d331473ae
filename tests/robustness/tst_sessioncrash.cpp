// The session file when the process saving it dies at any point: a saver writing two sessions in
// turn is killed (SIGKILL) again and again, and the file must always load as one of the two.
#include "auth/session.h"

#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

#include <signal.h>

#include "support.h"
#include "twosessions.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

class TestSessionCrash final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void killedWhileSavingLeavesAWholeSession() {
        testsupport::TempHome home;  // the saver inherits it
        const auth::Session first = robustness::firstSession();
        const auth::Session second = robustness::secondSession();
        QVERIFY(auth::Save(first));

        const quint32 seed = QRandomGenerator::global()->generate();
        QRandomGenerator random(seed);
        int loadedFirst = 0;
        int loadedSecond = 0;
        for (int kill = 1; kill <= 50; ++kill) {
            // Killed once it has finished a random number of saves: somewhere in the next one.
            const int saves = random.bounded(1, 30);
            QProcess saver;
            saver.start(QString::fromUtf8(SESSION_SAVER), {});
            QVERIFY2(saver.waitForStarted(10000), qPrintable(saver.errorString()));
            qint64 done = 0;
            while (done < saves && saver.state() == QProcess::Running) {
                if (saver.waitForReadyRead(10000)) {
                    done += saver.readAllStandardOutput().size();
                } else {
                    break;
                }
            }
            QVERIFY2(done >= saves, qPrintable(u"the saver stopped after %1 saves"_s.arg(done)));
            ::kill(static_cast<pid_t>(saver.processId()), SIGKILL);
            QVERIFY(saver.waitForFinished(10000));

            const auto loaded = auth::Load();
            const QString where =
                u"kill %1 after %2 saves (seed %3)"_s.arg(kill).arg(done).arg(seed);
            QVERIFY2(loaded.has_value(), qPrintable(u"nothing loads, "_s + where));
            QVERIFY2(*loaded == first || *loaded == second,
                     qPrintable(u"another session loads, "_s + where));
            ++(*loaded == first ? loadedFirst : loadedSecond);
        }
        // Both were seen, so kills did land on either side of a save.
        QVERIFY(loadedFirst > 0 && loadedSecond > 0);

        // Signing out leaves nothing of either session behind, whatever the kills left.
        auth::Clear();
        const QDir dir = QFileInfo(*auth::sessionFile()).dir();
        QCOMPARE(dir.entryList({u"session.json*"_s}, QDir::Files | QDir::Hidden), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestSessionCrash)
#include "tst_sessioncrash.moc"
