// The client program's Secret Service client as a module: the program starts without libsecret
// and what it brings, opens the module beside itself once it speaks to the keyring (after its
// first paint), and without the module keeps the tokens where they are, as without a keyring.
#include <QProcess>
#include <QtTest>

#include <sys/stat.h>

#include <memory>

#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

QByteArray dynamicSection(const QString& file) {
    QProcess readelf;
    readelf.start(u"readelf"_s, {u"--dynamic"_s, file});
    readelf.waitForFinished(30000);
    return readelf.readAllStandardOutput();
}

constexpr QByteArrayView refreshToken = "ref-9d31";

// A session as an earlier client left it: the tokens in session.json.
void writePlainSession(const QString& home) {
    const QString dir = home + u"/.local/share/velmorand-client"_s;
    QVERIFY(QDir().mkpath(dir));
    QFile file(dir + u"/session.json"_s);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(
        R"({"access_token":"acc-5b07","refresh_token":")" + refreshToken.toByteArray() +
        R"(","profile":{"login":"demo","role":"enseignant","etablissement":"Lycée","modules":null}})");
    file.close();
    QVERIFY(::chmod(QFile::encodeName(file.fileName()).constData(), 0600) == 0);
}

}  // namespace

class TestKeyringModule final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        QVERIFY(!bus_.startBare().isEmpty());
        keyring_ = std::make_unique<testsupport::TestKeyring>(keyringHome_.path());
        QVERIFY(keyring_->start());
    }

    // The point of the module: the program needs none of the keyring's libraries to start.
    void programLinksNoKeyringLibrary() {
        const QByteArray program = dynamicSection(QString::fromUtf8(CLIENT_PROGRAM));
        QVERIFY2(program.contains("(NEEDED)"), program.constData());
        for (const char* library :
             {"libsecret", "libgio", "libgobject", "libmount", "libselinux"}) {
            QVERIFY2(!program.contains(library), program.constData());
        }
        const QByteArray module = dynamicSection(QString::fromUtf8(KEYRING_MODULE));
        QVERIFY2(module.contains("libsecret"), module.constData());
    }

    // A restored session's tokens move to the Secret Service once the window is on screen: through
    // the module beside the program, or not at all (and said) when the module is missing.
    void tokensMoveThroughTheModule_data() {
        QTest::addColumn<bool>("besideItsModule");
        QTest::addColumn<QString>("line");
        QTest::newRow("module beside the program")
            << true << u"Session: tokens in the Secret Service"_s;
        QTest::newRow("no module")
            << false << u"Secret Service: module du trousseau inutilisable"_s;
    }
    void tokensMoveThroughTheModule() {
        QFETCH(bool, besideItsModule);
        QFETCH(QString, line);
        QTemporaryDir home;
        writePlainSession(home.path());
        QString program = QString::fromUtf8(CLIENT_PROGRAM);
        QTemporaryDir alone;
        if (!besideItsModule) {
            const QString copy = alone.filePath(u"velmorand-client"_s);
            QVERIFY(QFile::copy(program, copy));
            program = copy;
        }
        QProcess client;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, home.path());
        env.insert(u"XDG_RUNTIME_DIR"_s, testsupport::makePrivateDir(home.filePath(u"run"_s)));
        env.insert(u"VELMORAND_DEBUG"_s, u"1"_s);
        client.setProcessEnvironment(env);
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start(program, {});
        QVERIFY(client.waitForStarted(10000));
        QByteArray log;
        QTRY_VERIFY2_WITH_TIMEOUT((log += client.readAll()).contains(line.toUtf8()),
                                  log.constData(), 20000);
        client.kill();
        client.waitForFinished(10000);

        const QByteArray file =
            testsupport::readFile(home.filePath(u".local/share/velmorand-client/session.json"_s));
        QCOMPARE(file.contains(refreshToken), !besideItsModule);
        QCOMPARE(file.contains(R"("token_store":"secret-service")"), besideItsModule);
    }

private:
    testsupport::PrivateSessionBus bus_;
    QTemporaryDir keyringHome_;
    std::unique_ptr<testsupport::TestKeyring> keyring_;
};

QTEST_GUILESS_MAIN(TestKeyringModule)
#include "tst_keyringmodule.moc"
