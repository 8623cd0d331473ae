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
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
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
    // The visible windows that have a name: the services' dialogs.
    QStringList dialogs() const {
        return xdotool({u"search"_s, u"--onlyvisible"_s, u"--name"_s, u"."_s})
            .split(u'\n', Qt::SkipEmptyParts);
    }
    // Types `text` (if any) into the dialog `window` and presses `key`, as the person would.
    void answer(const QString& window, const QByteArray& text, const QString& key) const {
        xdotool({u"windowfocus"_s, u"--sync"_s, window});
        if (!text.isEmpty()) {
            xdotool(
                {u"type"_s, u"--window"_s, window, u"--delay"_s, u"10"_s, QString::fromUtf8(text)});
        }
        xdotool({u"key"_s, u"--window"_s, window, key});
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
        const QString runtime = home + u"/.keyring-runtime"_s;
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"XDG_RUNTIME_DIR"_s, runtime);
        daemon_.setProcessEnvironment(env);
        daemon_.setStandardOutputFile(QProcess::nullDevice());
        daemon_.setStandardErrorFile(QProcess::nullDevice());
        // --unlock reads the password on standard input, up to its end (no newline: it would be
        // part of it).
        daemon_.start(u"gnome-keyring-daemon"_s,
                      {u"--foreground"_s, u"--unlock"_s, u"--components=secrets"_s});
        if (!daemon_.waitForStarted()) {
            return false;
        }
        daemon_.write(keyringPassword);
        daemon_.closeWriteChannel();
        return QTest::qWaitFor(
            [&] { return bus_.interface()->isServiceRegistered(secrets).value(); }, 5000);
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

enum class Scenario { SignInRestart, SignOut, SignOutLocked, PromptUnanswered, FileSession, Late };

}  // namespace

Q_DECLARE_METATYPE(Scenario)

class TestSecretServices final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        qDBusRegisterMetaType<QMap<QString, QString>>();
        QVERIFY(display_.start());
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
        for (const char* service : {"gnome-keyring"}) {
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
        testsupport::TempHome home;
        // The bus starts the prompter on the test's display.
        qputenv("DISPLAY", display_.name().toUtf8());
        testsupport::PrivateSessionBus bus;
        const QString address = bus.start();
        QVERIFY(!address.isEmpty());
        bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
            address, u"test-%1"_s.arg(QString::fromUtf8(QTest::currentDataTag()))));
        QVERIFY(bus_->isConnected());
        service_ = std::make_unique<GnomeKeyring>(*bus_);
        QVERIFY(service_->start(home.path()));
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
                display_.answer(dialog, service_->unlockAnswer(), u"Return"_s);
                QVERIFY(waitSignedOut());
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
                QVERIFY(display_.dialogs().contains(dialog));
                QCOMPARE(find<QPushButton>(u"discBtn"_s)->text(), u"Déconnexion…"_s);
                QCOMPARE(logouts().size(), sent);
                // Then the person closes it: an answer too.
                display_.answer(dialog, {}, u"Escape"_s);
                QVERIFY(waitSignedOut());
                QCOMPARE(ownerPid(), owner);
                QCOMPARE(logouts().size(), sent);
                QCOMPARE(items(), 1);
                QVERIFY(!QFile::exists(*auth::sessionFile()));
                QVERIFY(said().contains(u"le serveur n'a pas été prévenu"_s));
                QVERIFY(said().contains(u"trousseau de clés garde encore"_s));
                const auto left = auth::LeftFromLogout();
                QVERIFY(left && left->itemLeft);
                break;
            }
            case Scenario::FileSession: {
                service_->lock();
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
                // No dialog was opened, and the keyring is as locked as it was.
                QCOMPARE(display_.dialogs(), QStringList());
                QCOMPARE(lockedItems(), 0);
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

    void cleanup() {
        window_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        service_.reset();
        if (bus_) {
            QDBusConnection::disconnectFromBus(bus_->name());
            bus_.reset();
        }
        // Whatever a failed row left on the display.
        for (const QString& window : display_.dialogs()) {
            display_.xdotool({u"windowkill"_s, window});
        }
    }

private:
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
        QTRY_VERIFY(fileHolds("\"token_store\":\"secret-service\""));
        const auto logins = server_->requestsTo(u"/api/login"_s);
        QVERIFY(!logins.isEmpty());
        const auto stored =
            auth::keyring::Read(*auth::sessionFile(), auth::keyring::Prompting::Refused);
        QVERIFY(stored && *stored);
        refresh_ = auth::sessionFromFileContent(**stored)->RefreshToken.toUtf8();
    }
    void restart() {
        window_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        window_ = std::make_unique<QMainWindow>();
        app::buildUI(*qApp, *window_, endpoints());
        window_->show();
        QVERIFY(find<QPushButton>(u"discBtn"_s));
    }
    void signOut() { find<QPushButton>(u"discBtn"_s)->click(); }
    bool waitSignedOut() {
        return QTest::qWaitFor([this] { return find<QWidget>(u"tabs"_s) != nullptr; }, 20000);
    }
    QString waitForDialog() {
        QStringList shown;
        const bool appeared = QTest::qWaitFor(
            [&] {
                shown = display_.dialogs();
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
        const QString file = *auth::sessionFile();
        QDir().mkpath(QFileInfo(file).path());
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(content) == content.size());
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
    int lockedItems() const { return int(search(1).size()); }
    qint64 ownerPid() const { return bus_->interface()->servicePid(secrets).value(); }
    template <class W>
    W* find(const QString& name) const {
        return window_ ? window_->findChild<W*>(name) : nullptr;
    }

    TestDisplay display_;
    std::unique_ptr<devserver::Server> server_;
    QTemporaryDir updateRoot_;
    std::unique_ptr<QDBusConnection> bus_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<QMainWindow> window_;
    QByteArray refresh_;
};

QTEST_MAIN(TestSecretServices)
#include "tst_secretservices.moc"
