// Sign-in, restart and sign-out through the window against a real Secret Service, as a person on
// that desktop meets them: each row gets a throw-away HOME, a session bus of its own (which starts
// the service's prompter on demand) and the service; the service's dialogs show on an Xvfb of the
// test's own, where xdotool answers them as the person would. Each row checks what the server
// saw, what the keyring holds, what session.json holds and what the window said.
#include "app/mainwindow.h"
#include "auth/session.h"
#include "devserver/server.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPasswordDigestor>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUuid>
#include <QtTest>

#include <signal.h>

#include <memory>

#include "accountsserver.h"
#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

const QString secrets = u"org.freedesktop.secrets"_s;
const QByteArray keyringPassword = "throw-away password";
const QByteArray keepassPassword = "pw-for-tests";

// Runs a program with `input` on its standard input; its standard output, or none when it failed.
std::optional<QByteArray> run(const QString& program, const QStringList& args,
                              const QByteArray& input = {}) {
    QProcess process;
    process.start(program, args);
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        return std::nullopt;
    }
    return process.readAllStandardOutput();
}

// A KeePassXC database whose root group is exposed to the Secret Service: made with the CLI,
// exported, given the database's custom data FDO_SECRETS_EXPOSED_GROUP (the CLI cannot set it),
// imported again. Empty when that failed.
QString makeKeePassDatabase(const QString& dir) {
    const QString plain = dir + u"/plain.kdbx"_s;
    const QByteArray twice = keepassPassword + '\n' + keepassPassword + '\n';
    if (!run(u"keepassxc-cli"_s, {u"db-create"_s, u"-p"_s, plain}, twice)) {
        return {};
    }
    auto xml =
        run(u"keepassxc-cli"_s, {u"export"_s, u"-f"_s, u"xml"_s, plain}, keepassPassword + '\n');
    if (!xml) {
        return {};
    }
    const QRegularExpression rootUuid(u"<Root>\\s*<Group>\\s*<UUID>([^<]+)</UUID>"_s);
    const auto match = rootUuid.match(QString::fromUtf8(*xml));
    if (!match.hasMatch()) {
        return {};
    }
    const QUuid uuid = QUuid::fromRfc4122(QByteArray::fromBase64(match.captured(1).toLatin1()));
    const QByteArray exposedGroup =
        "<CustomData><Item><Key>FDO_SECRETS_EXPOSED_GROUP</Key><Value>" + uuid.toByteArray() +
        "</Value></Item></CustomData></Meta>";
    xml->replace("</Meta>", exposedGroup);
    const QString xmlFile = dir + u"/exposed.xml"_s;
    QFile out(xmlFile);
    if (!out.open(QIODevice::WriteOnly) || out.write(*xml) != xml->size()) {
        return {};
    }
    out.close();
    const QString exposed = dir + u"/exposed.kdbx"_s;
    if (!run(u"keepassxc-cli"_s, {u"import"_s, u"-p"_s, xmlFile, exposed}, twice)) {
        return {};
    }
    QFile::remove(xmlFile);
    return exposed;
}

// An X server of the test's own for the services' dialogs.
class TestDisplay {
public:
    ~TestDisplay() {
        server_.kill();
        server_.waitForFinished();
    }
    bool start() {
        QTemporaryFile number;
        if (!number.open()) {
            return false;
        }
        // -displayfd writes the display's number on descriptor 1 once it accepts clients.
        server_.setStandardErrorFile(QProcess::nullDevice());
        server_.start(u"Xvfb"_s, {u"-displayfd"_s, u"1"_s, u"-screen"_s, u"0"_s, u"1024x768x24"_s,
                                  u"-nolisten"_s, u"tcp"_s});
        if (!server_.waitForStarted() || !server_.waitForReadyRead(10000)) {
            return false;
        }
        name_ = u":"_s + QString::fromLatin1(server_.readAllStandardOutput().trimmed());
        return name_.size() > 1;
    }
    QString name() const { return name_; }

    // xdotool's output, on this display.
    QString xdotool(const QStringList& args) const {
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"DISPLAY"_s, name_);
        tool.setProcessEnvironment(env);
        tool.start(u"xdotool"_s, args);
        tool.waitForFinished(10000);
        return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    }
    // The visible windows that have a name, but those `ignored` names (a service's main window).
    QStringList dialogs(const QStringList& ignored = {}) const {
        QStringList shown;
        const QStringList windows = xdotool({u"search"_s, u"--onlyvisible"_s, u"--name"_s, u"."_s})
                                        .split(u'\n', Qt::SkipEmptyParts);
        for (const QString& window : windows) {
            if (!ignored.contains(xdotool({u"getwindowname"_s, window}))) {
                shown.append(window);
            }
        }
        return shown;
    }
    // The names of the visible windows, for a failure's message.
    QByteArray windowNames() const {
        return xdotool({u"search"_s, u"--onlyvisible"_s, u"--name"_s, u"."_s, u"getwindowname"_s,
                        u"%@"_s})
            .toUtf8();
    }
    // Types `text` (if any) into the dialog `window` and presses `key`, as the person would.
    void answer(const QString& window, const QByteArray& text, const QString& key) const {
        // Typed through XTEST into the focused window: Qt ignores the synthetic events that
        // "--window" sends.
        xdotool({u"windowfocus"_s, u"--sync"_s, window});
        if (!text.isEmpty()) {
            xdotool({u"type"_s, u"--delay"_s, u"10"_s, QString::fromUtf8(text)});
        }
        xdotool({u"key"_s, key});
    }

private:
    QProcess server_;
    QString name_;
};

// What the test asks of a service, beside the client.
class Service {
public:
    virtual ~Service() = default;
    virtual bool start(const QString& home) = 0;
    virtual void lock() = 0;
    virtual qint64 pid() const = 0;
    void freeze() { ::kill(pid_t(pid()), SIGSTOP); }
    void thaw() { ::kill(pid_t(pid()), SIGCONT); }
    // The unlock dialog's answer that lets the client in.
    virtual QByteArray unlockAnswer() const = 0;
    // Its windows that are no dialog.
    virtual QStringList mainWindows() const { return {}; }
    // Makes the keyring unreadable without the person: locked, or its database closed.
    virtual void close() { lock(); }
    // Lets the test look at the items of a keyring the person left locked.
    // False when the test has no way to do it (gnome-keyring unlocks only through its prompt).
    virtual bool unlockForTest() { return false; }
    // Whether it lets a client that shows no prompt read an item, and remove one, once unlocked.
    // KWallet answers every unlock with a prompt (with no dialog while the wallet is open);
    // KeePassXC every deletion.
    virtual bool readsUnasked() const { return true; }
    virtual bool removesUnasked() const { return true; }
    // Whether it asks the person before a program it has not met reads an item.
    virtual bool asksNewPrograms() const { return false; }
};

// Writes `content` as the file `path`, making its directory.
bool writeUnder(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Calls `method` of `interface` at `path` of `service` on `bus`, and checks that it answered.
void callOn(QDBusConnection& bus, const QString& service, const QString& path,
            const QString& interface, const QString& method, const QVariantList& args = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    call.setArguments(args);
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
}

// KeePassXC with a database whose root group it exposes, opened with its password; its own
// dialogs (unlock, access request) show on the test's display. `confirmAccess` is its "Confirm
// when passwords are retrieved by clients" setting.
class KeePassXC final : public Service {
public:
    KeePassXC(QDBusConnection bus, QString templateDb, QString display, bool confirmAccess)
        : bus_(std::move(bus)),
          templateDb_(std::move(templateDb)),
          display_(std::move(display)),
          confirmAccess_(confirmAccess) {}
    ~KeePassXC() override {
        thaw();
        // It ignores SIGTERM while a dialog is up.
        app_.kill();
        app_.waitForFinished();
    }
    bool start(const QString& home) override {
        const QByteArray settings =
            "[General]\nConfigVersion=2\n[GUI]\nCheckForUpdates=false\n"
            "[FdoSecrets]\nEnabled=true\nShowNotification=false\nConfirmDeleteItem=false\n"
            "ConfirmAccessItem=" +
            QByteArray(confirmAccess_ ? "true" : "false") + "\n";
        if (!writeUnder(home + u"/.config/keepassxc/keepassxc.ini"_s, settings)) {
            return false;
        }
        db_ = home + u"/db.kdbx"_s;
        if (!QFile::copy(templateDb_, db_)) {
            return false;
        }
        // Its own runtime directory: one KeePassXC per user otherwise hands over to another.
        const QString runtime = testsupport::makePrivateDir(home + u"/.kx-runtime"_s);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"XDG_RUNTIME_DIR"_s, runtime);
        // Its single-instance socket and lock lie in the temporary directory.
        env.insert(u"TMPDIR"_s, runtime);
        env.insert(u"DISPLAY"_s, display_);
        env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        app_.setProcessEnvironment(env);
        app_.setStandardOutputFile(QProcess::nullDevice());
        app_.setStandardErrorFile(QProcess::nullDevice());
        app_.start(u"keepassxc"_s, {u"--pw-stdin"_s, db_});
        if (!app_.waitForStarted()) {
            return false;
        }
        app_.write(keepassPassword);
        app_.closeWriteChannel();
        // Ready once its default alias names the database's collection and that collection is
        // open: on a busy machine the alias comes first, while the key is still being derived,
        // and a store then would meet KeePassXC's own unlock dialog.
        return QTest::qWaitFor(
            [&] {
                const QString collection = defaultCollection();
                return collection != u"/"_s && unlocked(collection);
            },
            30000);
    }
    void lock() override { mainWindowCall(u"lockAllDatabases"_s); }
    // A locked KeePassXC answers a search only through its unlock dialog.
    bool removesUnasked() const override { return false; }
    bool asksNewPrograms() const override { return confirmAccess_; }
    bool unlockForTest() override {
        callOn(bus_, u"org.keepassxc.KeePassXC.MainWindow"_s, u"/keepassxc"_s,
               u"org.keepassxc.KeePassXC.MainWindow"_s, u"openDatabase"_s,
               {db_, QString::fromUtf8(keepassPassword)});
        return true;
    }
    void close() override { mainWindowCall(u"closeAllDatabases"_s); }
    qint64 pid() const override { return app_.processId(); }
    QByteArray unlockAnswer() const override { return keepassPassword; }
    QStringList mainWindows() const override {
        const QString name = QFileInfo(db_).fileName();
        return {name + u" - KeePassXC"_s, name + u" [Locked] - KeePassXC"_s, u"KeePassXC"_s};
    }

private:
    void mainWindowCall(const QString& method) {
        callOn(bus_, u"org.keepassxc.KeePassXC.MainWindow"_s, u"/keepassxc"_s,
               u"org.keepassxc.KeePassXC.MainWindow"_s, method);
    }
    bool unlocked(const QString& collection) const {
        QDBusMessage get = QDBusMessage::createMethodCall(
            secrets, collection, u"org.freedesktop.DBus.Properties"_s, u"Get"_s);
        get.setArguments({u"org.freedesktop.Secret.Collection"_s, u"Locked"_s});
        const QDBusMessage reply = bus_.call(get, QDBus::Block, 2000);
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
               !reply.arguments().first().value<QDBusVariant>().variant().toBool();
    }
    QString defaultCollection() const {
        QDBusMessage read =
            QDBusMessage::createMethodCall(secrets, u"/org/freedesktop/secrets"_s,
                                           u"org.freedesktop.Secret.Service"_s, u"ReadAlias"_s);
        read.setArguments({u"default"_s});
        const QDBusMessage reply = bus_.call(read, QDBus::Block, 2000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            return u"/"_s;
        }
        return reply.arguments().first().value<QDBusObjectPath>().path();
    }
    QDBusConnection bus_;
    QString templateDb_;
    QString display_;
    bool confirmAccess_;
    QString db_;
    QProcess app_;
};

class GnomeKeyring final : public Service {
public:
    explicit GnomeKeyring(QDBusConnection bus) : bus_(std::move(bus)) {}
    ~GnomeKeyring() override {
        thaw();
        daemon_.kill();
        daemon_.waitForFinished();
    }
    bool start(const QString& home) override {
        return testsupport::startGnomeKeyring(daemon_, home, keyringPassword, [this] {
            return bus_.interface()->isServiceRegistered(secrets).value();
        });
    }
    void lock() override {
        QDBusMessage lock = QDBusMessage::createMethodCall(
            secrets, u"/org/freedesktop/secrets"_s, u"org.freedesktop.Secret.Service"_s, u"Lock"_s);
        lock.setArguments({QVariant::fromValue(QList<QDBusObjectPath>{
            QDBusObjectPath(u"/org/freedesktop/secrets/collection/login"_s)})});
        const QDBusMessage reply = bus_.call(lock, QDBus::Block, 5000);
        QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
    }
    qint64 pid() const override { return daemon_.processId(); }
    QByteArray unlockAnswer() const override { return keyringPassword; }

private:
    QDBusConnection bus_;
    QProcess daemon_;
};

// KWallet 5 with its Secret Service API on and a wallet opened as pam_kwallet opens it at login:
// a salt file and org.kde.KWallet.pamOpen with PBKDF2-SHA512 of the password. kwalletd5 lists
// its collections only when it starts, so a first start makes the wallet and a second serves it.
class KWallet final : public Service {
public:
    KWallet(QDBusConnection bus, QString display)
        : bus_(std::move(bus)), display_(std::move(display)) {}
    ~KWallet() override { stopDaemon(); }
    bool start(const QString& home) override {
        QByteArray bytes(56, '\0');
        for (char& byte : bytes) {
            byte = char(QRandomGenerator::global()->bounded(256));
        }
        if (!writeUnder(home + u"/.config/kwalletrc"_s,
                        "[Wallet]\nEnabled=true\nFirst Use=false\nDefault Wallet=kdewallet\n"
                        "Use One Wallet=true\n[org.freedesktop.secrets]\napiEnabled=true\n") ||
            !writeUnder(home + u"/.local/share/kwalletd/kdewallet.salt"_s, bytes)) {
            return false;
        }
        salt_ = bytes;
        return startDaemon() && open() && (stopDaemon(), startDaemon()) && open() &&
               QTest::qWaitFor([&] { return ownedByDaemon(secrets); }, 5000);
    }
    void lock() override {
        callOn(bus_, secrets, u"/org/freedesktop/secrets"_s, u"org.freedesktop.Secret.Service"_s,
               u"Lock"_s,
               {QVariant::fromValue(QList<QDBusObjectPath>{
                   QDBusObjectPath(u"/org/freedesktop/secrets/collection/kdewallet"_s)})});
    }
    // Closes the wallet as KWallet's own "close" does (its Secret Service does not lock a wallet
    // no client has opened through it).
    void close() override {
        callOn(bus_, u"org.kde.kwalletd5"_s, u"/modules/kwalletd5"_s, u"org.kde.KWallet"_s,
               u"close"_s, {u"kdewallet"_s, true});
    }
    bool unlockForTest() override { return open(); }
    bool readsUnasked() const override { return false; }
    bool removesUnasked() const override { return false; }
    qint64 pid() const override { return daemon_.processId(); }
    QByteArray unlockAnswer() const override { return kwalletPassword; }

private:
    bool startDaemon() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"DISPLAY"_s, display_);
        env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        daemon_.setProcessEnvironment(env);
        daemon_.setStandardOutputFile(QProcess::nullDevice());
        daemon_.setStandardErrorFile(QProcess::nullDevice());
        daemon_.start(u"kwalletd5"_s, {});
        return daemon_.waitForStarted() &&
               QTest::qWaitFor([&] { return ownedByDaemon(u"org.kde.kwalletd5"_s); }, 5000);
    }
    // The name belongs to the daemon just started: the bus may still list the one just killed
    // for a moment, and a session opened there is unknown to its successor.
    bool ownedByDaemon(const QString& name) const {
        const QDBusReply<uint> pid = bus_.interface()->servicePid(name);
        return pid.isValid() && qint64(pid.value()) == daemon_.processId();
    }
    bool stopDaemon() {
        thaw();
        daemon_.kill();
        return daemon_.waitForFinished();
    }
    bool open() {
        const QByteArray hash = QPasswordDigestor::deriveKeyPbkdf2(
            QCryptographicHash::Sha512, kwalletPassword, salt_, 50000, 56);
        QDBusMessage call = QDBusMessage::createMethodCall(
            u"org.kde.kwalletd5"_s, u"/modules/kwalletd5"_s, u"org.kde.KWallet"_s, u"pamOpen"_s);
        call.setArguments({u"kdewallet"_s, hash, 0});
        return bus_.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
    }
    static inline const QByteArray kwalletPassword = "kw-password";
    QDBusConnection bus_;
    QString display_;
    QByteArray salt_;
    QProcess daemon_;
};

enum class Scenario { SignInRestart, SignOut, SignOutLocked, PromptUnanswered, FileSession, Late };

}  // namespace

Q_DECLARE_METATYPE(Scenario)

class TestSecretServices final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        qDBusRegisterMetaType<QMap<QString, QString>>();
        QVERIFY(display_.start());
        QVERIFY(startBus());
        keepassDb_ = makeKeePassDatabase(keepassDir_.path());
        server_ = testsupport::startAccountsServer();
        QVERIFY(server_);
    }

    void scenarios_data() {
        QTest::addColumn<QString>("service");
        QTest::addColumn<Scenario>("scenario");
        const QList<std::pair<const char*, Scenario>> scenarios{
            {"sign-in then restart", Scenario::SignInRestart},
            {"sign-out", Scenario::SignOut},
            {"sign-out while locked, unlocked in its dialog", Scenario::SignOutLocked},
            {"a prompt nobody answers, then closed", Scenario::PromptUnanswered},
            {"a session kept in the file, keyring locked", Scenario::FileSession},
            {"a service that answers 1.5 s late", Scenario::Late},
        };
        for (const char* service :
             {"gnome-keyring", "KWallet", "KeePassXC", "KeePassXC, access confirmation on"}) {
            for (const auto& [name, scenario] : scenarios) {
                QTest::newRow(
                    qPrintable(u"%1: %2"_s.arg(QLatin1String(service), QLatin1String(name))))
                    << QString::fromLatin1(service) << scenario;
            }
        }
    }

    void scenarios() {
        QFETCH(QString, service);
        QFETCH(Scenario, scenario);
        // Ended in cleanup(), after the service that writes there.
        home_ = std::make_unique<testsupport::TempHome>();
        if (service == u"gnome-keyring"_s) {
            service_ = std::make_unique<GnomeKeyring>(*bus_);
        } else if (service == u"KWallet"_s) {
            service_ = std::make_unique<KWallet>(*bus_, display_.name());
        } else {
            if (keepassDb_.isEmpty()) {
                QSKIP("no KeePassXC database could be made (keepassxc-cli)");
            }
            service_ = std::make_unique<KeePassXC>(*bus_, keepassDb_, display_.name(),
                                                   service.contains(u"confirmation"_s));
        }
        QVERIFY(service_->start(home_->path()));
        const qint64 sent = logouts().size();

        switch (scenario) {
            case Scenario::SignInRestart: {
                signIn();
                restart();
                QCOMPARE(find<QLabel>(u"profileLbl"_s)->text(), u"demo — enseignant"_s);
                QCOMPARE(logouts().size(), sent);
                QCOMPARE(items(), 1);
                QVERIFY(fileHolds("\"token_store\":\"secret-service\""));
                QVERIFY(!fileHolds(refresh_));
                QCOMPARE(said(), QString());
                // Another program of the same user gets the token too, once the person allows
                // it where the service asks (KeePassXC's "Access Request").
                bool asked = false;
                QCOMPARE(readByAnotherProgram(asked), "read " + refresh_);
                QCOMPARE(asked, service_->asksNewPrograms());
                break;
            }
            case Scenario::SignOut:
                signIn();
                signOut();
                QVERIFY(waitSignedOut());
                QCOMPARE(logouts().size(), sent + 1);
                QCOMPARE(logouts().last(), tokenBody());
                QCOMPARE(items(), 0);
                QVERIFY(!QFile::exists(*auth::sessionFile()));
                QCOMPARE(said(), QString());
                break;
            case Scenario::SignOutLocked: {
                // The token is at hand (signed in in this run): the server hears at once; the
                // item goes once the person has unlocked the keyring in its own dialog.
                signIn();
                service_->lock();
                signOut();
                QTRY_COMPARE(logouts().size(), sent + 1);
                QCOMPARE(logouts().last(), tokenBody());
                const QString dialog = waitForDialog();
                QVERIFY(!dialog.isEmpty());
                QCOMPARE(find<QPushButton>(u"discBtn"_s)->text(), u"Déconnexion…"_s);
                const QByteArray asked = display_.windowNames();
                display_.answer(dialog, service_->unlockAnswer(), u"Return"_s);
                QVERIFY2(waitSignedOut(),
                         QByteArray(asked + " / after: " + display_.windowNames()).constData());
                QCOMPARE(items(), 0);
                QVERIFY(!QFile::exists(*auth::sessionFile()));
                QCOMPARE(said(), QString());
                break;
            }
            case Scenario::PromptUnanswered: {
                // Restarted with the keyring locked, the token could not be read unasked: the
                // sign-out asks, and waits for the person as long as they take.
                signIn();
                service_->lock();
                restart();
                const qint64 owner = ownerPid();
                signOut();
                const QString dialog = waitForDialog();
                QVERIFY(!dialog.isEmpty());
                // Nobody answers for a while (longer than any bound of the client's): the prompt
                // stays, the window answers and says the sign-out is under way.
                QTest::qWait(3000);
                QVERIFY(display_.dialogs(service_->mainWindows()).contains(dialog));
                QCOMPARE(find<QPushButton>(u"discBtn"_s)->text(), u"Déconnexion…"_s);
                QCOMPARE(logouts().size(), sent);
                // Then the person closes it: an answer too.
                display_.answer(dialog, {}, u"Escape"_s);
                QVERIFY(waitSignedOut());
                QCOMPARE(ownerPid(), owner);
                QCOMPARE(logouts().size(), sent);
                const bool unlocked = service_->unlockForTest();
                QTRY_COMPARE(items(), 1);
                QVERIFY(!QFile::exists(*auth::sessionFile()));
                QVERIFY(said().contains(u"le serveur n'a pas été prévenu"_s));
                QVERIFY(said().contains(u"trousseau de clés garde encore"_s));
                const auto left = auth::LeftFromLogout();
                QVERIFY(left && left->itemLeft);
                // The next start tries again once its window is on screen, without any prompt:
                // with the keyring unlocked meanwhile it revokes the token the item still holds
                // and removes the item, as far as the service allows that unasked; what it could
                // not do stays noted, and its error line says so again.
                restartSignedOut();
                const bool reads = unlocked && service_->readsUnasked();
                const bool removes = reads && service_->removesUnasked();
                if (reads) {
                    QTRY_COMPARE(logouts().size(), sent + 1);
                    QCOMPARE(logouts().last(), tokenBody());
                }
                if (removes) {
                    QTRY_COMPARE(items(), 0);
                    QTRY_VERIFY(!auth::LeftFromLogout());
                    QCOMPARE(said(), QString());
                } else {
                    QTRY_VERIFY_WITH_TIMEOUT(said().contains(u"trousseau de clés garde encore"_s),
                                             10000);
                    QCOMPARE(said().contains(u"le serveur n'a pas été prévenu"_s), !reads);
                    QCOMPARE(items(), 1);
                    QVERIFY(auth::LeftFromLogout());
                }
                QCOMPARE(logouts().size(), sent + (reads ? 1 : 0));
                QCOMPARE(display_.dialogs(service_->mainWindows()), QStringList());
                break;
            }
            case Scenario::FileSession: {
                service_->close();
                writeSession(
                    R"({"access_token":"acc-f1","refresh_token":"ref-f1","profile":null})");
                window_ = std::make_unique<QMainWindow>();
                app::buildUI(*qApp, *window_, endpoints());
                window_->show();
                signOut();
                QVERIFY(waitSignedOut());
                QCOMPARE(logouts().size(), sent + 1);
                QCOMPARE(logouts().last(), QByteArray(R"({"refresh_token":"ref-f1"})"));
                QVERIFY(!QFile::exists(*auth::sessionFile()));
                // No dialog was opened, and nothing went to the keyring.
                QCOMPARE(display_.dialogs(service_->mainWindows()), QStringList());
                service_->unlockForTest();
                QTRY_COMPARE(items(), 0);
                QCOMPARE(said(), QString());
                break;
            }
            case Scenario::Late: {
                signIn();
                window_.reset();
                service_->freeze();
                QTimer::singleShot(1500, [this] { service_->thaw(); });
                window_ = std::make_unique<QMainWindow>();
                app::buildUI(*qApp, *window_, endpoints());
                window_->show();
                signOut();
                QVERIFY(waitSignedOut());
                QCOMPARE(logouts().size(), sent + 1);
                QCOMPARE(logouts().last(), tokenBody());
                QCOMPARE(items(), 0);
                QVERIFY(!QFile::exists(*auth::sessionFile()));
                QCOMPARE(said(), QString());
                break;
            }
        }
    }

    void cleanupTestCase() {
        bus_.reset();
        QDBusConnection::disconnectFromBus(u"test"_s);
        busDaemon_.kill();
        busDaemon_.waitForFinished();
    }

    void cleanup() {
        window_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        service_.reset();
        home_.reset();
        // Whatever a failed row left on the display (the service that showed it has ended).
        for (const QString& window : display_.dialogs()) {
            display_.xdotool({u"windowkill"_s, window});
        }
    }

private:
    // One session bus for the whole run, made the process's: it starts gnome-keyring's prompter
    // (gcr-prompter, on the test's display) on demand, and nothing else: no Secret Service takes
    // the place of the one a row runs.
    bool startBus() {
        const QString services = busDir_.path() + u"/services"_s;
        QDir().mkpath(services);
        QFile::copy(u"/usr/share/dbus-1/services/org.gnome.keyring.SystemPrompter.service"_s,
                    services + u"/org.gnome.keyring.SystemPrompter.service"_s);
        QFile config(busDir_.path() + u"/bus.conf"_s);
        if (!config.open(QIODevice::WriteOnly)) {
            return false;
        }
        config.write(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
            "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
            "<auth>EXTERNAL</auth><servicedir>" +
            services.toUtf8() +
            "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
            "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
            "</policy></busconfig>\n");
        config.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"DISPLAY"_s, display_.name());
        busDaemon_.setProcessEnvironment(env);
        busDaemon_.start(u"dbus-daemon"_s, {u"--config-file="_s + config.fileName(), u"--nofork"_s,
                                            u"--print-address"_s});
        if (!busDaemon_.waitForStarted() || !busDaemon_.waitForReadyRead(5000)) {
            return false;
        }
        const QByteArray address = busDaemon_.readLine().trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        bus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromUtf8(address), u"test"_s));
        return bus_->isConnected();
    }
    app::Endpoints endpoints() const {
        app::Endpoints e{server_->baseUrl(), u"ws://127.0.0.1:1/ws"_s};
        e.updateRoot = updateRoot_.path();
        return e;
    }
    void signIn() {
        window_ = std::make_unique<QMainWindow>();
        app::buildUI(*qApp, *window_, endpoints());
        window_->show();
        find<QLineEdit>(u"loginEntry"_s)->setText(u"demo"_s);
        find<QLineEdit>(u"passEntry"_s)->setText(u"demo1234"_s);
        find<QPushButton>(u"connBtn"_s)->click();
        QVERIFY(find<QPushButton>(u"discBtn"_s));
        // A store answered late still counts; on a loaded machine a service may take seconds.
        QTRY_VERIFY2_WITH_TIMEOUT(fileHolds("\"token_store\":\"secret-service\""),
                                  display_.windowNames(), 15000);
        const auto logins = server_->requestsTo(u"/api/login"_s);
        QVERIFY(!logins.isEmpty());
        const auto stored =
            auth::keyring::Read(*auth::sessionFile(), auth::keyring::Prompting::Refused);
        QVERIFY(stored && *stored);
        refresh_ = auth::sessionFromFileContent(**stored)->RefreshToken.toUtf8();
    }
    // What keyring_probe, a program of its own, reads; a dialog the service shows meanwhile is
    // answered with Return (its default button: allow).
    QByteArray readByAnotherProgram(bool& answered) {
        answered = false;
        QProcess probe;
        probe.start(QString::fromUtf8(KEYRING_PROBE), {});
        if (!probe.waitForStarted()) {
            return {};
        }
        (void)QTest::qWaitFor(
            [&] {
                if (!answered) {
                    const QStringList shown = display_.dialogs(service_->mainWindows());
                    if (!shown.isEmpty()) {
                        display_.answer(shown.first(), {}, u"Return"_s);
                        answered = true;
                    }
                }
                return probe.state() == QProcess::NotRunning;
            },
            30000);
        probe.waitForFinished(1000);
        return probe.readAllStandardOutput().trimmed();
    }
    // A new start of the client: the window composed afresh and shown.
    void openWindow() {
        window_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        window_ = std::make_unique<QMainWindow>();
        app::buildUI(*qApp, *window_, endpoints());
        window_->show();
    }
    void restart() {
        openWindow();
        QVERIFY(find<QPushButton>(u"discBtn"_s));
    }
    void restartSignedOut() {
        openWindow();
        QVERIFY(find<QWidget>(u"tabs"_s));
    }
    void signOut() { find<QPushButton>(u"discBtn"_s)->click(); }
    bool waitSignedOut() {
        return QTest::qWaitFor([this] { return find<QWidget>(u"tabs"_s) != nullptr; }, 20000);
    }
    QString waitForDialog() {
        QStringList shown;
        const bool appeared = QTest::qWaitFor(
            [&] {
                shown = display_.dialogs(service_->mainWindows());
                return !shown.isEmpty();
            },
            15000);
        return appeared ? shown.value(0) : QString();
    }
    QList<QByteArray> logouts() const {
        QList<QByteArray> bodies;
        for (const auto& request : server_->requestsTo(u"/api/logout"_s)) {
            bodies.append(request.body);
        }
        return bodies;
    }
    QByteArray tokenBody() const { return "{\"refresh_token\":\"" + refresh_ + "\"}"; }
    bool fileHolds(const QByteArray& text) const {
        return testsupport::readFile(*auth::sessionFile()).contains(text);
    }
    void writeSession(const QByteArray& content) {
        QVERIFY(writeUnder(*auth::sessionFile(), content));
    }
    // The window's error line, once what was handed to it has arrived.
    QString said() const {
        QCoreApplication::sendPostedEvents();
        return find<QLabel>(u"errLbl"_s)->text().trimmed();
    }
    // The client's items for the session file, locked or not, as the service lists them.
    QList<QDBusObjectPath> search(int which) const {
        QDBusMessage search =
            QDBusMessage::createMethodCall(secrets, u"/org/freedesktop/secrets"_s,
                                           u"org.freedesktop.Secret.Service"_s, u"SearchItems"_s);
        search.setArguments({QVariant::fromValue(
            QMap<QString, QString>{{u"xdg:schema"_s, u"fr.velmorand.client.Session"_s},
                                   {u"session-file"_s, *auth::sessionFile()}})});
        const QDBusMessage reply = bus_->call(search, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) {
            return {QDBusObjectPath(u"/failed"_s), QDBusObjectPath(u"/failed"_s),
                    QDBusObjectPath(u"/failed"_s)};
        }
        return qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(which));
    }
    int items() const { return int(search(0).size() + search(1).size()); }
    qint64 ownerPid() const { return bus_->interface()->servicePid(secrets).value(); }
    template <class W>
    W* find(const QString& name) const {
        return window_ ? window_->findChild<W*>(name) : nullptr;
    }

    TestDisplay display_;
    QTemporaryDir busDir_;
    QProcess busDaemon_;
    QTemporaryDir keepassDir_;
    QString keepassDb_;
    std::unique_ptr<devserver::Server> server_;
    QTemporaryDir updateRoot_;
    std::unique_ptr<QDBusConnection> bus_;
    std::unique_ptr<testsupport::TempHome> home_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<QMainWindow> window_;
    QByteArray refresh_;
};

QTEST_MAIN(TestSecretServices)
#include "tst_secretservices.moc"
