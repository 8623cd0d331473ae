// The program's command line, run as a packager or a bug report would: no display at all (Qt
// would abort if it tried to open one), a HOME that must stay empty.
#include "config/settings.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace velmorand;

// Each data row starts the built client as a child process in a prepared environment, then checks
// its exit code, both output streams and what it left in its home directory.
class TestCommandLine final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void answers_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");
        const QByteArray version =
            "velmorand-client " + QByteArray(config::ProjectVersion.data()) + '\n';
        const QByteArray usage = "Utilisation : velmorand-client [--help | --version]\n";
        QTest::newRow("--version") << QStringList{u"--version"_s} << 0 << version << QByteArray();
        QTest::newRow("--help") << QStringList{u"--help"_s} << 0 << usage << QByteArray();
        QTest::newRow("-h") << QStringList{u"-h"_s} << 0 << usage << QByteArray();
        // Refused arguments end with status 2 and put the usage text on stderr, leaving stdout
        // empty for a caller that captures it.
        QTest::newRow("unknown") << QStringList{u"--verbose"_s} << 2 << QByteArray() << usage;
        QTest::newRow("a second argument")
            << QStringList{u"--version"_s, u"x"_s} << 2 << QByteArray() << usage;
        // QGuiApplication would take this option out of the argument list, so the row passes only
        // if arguments are judged before Qt sees them.
        QTest::newRow("Qt's own option")
            << QStringList{u"-platform"_s, u"offscreen"_s} << 2 << QByteArray() << usage;
    }
    void answers() {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);
        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
            env.remove(QString::fromLatin1(name));
        }
        // With DISPLAY gone, the xcb plugin cannot connect and Qt aborts, so a client that creates
        // a GUI application fails the NormalExit check. An inherited "offscreen" would hide that.
        env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        env.insert(u"HOME"_s, home.path());
        // Both directories lie inside the temporary home, so files written there show up in the
        // final listing.
        env.insert(u"XDG_CACHE_HOME"_s, home.filePath(u"cache"_s));
        env.insert(u"XDG_CONFIG_HOME"_s, home.filePath(u"config"_s));
        env.insert(u"VELMORAND_DEBUG"_s, u"1"_s);
        QProcess client;
        client.setProcessEnvironment(env);
        client.start(QStringLiteral(CLIENT), arguments);
        QVERIFY(client.waitForFinished(20000));
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        const QByteArray stdOut = client.readAllStandardOutput();
        const QByteArray stdErr = client.readAllStandardError();
        QVERIFY2(client.exitCode() == status, stdErr.constData());
        // An empty expectation demands an empty stream; otherwise only the beginning is compared,
        // so further lines may follow the usage line.
        QVERIFY2(out.isEmpty() ? stdOut.isEmpty() : stdOut.startsWith(out), stdOut.constData());
        QVERIFY2(err.isEmpty() ? stdErr.isEmpty() : stdErr.startsWith(err), stdErr.constData());
        QVERIFY(QString::fromUtf8(stdOut + stdErr).isValidUtf16());
        // Hidden and System make dotfiles and broken symlinks count as leftovers too.
        QCOMPARE(
            QDir(home.path())
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
            QStringList());
    }
};

// The test itself runs on a QCoreApplication and needs no display either.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
