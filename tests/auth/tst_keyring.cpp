// The session store against a real Secret Service: gnome-keyring-daemon on a bus of the test's
// own, its login keyring unlocked with a throw-away password; then the same bus with no Secret
// Service, with one that owns the name and never answers, and with a locked keyring whose
// unlock prompt cannot be shown (no prompter on that bus: the prompt ends dismissed).
#include "app/mainwindow.h"
#include "auth/account.h"
#include "auth/keyring.h"
#include "auth/service.h"
#include "auth/session.h"
#include "devserver/server.h"
#include "ui/authpanel.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QtTest>

#include <sys/stat.h>

#include <memory>

#include "accountsserver.h"
#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

// The files under `root` whose bytes contain `needle`.
QStringList filesHolding(const QString& root, const QByteArray& needle) {
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (testsupport::readFile(path).contains(needle)) {
            found.append(path);
        }
    }
    return found;
}

int modeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

void writeFile(const QString& path, const QByteArray& content, int mode) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.close();
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
}

auth::Session tokenSession() {
    return auth::Session{u"acc-8f2e"_s, u"ref-41c7"_s,
                         models::Profile{u"alice"_s, u"eleve"_s, u"Lycée"_s, std::nullopt}};
}

// The tokens the Secret Service holds for the session file, as a session without profile.
std::optional<auth::Session> storedTokens() {
    auto secret = auth::keyring::Read(*auth::sessionFile(), auth::keyring::Prompting::Refused);
    return secret && *secret ? auth::sessionFromFileContent(**secret) : std::nullopt;
}

}  // namespace

class TestKeyring final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        qDBusRegisterMetaType<QMap<QString, QString>>();
        QVERIFY(!bus_.startBare().isEmpty());
        keyring_ = std::make_unique<testsupport::TestKeyring>(home_.path());
        server_ = testsupport::startAccountsServer();
        QVERIFY(server_);
    }
    void init() {
        QVERIFY(keyring_->running() || keyring_->start());
        window_ = std::make_unique<QMainWindow>();
        window_->resize(500, 700);
        logins_.clear();
    }
    void cleanup() {
        window_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        auth::Clear();
    }

    // Signed in, nothing under HOME holds a token; a restart shows the signed-in view without
    // them; signing out sends the refresh token read from the keyring and removes the item.
    void signInRestartSignOut() {
        makePanel();
        find<QLineEdit>(u"loginEntry"_s)->setText(u"demo"_s);
        find<QLineEdit>(u"passEntry"_s)->setText(u"demo1234"_s);
        find<QPushButton>(u"connBtn"_s)->click();
        QCOMPARE(logins_.size(), 1);
        const auth::Session signedIn = logins_.first();
        QVERIFY(!signedIn.RefreshToken.isEmpty() && !signedIn.AccessToken.isEmpty());

        const QString file = *auth::sessionFile();
        QVERIFY(QFile::exists(file));
        QCOMPARE(filesHolding(home_.path(), signedIn.RefreshToken.toUtf8()), QStringList());
        QCOMPARE(filesHolding(home_.path(), signedIn.AccessToken.toUtf8()), QStringList());
        QVERIFY(testsupport::readFile(file).contains(R"("token_store":"secret-service")"));
        const auto stored = storedTokens();
        QVERIFY(stored);
        QCOMPARE(stored->RefreshToken, signedIn.RefreshToken);
        QCOMPARE(stored->AccessToken, signedIn.AccessToken);

        // The next start.
        window_ = std::make_unique<QMainWindow>();
        makePanel();
        QCOMPARE(logins_.size(), 2);
        const auth::Session restored = logins_.last();
        QVERIFY(restored.TokensInKeyring);
        QVERIFY(restored.RefreshToken.isEmpty());
        QCOMPARE(restored.Profile, signedIn.Profile);
        QCOMPARE(find<QLabel>(u"profileLbl"_s)->text(), u"demo — enseignant"_s);

        auth::Logout(server_->baseUrl(), restored);
        const auto logouts = server_->requestsTo(u"/api/logout"_s);
        QCOMPARE(logouts.size(), 1);
        QCOMPARE(logouts.first().body,
                 R"({"refresh_token":")" + signedIn.RefreshToken.toUtf8() + R"("})");
        QVERIFY(!storedTokens());
        QVERIFY(!QFile::exists(file));
    }

    // A file of an earlier client, tokens in it and readable by others: after the first paint
    // the tokens move to the keyring and the file keeps the profile alone.
    void plainFileMigratesAfterFirstPaint() {
        const auth::Session old = tokenSession();
        const QString file = *auth::sessionFile();
        writeFile(file, auth::sessionToJson(old), 0644);

        makePanel(false);
        QCOMPARE(logins_.size(), 1);
        QCOMPARE(logins_.first(), old);
        QCOMPARE(testsupport::readFile(file), auth::sessionToJson(old));  // not before the paint
        QVERIFY(!storedTokens());

        window_->show();
        QTRY_VERIFY_WITH_TIMEOUT(!testsupport::readFile(file).contains("ref-41c7"), 10000);
        QCOMPARE(filesHolding(home_.path(), "acc-8f2e"), QStringList());
        const auto stored = storedTokens();
        QVERIFY(stored);
        QCOMPARE(stored->RefreshToken, old.RefreshToken);
        QCOMPARE(stored->AccessToken, old.AccessToken);
        const auto reloaded = auth::Load();
        QVERIFY(reloaded && reloaded->TokensInKeyring);
        QCOMPARE(reloaded->Profile, old.Profile);
        // A file without tokens keeps the bits it had.
        QCOMPARE(modeOf(file), 0644);
    }

    // A locked keyring asks for its password only at sign-out, where the token is used. Here its
    // prompt cannot be shown and ends dismissed: the session still ends here, without the
    // server, and the item stays in the locked keyring (nobody is asked a second time).
    void signOutWithLockedKeyring() {
        QVERIFY(auth::Save(tokenSession()));
        QVERIFY(storedTokens());
        lockLoginCollection();
        const auto restored = auth::Load();
        QVERIFY(restored && restored->TokensInKeyring);
        const qsizetype sent = server_->requestsTo(u"/api/logout"_s).size();
        const auth::LogoutOutcome outcome = auth::Logout(server_->baseUrl(), restored);
        QCOMPARE(server_->requestsTo(u"/api/logout"_s).size(), sent);
        QVERIFY(!QFile::exists(*auth::sessionFile()));
        QCOMPARE(lockedItems(), 1);
        // Neither is left unsaid.
        QVERIFY(!outcome.serverTold && outcome.itemLeft);
        QVERIFY(auth::logoutNotice(outcome).contains(u"le serveur n'a pas été prévenu"_s));
        QVERIFY(auth::logoutNotice(outcome).contains(u"trousseau"_s));
        const auto left = auth::LeftFromLogout();
        QVERIFY(left && left->itemLeft && left->refreshToken.isEmpty());
        auth::NoteUnfinishedLogout({});
        // The next case starts with an unlocked keyring.
        keyring_->stop();
    }

    // The window's one account: the tokens it read after the first paint are those its sign-out
    // sends, so a keyring locked since then still lets the server be told at once. The item stays
    // in the locked keyring (its unlock prompt ends dismissed here), and the window says so.
    void windowSignsOutWithTheTokensReadAfterThePaint() {
        QVERIFY(auth::Save(tokenSession()));
        QTemporaryDir updateRoot;
        app::Endpoints endpoints{server_->baseUrl(), server_->wsUrl()};
        endpoints.updateRoot = updateRoot.path();
        app::buildUI(*qApp, *window_, endpoints);
        auto* account = window_->findChild<auth::Account*>(u"account"_s);
        QVERIFY(account && account->session());
        QVERIFY(account->session()->TokensInKeyring);
        QVERIFY(account->session()->RefreshToken.isEmpty());

        window_->show();
        QTRY_COMPARE_WITH_TIMEOUT(account->session()->RefreshToken, tokenSession().RefreshToken,
                                  10000);
        QCOMPARE(account->session()->AccessToken, tokenSession().AccessToken);
        lockLoginCollection();

        const qsizetype sent = server_->requestsTo(u"/api/logout"_s).size();
        find<QPushButton>(u"discBtn"_s)->click();
        QTRY_VERIFY_WITH_TIMEOUT(find<QWidget>(u"tabs"_s), 10000);
        const auto logouts = server_->requestsTo(u"/api/logout"_s);
        QCOMPARE(logouts.size(), sent + 1);
        QCOMPARE(logouts.last().body, QByteArray(R"({"refresh_token":"ref-41c7"})"));
        QVERIFY(!account->session());
        QVERIFY(!QFile::exists(*auth::sessionFile()));
        QCOMPARE(lockedItems(), 1);
        QCOMPARE(find<QLabel>(u"statusLbl"_s)->text(), u"Connecté"_s);
        QTRY_VERIFY(find<QLabel>(u"errLbl"_s)->text().contains(u"trousseau"_s));
        QVERIFY(!find<QLabel>(u"errLbl"_s)->text().contains(u"serveur"_s));
        auth::NoteUnfinishedLogout({});
        // The next case starts with an unlocked keyring.
        keyring_->stop();
    }

    // Where the tokens cannot go to the keyring, sign-in still keeps them, in a file of the
    // user's alone, within the bound; and the start never waits on the keyring.
    void fallbackToTheFile_data() {
        QTest::addColumn<QString>("service");
        QTest::newRow("locked, prompt dismissed") << u"locked"_s;
        QTest::newRow("no Secret Service") << u"none"_s;
        QTest::newRow("one that never answers") << u"silent"_s;
    }
    void fallbackToTheFile() {
        QFETCH(QString, service);
        const QString file = *auth::sessionFile();
        writeFile(file, "{}", 0644);
        if (service == u"none"_s) {
            keyring_->stop();
        } else if (service == u"silent"_s) {
            keyring_->freeze();
        } else {
            lockLoginCollection();
        }
        QElapsedTimer clock;
        clock.start();
        QVERIFY(auth::Save(tokenSession()));
        const qint64 saving = clock.elapsed();
        // A second of silence per call, and the call that timed out is the last one made.
        QVERIFY2(saving < 2 * auth::keyring::callTimeout.count() + 500,
                 qPrintable(u"%1 ms"_s.arg(saving)));
        QCOMPARE(modeOf(file), 0600);
        QCOMPARE(auth::Load(), std::optional(tokenSession()));

        // A restart, the tokens in the keyring as far as the file says: restored from the file
        // alone, at once, even with a service that would hold every call for a second.
        writeFile(file,
                  R"({"profile":{"login":"alice","role":"eleve"},"token_store":"secret-service"})",
                  0600);
        clock.restart();
        makePanel();
        const qint64 starting = clock.elapsed();
        QVERIFY2(starting < auth::keyring::callTimeout.count(),
                 qPrintable(u"%1 ms"_s.arg(starting)));
        QCOMPARE(find<QLabel>(u"profileLbl"_s)->text(), u"alice — eleve"_s);
        QVERIFY(logins_.first().TokensInKeyring);

        // Signing out without a token to send still ends the session here. A service that
        // answers late still counts: woken 1.5 s into the sign-out, it hands over the token.
        const qsizetype sent = server_->requestsTo(u"/api/logout"_s).size();
        if (service == u"silent"_s) {
            QTimer::singleShot(1500, [this] { keyring_->thaw(); });
        }
        const auth::LogoutOutcome outcome = auth::Logout(server_->baseUrl(), logins_.first());
        QVERIFY(!QFile::exists(file));
        QCOMPARE(server_->requestsTo(u"/api/logout"_s).size(), sent + (service == u"silent"_s));
        QCOMPARE(outcome.serverTold, service == u"silent"_s);
        auth::NoteUnfinishedLogout({});
        // The next case starts with a keyring that answers again.
        keyring_->stop();
    }

private:
    // Locks the login keyring through the service; unlocking it again needs a prompt.
    void lockLoginCollection() {
        QDBusMessage lock = QDBusMessage::createMethodCall(
            u"org.freedesktop.secrets"_s, u"/org/freedesktop/secrets"_s,
            u"org.freedesktop.Secret.Service"_s, u"Lock"_s);
        lock.setArguments({QVariant::fromValue(QList<QDBusObjectPath>{
            QDBusObjectPath(u"/org/freedesktop/secrets/collection/login"_s)})});
        const QDBusMessage reply = QDBusConnection::sessionBus().call(lock, QDBus::Block, 5000);
        QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
    }
    // How many of the client's items for the session file a search finds locked.
    int lockedItems() {
        QDBusMessage search = QDBusMessage::createMethodCall(
            u"org.freedesktop.secrets"_s, u"/org/freedesktop/secrets"_s,
            u"org.freedesktop.Secret.Service"_s, u"SearchItems"_s);
        search.setArguments({QVariant::fromValue(
            QMap<QString, QString>{{u"xdg:schema"_s, u"fr.velmorand.client.Session"_s},
                                   {u"session-file"_s, *auth::sessionFile()}})});
        const QDBusMessage reply = QDBusConnection::sessionBus().call(search, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) {
            return -1;
        }
        return int(qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).size());
    }
    void makePanel(bool show = true) {
        QWidget* panel = ui::AuthPanel(
            server_->baseUrl(), [this](const auth::Session& s) { logins_.append(s); },
            [](const auth::Session&) {});
        window_->setCentralWidget(panel);
        if (show) {
            window_->show();
        }
    }
    template <class W>
    W* find(const QString& name) const {
        return window_->findChild<W*>(name);
    }

    testsupport::TempHome home_;
    testsupport::PrivateSessionBus bus_;
    std::unique_ptr<testsupport::TestKeyring> keyring_;
    std::unique_ptr<devserver::Server> server_;
    std::unique_ptr<QMainWindow> window_;
    QList<auth::Session> logins_;
};

QTEST_MAIN(TestKeyring)
#include "tst_keyring.moc"
