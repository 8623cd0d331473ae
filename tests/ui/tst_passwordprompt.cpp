#include "ui/passwordprompt.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

const QString sudoLine = u"[sudo] password for bob: "_s;
constexpr uid_t nobody = 65534;

}  // namespace

// The window itself (offscreen), then the program velmorand-askpass as sudo runs it, answered by
// the window driver preloaded into it.
class TestPasswordPrompt final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { ui::installTheme(*qApp, ui::LightTheme()); }

    void showsWhyAndSudosLine() {
        ui::PasswordPrompt prompt(u"Installation de la version 1.4.0 de Velmorand Client."_s,
                                  sudoLine);
        prompt.show();
        QCOMPARE(prompt.windowTitle(), u"Mot de passe requis"_s);
        const auto* reason = prompt.findChild<QLabel*>(u"reasonLbl"_s);
        const auto* line = prompt.findChild<QLabel*>(u"sudoPromptLbl"_s);
        const auto* edit = prompt.findChild<QLineEdit*>(u"passwordEdit"_s);
        const auto* validate = prompt.findChild<QPushButton*>(u"validateBtn"_s);
        const auto* cancel = prompt.findChild<QPushButton*>(u"cancelBtn"_s);
        QVERIFY(reason && line && edit && validate && cancel);
        QCOMPARE(reason->text(), u"Installation de la version 1.4.0 de Velmorand Client."_s);
        QCOMPARE(line->text(), u"[sudo] password for bob:"_s);
        QCOMPARE(edit->echoMode(), QLineEdit::Password);
        QCOMPARE(validate->text(), u"Valider"_s);
        QCOMPARE(cancel->text(), u"Annuler"_s);
        QVERIFY(!validate->isEnabled());  // nothing typed yet
        for (const QWidget* w : prompt.findChildren<QWidget*>()) {
            QVERIFY2(!w->accessibleName().isEmpty(), qPrintable(w->objectName()));
        }
        for (const QLabel* l : prompt.findChildren<QLabel*>()) {
            QCOMPARE(l->textFormat(), Qt::PlainText);
        }
    }

    // Outside text is shown as it is, without control characters and within a bound.
    void outsideText_data() {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("shown");
        QTest::newRow("markup stays text") << u"<b>gras</b> &amp;"_s << u"<b>gras</b> &amp;"_s;
        QTest::newRow("control characters dropped")
            << u"ligne\u001b[31m\nsuite\u0007"_s << u"ligne[31msuite"_s;
        QTest::newRow("bounded") << QString(1000, u'é') << QString(300, u'é');
        QTest::newRow("none given")
            << QString() << u"Une opération d'administration est demandée."_s;
    }
    void outsideText() {
        QFETCH(QString, reason);
        QFETCH(QString, shown);
        ui::PasswordPrompt prompt(reason, reason);
        QCOMPARE(prompt.findChild<QLabel*>(u"reasonLbl"_s)->text(), shown);
        QCOMPARE(prompt.findChild<QLabel*>(u"sudoPromptLbl"_s)->isHidden(), reason.isEmpty());
    }

    // Enter validates once something is typed, Escape and "Annuler" cancel.
    void keyboard_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("key");  // 0: click "Annuler"
        QTest::addColumn<bool>("open");
        QTest::addColumn<int>("result");
        QTest::newRow("enter") << u"s3cret pw"_s << int(Qt::Key_Return) << false
                               << int(QDialog::Accepted);
        QTest::newRow("enter on an empty field") << QString() << int(Qt::Key_Return) << true << -1;
        QTest::newRow("escape") << u"abc"_s << int(Qt::Key_Escape) << false
                                << int(QDialog::Rejected);
        QTest::newRow("cancel") << u"abc"_s << 0 << false << int(QDialog::Rejected);
    }
    void keyboard() {
        QFETCH(QString, typed);
        QFETCH(int, key);
        QFETCH(bool, open);
        QFETCH(int, result);
        ui::PasswordPrompt prompt(u"raison"_s, sudoLine);
        prompt.show();
        QVERIFY(QTest::qWaitForWindowExposed(&prompt));
        auto* edit = prompt.findChild<QLineEdit*>(u"passwordEdit"_s);
        QVERIFY(edit->hasFocus());
        QTest::keyClicks(edit, typed);
        if (key != 0) {
            QTest::keyClick(edit, Qt::Key(key));
        } else {
            prompt.findChild<QPushButton*>(u"cancelBtn"_s)->click();
        }
        QCOMPARE(prompt.isVisible(), open);
        if (open) {
            return;
        }
        QCOMPARE(prompt.result(), result);
        if (result == QDialog::Accepted) {
            QCOMPARE(prompt.takePassword(), typed.toUtf8());
            QVERIFY(edit->text().isEmpty());
            QVERIFY(!edit->isUndoAvailable());
        }
    }

    // The program as sudo runs it: sudo's line as its argument, the reason in the environment.
    // Standard output carries the password and a newline, or nothing on cancel.
    void program_data() {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("typed and validated")
            << u"show=reasonLbl,show=sudoPromptLbl,password=pâss wörd,key=Return"_s << 0
            << QByteArray("p\xc3\xa2ss w\xc3\xb6rd\n");
        QTest::newRow("enter waits for a password")
            << u"key=Return,password=x,key=Return"_s << 0 << QByteArray("x\n");
        QTest::newRow("escape") << u"password=nope,key=Escape"_s << 1 << QByteArray();
    }
    void program() {
        QFETCH(QString, steps);
        QFETCH(int, status);
        QFETCH(QByteArray, output);
        QProcess prompt;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"LD_PRELOAD"_s, QStringLiteral(UIDRIVER));
        env.insert(u"VELMORAND_UIDRIVER_STEPS"_s, steps);
        env.insert(u"VELMORAND_ASKPASS_REASON"_s, u"Désinstallation de Velmorand Client."_s);
        prompt.setProcessEnvironment(env);
        prompt.start(QStringLiteral(ASKPASS), {sudoLine});
        QVERIFY(prompt.waitForFinished(30000));
        const QByteArray errors = prompt.readAllStandardError();
        QCOMPARE(prompt.exitStatus(), QProcess::NormalExit);
        QVERIFY2(prompt.exitCode() == status, errors.constData());
        QCOMPARE(prompt.readAllStandardOutput(), output);
        if (steps.startsWith(u"show"_s)) {
            QVERIFY(
                errors.contains("label reasonLbl: D\xc3\xa9sinstallation de Velmorand Client.\n"));
            QVERIFY(errors.contains("label sudoPromptLbl: [sudo] password for bob:\n"));
        }
        QVERIFY(!output.isEmpty() || !errors.contains("nope"));
        QVERIFY(output.isEmpty() || !errors.contains(output.trimmed()));
    }

    // Before it reads anything the prompt is non-dumpable: a crash stores no core dump with the
    // password, and no program of the same user reads its memory. Run as a user other than root
    // (nobody, from a copy it can reach, when the test runs as root), so the owner tells.
    void programIsNotDumpable() {
        QTemporaryDir dir;
        const QString program = dir.filePath(u"velmorand-askpass"_s);
        QVERIFY(QFile::copy(QStringLiteral(ASKPASS), program));
        QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                      QFile::ExeOwner | QFile::ReadOther |
                                                      QFile::ExeOther));
        QVERIFY(QFile::setPermissions(
            program, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
        QProcess prompt;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, dir.path());
        env.remove(u"XDG_RUNTIME_DIR"_s);
        prompt.setProcessEnvironment(env);
        prompt.setStandardOutputFile(QProcess::nullDevice());
        prompt.setStandardErrorFile(QProcess::nullDevice());
        if (::geteuid() == 0) {
            prompt.setChildProcessModifier([] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 ||
                    ::setuid(nobody) != 0) {
                    ::_exit(127);
                }
            });
        }
        prompt.start(program, {sudoLine});
        QVERIFY(prompt.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(testsupport::runsNonDumpable(prompt.processId(), "velmorand-askp"),
                                 20000);
        prompt.kill();
        prompt.waitForFinished(10000);
    }

    // A Wayland session without X11: the client gives sudo an empty DISPLAY (sudo only runs
    // askpass with DISPLAY set), and the prompt then draws on Wayland (a headless weston here).
    void programOnWaylandWithoutX11() {
        QTemporaryDir runtime;
        QVERIFY(QFile::setPermissions(runtime.path(),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QProcess weston;
        QProcessEnvironment westonEnv = QProcessEnvironment::systemEnvironment();
        westonEnv.insert(u"XDG_RUNTIME_DIR"_s, runtime.path());
        weston.setProcessEnvironment(westonEnv);
        weston.setStandardOutputFile(QProcess::nullDevice());
        weston.setStandardErrorFile(QProcess::nullDevice());
        weston.start(u"weston"_s, {u"--backend=headless-backend.so"_s, u"--socket=askpass-test"_s,
                                   u"--idle-time=0"_s, u"--log="_s + runtime.filePath(u"log"_s)});
        QVERIFY2(weston.waitForStarted(10000), "weston is missing");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(runtime.filePath(u"askpass-test"_s)), 20000);

        QProcess prompt;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(u"QT_QPA_PLATFORM"_s);
        env.insert(u"DISPLAY"_s, QString());
        env.insert(u"WAYLAND_DISPLAY"_s, u"askpass-test"_s);
        env.insert(u"XDG_RUNTIME_DIR"_s, runtime.path());
        // A headless weston has no seat, and Qt 6.4's Wayland text input then crashes on the first
        // paint of a text field; a desktop always has one.
        env.insert(u"QT_IM_MODULE"_s, u"none"_s);
        env.insert(u"LD_PRELOAD"_s, QStringLiteral(UIDRIVER));
        env.insert(u"VELMORAND_UIDRIVER_STEPS"_s, u"password=wl,key=Return"_s);
        // Under the leak checker, Mesa's EGL driver (unloaded by the end) keeps an allocation to
        // the end that only the slow unwinder can trace back to Mesa, where it is suppressed.
        if (env.contains(u"LSAN_OPTIONS"_s)) {
            env.insert(u"LSAN_OPTIONS"_s,
                       env.value(u"LSAN_OPTIONS"_s) + u":fast_unwind_on_malloc=0"_s);
        }
        prompt.setProcessEnvironment(env);
        prompt.start(QStringLiteral(ASKPASS), {sudoLine});
        QVERIFY(prompt.waitForFinished(30000));
        const QByteArray errors = prompt.readAllStandardError();
        weston.terminate();
        weston.waitForFinished(10000);
        QVERIFY2(errors.contains("uidriver: platform wayland\n"), errors.constData());
        QVERIFY2(prompt.exitCode() == 0, errors.constData());
        QCOMPARE(prompt.readAllStandardOutput(), QByteArray("wl\n"));
    }
};

QTEST_MAIN(TestPasswordPrompt)
#include "tst_passwordprompt.moc"
