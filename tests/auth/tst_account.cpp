// auth::Account, the one holder of the window's session: what it holds when each of its signals
// is heard, and the order of a sign-in's steps.
#include "auth/account.h"
#include "auth/session.h"
#include "devserver/server.h"

#include <QFile>
#include <QHttpServerRequest>
#include <QTcpSocket>
#include <QtTest>

#include <functional>
#include <memory>
#include <optional>

#include "accountsserver.h"
#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

const QByteArray storedSession =
    R"({"access_token":"a","refresh_token":"ref-5","profile":{"login":"alice","role":"eleve"}})";

void store(const QByteArray& content) {
    const QString file = *auth::sessionFile();
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly) && out.write(content) == content.size());
}

}  // namespace

class TestAccount final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        server_ = testsupport::startAccountsServer();
        QVERIFY(server_);
    }
    void init() { home_ = std::make_unique<testsupport::TempHome>(); }
    void cleanup() { home_.reset(); }

    // A stored session is held and announced, without asking the server; none is neither.
    void restore_data() {
        QTest::addColumn<QByteArray>("stored");  // empty: no file
        QTest::newRow("stored") << storedSession;
        QTest::newRow("none") << QByteArray();
    }
    void restore() {
        QFETCH(QByteArray, stored);
        if (!stored.isEmpty()) {
            store(stored);
        }
        const qsizetype asked = server_->requests().size();
        auth::Account account(server_->baseUrl());
        QList<std::optional<auth::Session>> heldWhenAnnounced;
        connect(&account, &auth::Account::signedIn, this,
                [&] { heldWhenAnnounced.append(account.session()); });
        QCOMPARE(account.restore(), !stored.isEmpty());
        QCOMPARE(server_->requests().size(), asked);
        if (stored.isEmpty()) {
            QVERIFY(!account.session());
            QVERIFY(heldWhenAnnounced.isEmpty());
            return;
        }
        QVERIFY(account.session());
        QCOMPARE(account.session()->RefreshToken, u"ref-5"_s);
        QCOMPARE(heldWhenAnnounced, QList({account.session()}));
    }

    // Login, then Save, then signedIn: whoever hears it finds the session held and stored. A
    // refused sign-in says why and changes nothing.
    void signIn() {
        const qsizetype asked = server_->requestsTo(u"/api/login"_s).size();
        auth::Account account(server_->baseUrl());
        QList<std::optional<auth::Session>> storedWhenAnnounced;
        QList<auth::Session> announced;
        connect(&account, &auth::Account::signedIn, this, [&](const auth::Session& s) {
            announced.append(s);
            storedWhenAnnounced.append(auth::Load());
        });

        const auto refused = account.signIn(u"demo"_s, u"nope"_s);
        QVERIFY(!refused);
        QVERIFY(refused.error().is(core::ErrorKind::Refused));
        QCOMPARE(refused.error().message(), u"connexion echouee: identifiants invalides"_s);
        QVERIFY(!account.session());
        QVERIFY(announced.isEmpty());
        QVERIFY(!QFile::exists(*auth::sessionFile()));

        QVERIFY(account.signIn(u"demo"_s, u"demo1234"_s));
        QCOMPARE(server_->requestsTo(u"/api/login"_s).size(), asked + 2);
        QCOMPARE(announced.size(), 1);
        QCOMPARE(account.session(), std::optional(announced.first()));
        QCOMPARE(announced.first().Profile->Role, u"enseignant"_s);
        QCOMPARE(storedWhenAnnounced, QList({account.session()}));
    }

    // A sign-out says at once that it is under way and takes no second one; once its ending is
    // over, the session is gone before anyone hears signedOut.
    void signOutOnce() {
        store(storedSession);
        QList<auth::Session> ended;
        std::function<void(auth::LogoutOutcome)> finish;
        auth::Account account(server_->baseUrl(), [&](const auth::Session& s, auto done) {
            ended.append(s);
            finish = std::move(done);
        });
        QSignalSpy started(&account, &auth::Account::signingOutStarted);
        QList<bool> heldWhenOver;
        QList<bool> serverTold;
        connect(&account, &auth::Account::signedOut, this, [&](const auth::LogoutOutcome& outcome) {
            heldWhenOver.append(account.session().has_value() || account.signingOut());
            serverTold.append(outcome.serverTold);
        });
        QVERIFY(account.restore());
        const auth::Session restored = *account.session();

        account.signOut();
        QCOMPARE(started.size(), 1);
        QVERIFY(account.signingOut());
        QCOMPARE(ended, QList({restored}));
        QCOMPARE(account.session(), std::optional(restored));  // held until the ending is over
        account.signOut();
        QCOMPARE(started.size(), 1);
        QCOMPARE(ended.size(), 1);
        QVERIFY(heldWhenOver.isEmpty());

        finish({true, true, false});
        QCOMPARE(heldWhenOver, QList({false}));
        QCOMPARE(serverTold, QList({true}));
        // Nothing held, nothing to end.
        account.signOut();
        QCOMPARE(started.size(), 1);
        QCOMPARE(ended.size(), 1);
    }

    // By default a session ends with the server, and the file goes.
    void signOutTellsTheServer() {
        store(storedSession);
        const qsizetype sent = server_->requestsTo(u"/api/logout"_s).size();
        auth::Account account(server_->baseUrl());
        QVERIFY(account.restore());
        QList<auth::LogoutOutcome> outcomes;
        connect(&account, &auth::Account::signedOut, this,
                [&](const auth::LogoutOutcome& outcome) { outcomes.append(outcome); });
        account.signOut();
        QTRY_COMPARE(outcomes.size(), 1);
        QVERIFY(outcomes.first().hadSession && outcomes.first().serverTold);
        QVERIFY(!outcomes.first().itemLeft);
        const auto logouts = server_->requestsTo(u"/api/logout"_s);
        QCOMPARE(logouts.size(), sent + 1);
        QCOMPARE(logouts.last().body, QByteArray(R"({"refresh_token":"ref-5"})"));
        QVERIFY(!QFile::exists(*auth::sessionFile()));
        QVERIFY(!account.session());
    }

    // A sign-out cut short while the server has not answered (the window closed, the process
    // ended): the next start restores no session, and what the retry needs stays noted.
    void interruptedSignOutIsNotUndone() {
        store(storedSession);
        auto silent = std::make_unique<devserver::Server>();
        QVERIFY(silent->listenLocal() != 0);
        silent->route("POST", u"/api/logout"_s, [](const QHttpServerRequest&, QTcpSocket*) {});
        auth::Account account(silent->baseUrl());
        QList<auth::LogoutOutcome> ended;
        connect(&account, &auth::Account::signedOut, this,
                [&](const auth::LogoutOutcome& outcome) { ended.append(outcome); });
        QVERIFY(account.restore());
        account.signOut();
        QTRY_COMPARE(silent->requestsTo(u"/api/logout"_s).size(), 1);
        QVERIFY(QFile::exists(*auth::sessionFile()));  // the server comes first

        // What the next start does when this process ends here.
        auth::Account next(server_->baseUrl());
        QVERIFY(!next.restore());
        QVERIFY(!QFile::exists(*auth::sessionFile()));
        const auto left = auth::LeftFromLogout();
        QVERIFY(left);
        QCOMPARE(left->refreshToken, u"ref-5"_s);
        QVERIFY(!left->fileLeft);

        silent.reset();  // the request fails at once, and the first sign-out ends
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 5000);
        QVERIFY(!ended.first().serverTold);
    }

private:
    std::unique_ptr<devserver::Server> server_;
    std::unique_ptr<testsupport::TempHome> home_;
};

QTEST_MAIN(TestAccount)
#include "tst_account.moc"
