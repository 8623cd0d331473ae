#include "auth/session.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

constexpr uid_t nobody = 65534;

void writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(data), data.size());
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

// Sets HOME (unset for a null value) for the life of the object.
class HomeVariable {
public:
    explicit HomeVariable(const QByteArray& value) : saved_(qgetenv("HOME")) {
        if (value.isNull()) {
            qunsetenv("HOME");
        } else {
            qputenv("HOME", value);
        }
    }
    ~HomeVariable() { qputenv("HOME", saved_); }

private:
    QByteArray saved_;
};

class Umask {
public:
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    ~Umask() { ::umask(saved_); }

private:
    mode_t saved_;
};

// Files written by this process can grow to `bytes` at most: a longer write is cut off there
// (SIGXFSZ ignored, so the write fails with EFBIG instead of killing the process).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

auth::Session sampleSession() {
    return {u"acc-token"_s, u"ref-token"_s,
            models::Profile{u"alice"_s, u"eleve"_s, u"Lycée Nord"_s, QStringList{u"maths"_s}}};
}

}  // namespace

class TestSession final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row: the file as found, and the session Load gives written back in its JSON form
    // (null: nothing restored).
    void load_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("restored");
        const QByteArray full =
            R"({"access_token":"a","refresh_token":"r","profile":{"login":"l","role":"ro",)"
            R"("etablissement":"e","modules":["m1","m2"]}})";
        QTest::newRow("complete") << full << full;
        QTest::newRow("keys in other letter case")
            << QByteArray(
                   R"({"ACCESS_TOKEN":"a","Refresh_Token":"r","Profile":{"LOGIN":"l","Role":"ro"}})")
            << QByteArray(R"({"access_token":"a","refresh_token":"r","profile":{"login":"l",)"
                          R"("role":"ro","etablissement":"","modules":null}})");
        QTest::newRow("extra keys")
            << QByteArray(R"({"v":2,"refresh_token":"r","profile":{"login":"l","x":[1]}})")
            << QByteArray(R"({"access_token":"","refresh_token":"r","profile":{"login":"l",)"
                          R"("role":"","etablissement":"","modules":null}})");
        QTest::newRow("white space after")
            << QByteArray(" {\"refresh_token\":\"r\"}\n\t ")
            << QByteArray(R"({"access_token":"","refresh_token":"r","profile":null})");
        QTest::newRow("null profile, no access token")
            << QByteArray(R"({"refresh_token":"r","profile":null})")
            << QByteArray(R"({"access_token":"","refresh_token":"r","profile":null})");
        QTest::newRow("null modules")
            << QByteArray(R"({"refresh_token":"r","profile":{"modules":null}})")
            << QByteArray(R"({"access_token":"","refresh_token":"r","profile":{"login":"",)"
                          R"("role":"","etablissement":"","modules":null}})");
        QTest::newRow("data after the object")
            << QByteArray(R"({"refresh_token":"r"} x)") << QByteArray();
        QTest::newRow("two objects")
            << QByteArray(R"({"refresh_token":"r"}{"refresh_token":"s"})") << QByteArray();
        QTest::newRow("profile as a text")
            << QByteArray(R"({"refresh_token":"r","profile":"admin"})") << QByteArray();
        QTest::newRow("module not a text")
            << QByteArray(R"({"refresh_token":"r","profile":{"modules":[1]}})") << QByteArray();
        QTest::newRow("token not a text") << QByteArray(R"({"refresh_token":7})") << QByteArray();
        QTest::newRow("empty refresh token")
            << QByteArray(R"({"access_token":"a","refresh_token":"","profile":{"login":"l"}})")
            << QByteArray();
        QTest::newRow("no refresh token")
            << QByteArray(R"({"access_token":"a","profile":{"login":"l"}})") << QByteArray();
        QTest::newRow("null") << QByteArray("null") << QByteArray();
        QTest::newRow("array") << QByteArray(R"([{"refresh_token":"r"}])") << QByteArray();
        QTest::newRow("cut off") << QByteArray("{\"refresh_token\":\"r") << QByteArray();
        QTest::newRow("empty file") << QByteArray("") << QByteArray();
    }
    void load() {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, restored);
        testsupport::TempHome home;
        writeFile(*auth::sessionFile(), content);
        const auto session = auth::Load();
        QCOMPARE(session.has_value(), !restored.isNull());
        if (session) {
            QCOMPARE(auth::sessionToJson(*session), restored);
        }
    }

    // A file whose tokens are in the Secret Service: restored from the file alone, the tokens
    // left to be read there. Tokens in the file win over what it says of the keyring; any other
    // store name is no session. An earlier client, which knows no "token_store", reads such a
    // file as a session without a refresh token: none to restore.
    void loadTokensInKeyring_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("restored");  // 0: nothing, 1: tokens in the keyring, 2: in the file
        QTest::newRow("profile and store")
            << QByteArray(R"({"profile":{"login":"l"},"token_store":"secret-service"})") << 1;
        QTest::newRow("store in other letter case")
            << QByteArray(R"({"Token_Store":"secret-service","profile":null})") << 1;
        QTest::newRow("tokens in the file too")
            << QByteArray(R"({"refresh_token":"r","token_store":"secret-service"})") << 2;
        QTest::newRow("another store") << QByteArray(R"({"token_store":"kwallet"})") << 0;
        QTest::newRow("store not a text") << QByteArray(R"({"token_store":1})") << 0;
    }
    void loadTokensInKeyring() {
        QFETCH(QByteArray, content);
        QFETCH(int, restored);
        testsupport::TempHome home;
        writeFile(*auth::sessionFile(), content);
        const auto session = auth::Load();
        QCOMPARE(session.has_value(), restored != 0);
        if (session) {
            QCOMPARE(session->TokensInKeyring, restored == 1);
            QCOMPARE(session->RefreshToken.isEmpty(), restored == 1);
        }
        // As an earlier client reads it.
        const auto value = QJsonDocument::fromJson(content);
        const auto older = auth::sessionFromJson(value.object());
        QVERIFY(!older || older->RefreshToken.isEmpty() == (restored != 2));
    }

    // The sign-in reply cannot claim that its tokens are elsewhere.
    void replyNamesNoStore() {
        const auto session = auth::sessionFromJson(
            QJsonDocument::fromJson(R"({"token_store":"secret-service","profile":null})").object());
        QVERIFY(session);
        QVERIFY(!session->TokensInKeyring);
        QVERIFY(!auth::restorable(*session));
    }

    void loadWithoutFile() {
        testsupport::TempHome home;
        QVERIFY(!auth::Load());
    }

    // What may stand at the session's path. Load opens nothing that could wait (a FIFO), follows
    // no link, reads at most maxSessionFileSize bytes and takes only a regular file of the user
    // in a data directory of the user. A later Save leaves a regular 0600 file that Load reads,
    // wherever the path can hold one, and otherwise names the path and the reason.
    void hazards_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("restored");
        QTest::addColumn<QString>("saveError");  // empty: Save succeeds
        QTest::newRow("FIFO") << u"fifo"_s << false << QString();
        QTest::newRow("directory") << u"directory"_s << false << u"c'est un dossier"_s;
        QTest::newRow("link to a good file") << u"link"_s << false << QString();
        QTest::newRow("one byte over the bound") << u"over"_s << false << QString();
        QTest::newRow("at the bound") << u"at"_s << true << QString();
        QTest::newRow("file of another user") << u"file-of-nobody"_s << false << QString();
        QTest::newRow("data directory is a link")
            << u"dir-link"_s << false << u"c'est un lien symbolique"_s;
        QTest::newRow("data directory of another user")
            << u"dir-of-nobody"_s << false << u"il appartient à un autre utilisateur"_s;
    }
    void hazards() {
        QFETCH(QString, setup);
        QFETCH(bool, restored);
        QFETCH(QString, saveError);
        if (setup.endsWith(u"nobody"_s) && ::geteuid() != 0) {
            QSKIP("giving a file to another user needs root (as CI runs)");
        }
        testsupport::TempHome home;
        const QString file = *auth::sessionFile();
        const QString dir = QFileInfo(file).path();
        const QString elsewhere = home.path() + u"/elsewhere"_s;
        QVERIFY(QDir().mkpath(elsewhere));
        const QByteArray good = auth::sessionToJson(sampleSession());
        writeFile(elsewhere + u"/session.json"_s, good);
        const QByteArray native = QFile::encodeName(file);
        if (setup == u"dir-link"_s) {
            QVERIFY(QDir().mkpath(QFileInfo(dir).path()));
            QVERIFY(QFile::link(elsewhere, dir));
        } else {
            QVERIFY(QDir().mkpath(dir));
        }
        if (setup == u"fifo"_s) {
            QCOMPARE(::mkfifo(native.constData(), 0600), 0);
        } else if (setup == u"directory"_s) {
            QVERIFY(QDir().mkpath(file));
        } else if (setup == u"link"_s) {
            QVERIFY(QFile::link(elsewhere + u"/session.json"_s, file));
        } else if (setup == u"over"_s || setup == u"at"_s) {
            const qsizetype size = auth::maxSessionFileSize + (setup == u"over"_s ? 1 : 0);
            writeFile(file, good + QByteArray(size - good.size(), ' '));
        } else if (setup == u"file-of-nobody"_s) {
            writeFile(file, good);
            QCOMPARE(::chown(native.constData(), nobody, nobody), 0);
        } else if (setup == u"dir-of-nobody"_s) {
            writeFile(file, good);
            QCOMPARE(::chown(QFile::encodeName(dir).constData(), nobody, nobody), 0);
        }

        QCOMPARE(auth::Load().has_value(), restored);

        const auto saved = auth::Save(sampleSession());
        if (!saveError.isEmpty()) {
            QVERIFY(!saved);
            QVERIFY2(saved.error().message().contains(dir), qPrintable(saved.error().message()));
            QVERIFY2(saved.error().message().contains(saveError),
                     qPrintable(saved.error().message()));
            QVERIFY(!auth::Load());
        } else {
            QVERIFY2(saved, testsupport::errorText(saved));
            struct stat info {};
            QCOMPARE(::lstat(native.constData(), &info), 0);
            QVERIFY(S_ISREG(info.st_mode));
            QCOMPARE(info.st_uid, ::geteuid());
            // The tokens are in it: 0600, even where a file of the user had 0644.
            QCOMPARE(int(info.st_mode & 07777), 0600);
            QCOMPARE(auth::Load(), std::optional(sampleSession()));
        }
        // A link's target is never written through.
        QCOMPARE(testsupport::readFile(elsewhere + u"/session.json"_s), good);
    }

    // A session Load could not read back is not written: the next start would be signed out.
    void sessionOverTheBoundIsNotSaved() {
        testsupport::TempHome home;
        const auth::Session small{u"a"_s, u"r"_s, std::nullopt};
        QVERIFY(auth::Save(small));
        auth::Session big = small;
        big.AccessToken = QString(auth::maxSessionFileSize, u'x');
        const auto saved = auth::Save(big);
        QVERIFY(!saved);
        QVERIFY2(saved.error().message().startsWith(u"session non enregistrée : "_s),
                 qPrintable(saved.error().message()));
        QCOMPARE(auth::Load(), std::optional(small));
    }

    // Save writes the record's own form: unknown keys read earlier are gone.
    void saveWritesTheRecord_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("no profile")
            << QByteArray(R"({"refresh_token":"r","extra":true})")
            << QByteArray(R"({"access_token":"","refresh_token":"r","profile":null})");
        QTest::newRow("profile without modules")
            << QByteArray(
                   R"({"Access_Token":"a","refresh_token":"r","profile":{"role":"x","y":1}})")
            << QByteArray(R"({"access_token":"a","refresh_token":"r","profile":{"login":"",)"
                          R"("role":"x","etablissement":"","modules":null}})");
    }
    void saveWritesTheRecord() {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        testsupport::TempHome home;
        const QString file = *auth::sessionFile();
        writeFile(file, before);
        QVERIFY(auth::Save(auth::Load()));
        QCOMPARE(testsupport::readFile(file), after);
    }

    void saveNothing() {
        testsupport::TempHome home;
        QVERIFY(auth::Save(std::nullopt));
        QVERIFY(!QDir(home.path() + u"/.local"_s).exists());
    }

    void clearWithoutFile() {
        testsupport::TempHome home;
        auth::Clear();
        QVERIFY(auth::Save(sampleSession()));
        auth::Clear();
        QVERIFY(!QFile::exists(*auth::sessionFile()));
        QVERIFY(QDir(home.path() + u"/.local/share/velmorand-client"_s).exists());
        auth::Clear();
    }

    // A save killed between writing its temporary copy and renaming it leaves the copy, tokens
    // included; signing out removes it with the file, and nothing else.
    void clearRemovesLeftoverCopies() {
        testsupport::TempHome home;
        QVERIFY(auth::Save(sampleSession()));
        const QString file = *auth::sessionFile();
        const QDir dir = QFileInfo(file).dir();
        writeFile(file + u".Ab12Cd"_s, auth::sessionToJson(sampleSession()));
        writeFile(dir.filePath(u"update.log"_s), "kept");
        writeFile(file + u".bak"_s, "kept: not one of ours");
        auth::Clear();
        QCOMPARE(dir.entryList(QDir::Files | QDir::Hidden),
                 (QStringList{u"session.json.bak"_s, u"update.log"_s}));
    }

    void path_data() {
        QTest::addColumn<QByteArray>("home");
        QTest::addColumn<QString>("expected");
        const QString file = u"/home/user/.local/share/velmorand-client/session.json"_s;
        QTest::newRow("plain") << QByteArray("/home/user") << file;
        QTest::newRow("trailing slash") << QByteArray("/home/user/") << file;
        QTest::newRow("doubled slashes and dots")
            << QByteArray("//home//./other/../user/.") << file;
        QTest::newRow("root") << QByteArray("/")
                              << u"/.local/share/velmorand-client/session.json"_s;
    }
    void path() {
        QFETCH(QByteArray, home);
        QFETCH(QString, expected);
        HomeVariable variable(home);
        QCOMPARE(*auth::sessionFile(), expected);
    }

    // Without HOME the user database says where home is, never a shared directory.
    void pathFromUserDatabase_data() {
        QTest::addColumn<QByteArray>("home");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("unset") << QByteArray();
    }
    void pathFromUserDatabase() {
        QFETCH(QByteArray, home);
        const passwd* entry = ::getpwuid(::getuid());
        if (!entry || !entry->pw_dir || !*entry->pw_dir) {
            QSKIP("this user has no home in the user database");
        }
        HomeVariable variable(home);
        QCOMPARE(*auth::sessionFile(),
                 QDir::cleanPath(QFile::decodeName(entry->pw_dir) +
                                 u"/.local/share/velmorand-client/session.json"_s));
    }

    // As a user the database does not know, with HOME empty, there is nowhere to keep the
    // session: Save says so and Load finds nothing. Needs root to switch users.
    void noHomeAnywhere() {
        if (::geteuid() != 0) {
            QSKIP("needs root to run the probe as an unknown user");
        }
        uid_t stranger = 0x7ffff000;
        while (::getpwuid(stranger)) {
            ++stranger;
        }
        QTemporaryDir cwd;
        QVERIFY(QFile::setPermissions(cwd.path(), QFileDevice::Permissions(0x7777)));
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, QString());
        probe.setProcessEnvironment(env);
        probe.setWorkingDirectory(cwd.path());
        probe.setChildProcessModifier([stranger] {
            if (::setgid(stranger) != 0 || ::setuid(stranger) != 0) {
                ::_exit(97);
            }
        });
        probe.start(QString::fromUtf8(SESSION_PROBE), {});
        QVERIFY(probe.waitForFinished(10000));
        QCOMPARE(probe.exitCode(), 0);
        const QString out = QString::fromUtf8(probe.readAllStandardOutput());
        QVERIFY2(out.contains(u"save: session non enregistrée : aucun dossier personnel"_s),
                 qPrintable(out));
        QVERIFY2(out.contains(u"load: none"_s), qPrintable(out));
        QVERIFY2(out.contains(u"clear: done"_s), qPrintable(out));
        QVERIFY(QDir(cwd.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    }

    // Modes of what Save creates, as the umask reduces them; an existing file keeps its own
    // unless they would lock its owner out.
    void permissions_data() {
        QTest::addColumn<int>("mask");
        QTest::addColumn<int>("existingMode");  // -1: no file before
        QTest::addColumn<int>("fileMode");
        QTest::addColumn<int>("dirMode");
        QTest::newRow("new file, umask 022") << 022 << -1 << 0600 << 0755;
        QTest::newRow("new file, umask 077") << 077 << -1 << 0600 << 0700;
        QTest::newRow("new file, umask 027") << 027 << -1 << 0600 << 0750;
        // A file that holds the tokens is the user's alone, whatever the old one allowed.
        QTest::newRow("existing 0644 becomes 0600") << 022 << 0644 << 0600 << 0755;
        QTest::newRow("existing 0640 becomes 0600") << 077 << 0640 << 0600 << 0755;
        QTest::newRow("existing 0700 becomes 0600") << 022 << 0700 << 0600 << 0755;
        // Bits that would keep the user from reading or writing it back are not copied either.
        QTest::newRow("existing 0000 becomes 0600") << 022 << 0000 << 0600 << 0755;
        QTest::newRow("existing 0400 becomes 0600") << 022 << 0400 << 0600 << 0755;
        QTest::newRow("existing 0244 becomes 0600") << 022 << 0244 << 0600 << 0755;
    }
    void permissions() {
        QFETCH(int, mask);
        QFETCH(int, existingMode);
        QFETCH(int, fileMode);
        QFETCH(int, dirMode);
        testsupport::TempHome home;
        const QString file = *auth::sessionFile();
        if (existingMode >= 0) {
            QDir().mkpath(QFileInfo(file).path());
            QVERIFY(::chmod(QFile::encodeName(QFileInfo(file).path()), 0755) == 0);
            writeFile(file, "old");
            QVERIFY(::chmod(QFile::encodeName(file), mode_t(existingMode)) == 0);
        }
        {
            const Umask restricted{mode_t(mask)};
            QVERIFY(auth::Save(sampleSession()));
        }
        QCOMPARE(int(modeOf(file)), fileMode);
        if (existingMode < 0) {
            for (const char* dir : {"/.local", "/.local/share", "/.local/share/velmorand-client"}) {
                QCOMPARE(int(modeOf(home.path() + QLatin1StringView(dir))), dirMode);
            }
        }
        QCOMPARE(auth::Load(), std::optional(sampleSession()));
    }

    // A write cut off halfway (the file size limit reached) fails and leaves the stored
    // session as it was, with no temporary file behind.
    void cutOffWriteKeepsOldSession() {
        testsupport::TempHome home;
        const QString file = *auth::sessionFile();
        const auth::Session old{u"a"_s, u"old-ref"_s, std::nullopt};
        QVERIFY(auth::Save(old));
        const QByteArray before = testsupport::readFile(file);

        auth::Session bigger = sampleSession();
        bigger.AccessToken = QString(4096, u'x');
        core::Result<void> saved;
        {
            FileSizeLimit limit(before.size() + 8);
            saved = auth::Save(bigger);
        }
        QVERIFY(!saved.has_value());
        QVERIFY(!saved.error().message().isEmpty());
        QCOMPARE(testsupport::readFile(file), before);
        QCOMPARE(auth::Load(), std::optional(old));
        QCOMPARE(QDir(QFileInfo(file).path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{u"session.json"_s});
    }

    // The directory cannot be made (a file stands in its way): the write's failure is Save's.
    void saveFailsWithoutDirectory() {
        testsupport::TempHome home;
        writeFile(home.path() + u"/.local"_s, "a file, not a directory");
        const auto saved = auth::Save(sampleSession());
        QVERIFY(!saved.has_value());
        QVERIFY2(saved.error().message().contains(u"/.local/share/velmorand-client : "_s),
                 qPrintable(saved.error().message()));
        QVERIFY2(saved.error().message().contains(u"un élément du chemin n'est pas un dossier"_s),
                 qPrintable(saved.error().message()));
        QVERIFY(!auth::Load());
    }
};

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
