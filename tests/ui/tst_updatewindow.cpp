#include "config/pkgcommands.h"
#include "core/bounded.h"
#include "core/uithread.h"
#include "devserver/server.h"
#include "ui/theme.h"
#include "ui/updatewindow.h"
#include "ui/widgets.h"
#include "update/service.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <optional>

#include "desktop.h"
#include "devserver/updates.h"
#include "gpgfixture.h"
#include "standin.h"
#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

using devserver::Reply;
using testsupport::bytesReply;
using testsupport::sha256Hex;

// The marker keeps a file that cannot be opened apart from an empty one, and shows up in the
// output of a failed comparison.
QByteArray readOrMissing(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Shell lines that write a stand-in's arguments, one a line, to DIR/args.
QByteArray argsRecorder(const QString& dir) {
    // printf repeats its format for each argument, so "pacman -U --noconfirm PATH" gives four
    // lines. The file is overwritten, so it holds the latest run only.
    return "printf '%s\\n' \"$@\" > '" + QFile::encodeName(dir) + "/args'\n";
}

// The window's widgets, found by name.
struct Window {
    // Turns null when the window is destroyed. The plain pointers below do not, so they may be
    // used only while this one is set.
    QPointer<QWidget> window;
    QLabel* title = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* status = nullptr;
    QPushButton* later = nullptr;
    QPushButton* install = nullptr;

    // findChild() gives null for a name it does not find, so complete() has to hold before idle()
    // or busy() is called; open() checks that for each window.
    explicit Window(QWidget* w)
        : window(w),
          title(w->findChild<QLabel*>(u"titleLbl"_s)),
          progress(w->findChild<QProgressBar*>(u"progress"_s)),
          status(w->findChild<QLabel*>(u"statusLbl"_s)),
          later(w->findChild<QPushButton*>(u"laterBtn"_s)),
          install(w->findChild<QPushButton*>(u"installBtn"_s)) {}
    bool complete() const { return title && progress && status && later && install; }
    // Not the opposite of busy(): with just one of the two buttons enabled, both are false.
    bool idle() const { return later->isEnabled() && install->isEnabled(); }
    bool busy() const { return !later->isEnabled() && !install->isEnabled(); }
};

// The status text from the click until the task reports its first step.
const QString working = u"Téléchargement et installation en cours…"_s;

}  // namespace

Q_DECLARE_METATYPE(devserver::Reply)

class TestUpdateWindow final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        ui::installTheme(*qApp, ui::LightTheme());
        QVERIFY(gpg_.valid());
        trusted_ = gpg_.makeKey(u"trusted@velmorand.invalid"_s);
        stranger_ = gpg_.makeKey(u"stranger@velmorand.invalid"_s);
        // A full fingerprint in hexadecimal has 40 digits; trusted_ is passed to the service as
        // the fingerprint to trust.
        QCOMPARE(trusted_.size(), 40);
        QVERIFY(packages_.isValid());
        // Large enough (incompressible bytes) for the progress to move several times.
        QByteArray filler(200'000, Qt::Uninitialized);
        // The fixed seed gives the same bytes on every run. The count is in 32-bit words: 200,000
        // bytes make 50,000 of them.
        QRandomGenerator(29).fillRange(reinterpret_cast<quint32*>(filler.data()),
                                       filler.size() / 4);
        // Kept in memory because the digest, the signatures and the server's reply must all be
        // about exactly these bytes.
        package_ = testsupport::readFile(devserver::buildPackage(
            packages_.path(), u"velmorand-client"_s, u"1.4.0-1"_s, {}, filler));
        QVERIFY(!package_.isEmpty());
        goodSig_ = gpg_.sign(trusted_, package_);
        strangerSig_ = gpg_.sign(stranger_, package_);
        // Made by the trusted key over the right package, so the digest algorithm is the one thing
        // that can have it refused.
        sha1Sig_ = gpg_.sign(trusted_, package_, {u"--digest-algo"_s, u"SHA1"_s});
        trustedKey_ = gpg_.publicKeys({trusted_});
        shippedKey_ = gpg_.writeFile(u"shipped.asc"_s, trustedKey_);
        strangerKey_ = gpg_.publicKeys({stranger_});
        QVERIFY(!goodSig_.isEmpty() && !strangerSig_.isEmpty());
        QVERIFY(server_.listenLocal() != 0);
    }

    // Qt Test calls this before every data row too, so files recorded by one row cannot be taken
    // for those of the next. emplace() destroys the previous directory before it makes the new
    // one.
    void init() {
        root_.emplace();
        logDir_.emplace();
        bin_.emplace();
        restarts_ = 0;
        lockDir_.emplace();
        server_.routeReply("GET", u"/pkg"_s, bytesReply(200, package_));
        server_.routeReply("GET", u"/pkg.sig"_s, bytesReply(200, goodSig_));
        // Comes after the directories: it writes the script into bin_, and the steps it builds
        // take the lock's path from lockDir_.
        sudo(0);
    }
    void cleanup() {
        // A failed check returns from its test early and can leave windows open; they are deleted
        // here so the next test starts without them.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            delete w;
        }
        bin_.reset();
    }

    void composition() {
        Window w(open(meta()));
        QVERIFY(w.complete());
        QCOMPARE(w.window->windowTitle(), u"Mise à jour"_s);
        QVERIFY(w.window->width() >= 420 && w.window->height() >= 200);
        QCOMPARE(w.title->text(), u"Nouvelle version disponible : v1.4.0"_s);
        QVERIFY(w.title->font().bold());
        QCOMPARE(w.window->findChild<QLabel*>(u"questionLbl"_s)->text(),
                 u"Souhaitez-vous installer cette mise à jour maintenant ?"_s);
        // Hidden until an install starts; failures() checks that it is visible afterwards.
        QVERIFY(!w.progress->isVisible());
        QCOMPARE(w.progress->value(), 0);
        QVERIFY(w.status->text().isEmpty());
        QVERIFY(w.status->wordWrap());
        QCOMPARE(ui::importanceOf(w.status), ui::Importance::Medium);
        QCOMPARE(w.later->text(), u"Plus tard"_s);
        QCOMPARE(w.install->text(), u"Installer"_s);
        QVERIFY(w.idle());
        // "Plus tard" left of "Installer", both at the right end of their row.
        QVERIFY(w.later->geometry().right() < w.install->geometry().left());
        // The status label's right edge serves as the mark for the end of the row, with one pixel
        // of tolerance.
        QVERIFY(w.install->geometry().right() >= w.status->geometry().right() - 1);
    }

    // Each way an attempt can fail: its exact text in the danger colour, both buttons usable
    // again, nothing installed unless the package was verified, and the update's directory
    // gone once it ended (a failed download keeps what the service made).
    void failures_data() {
        QTest::addColumn<QString>("sha256");
        QTest::addColumn<QByteArray>("pubkey");
        QTest::addColumn<QString>("signatureURL");
        QTest::addColumn<Reply>("signature");
        QTest::addColumn<int>("sudoExit");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("installed");
        const Reply good = bytesReply(200, goodSig_);
        const QString sigURL = u"/pkg.sig"_s;
        // The signature is good and sudo would succeed, so the digest alone decides this row.
        QTest::newRow("digest mismatch")
            << sha256Hex("other bytes") << trustedKey_ << sigURL << good << 0
            << u"Erreur : intégrité ÉCHEC: sha256 ne correspond pas"_s << false;
        QTest::newRow("signature 404")
            << sha256Hex(package_) << trustedKey_ << sigURL << devserver::jsonReply(404, "{}") << 0
            << u"Erreur : signature GPG INVALIDE: signature non disponible (HTTP 404)"_s << false;
        // The offer brings the stranger's key along with the stranger's signature, so the two
        // match each other. It is refused because the key's fingerprint is not the one given to
        // the service as trusted.
        QTest::newRow("wrong key")
            << sha256Hex(package_) << strangerKey_ << sigURL << bytesReply(200, strangerSig_) << 0
            << u"Erreur : signature GPG INVALIDE: clé de signature refusée : %1 n'est pas la clé "
               u"de confiance"_s.arg(stranger_)
            << false;
        // gpg passes it with status 0; the window names why it is refused.
        QTest::newRow("SHA-1 signature")
            << sha256Hex(package_) << trustedKey_ << sigURL << bytesReply(200, sha1Sig_) << 0
            << u"Erreur : signature GPG INVALIDE: signature refusée : condensé SHA-1 trop faible, "
               u"SHA-256 au moins attendu"_s
            << false;
        // With neither key nor signature address the download itself goes through, and the refusal
        // comes before sudo. This text lacks the "Erreur : " prefix, so the row also requires the
        // directory to be gone.
        QTest::newRow("unsigned") << sha256Hex(package_) << QByteArray() << QString() << good << 0
                                  << u"Erreur de sécurité (signature invalide)"_s << false;
        // The one row that reaches sudo. "installed" means that the package was handed to pacman,
        // not that pacman succeeded.
        QTest::newRow("install exit 1") << sha256Hex(package_) << trustedKey_ << sigURL << good << 1
                                        << u"Erreur d'installation"_s << true;
    }
    void failures() {
        QFETCH(QString, sha256);
        QFETCH(QByteArray, pubkey);
        QFETCH(QString, signatureURL);
        QFETCH(Reply, signature);
        QFETCH(int, sudoExit);
        QFETCH(QString, text);
        QFETCH(bool, installed);
        // Replaces the good signature that init() routed to the same address.
        server_.routeReply("GET", u"/pkg.sig"_s, signature);
        sudo(sudoExit);
        update::Meta m = meta();
        m.Sha256 = sha256;
        m.Pubkey = QString::fromLatin1(pubkey);
        m.SignatureURL = signatureURL;

        Window w(open(m));
        w.install->click();
        // The click disables both buttons before it returns, so idle() turns true again only when
        // the attempt has ended.
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), 30000);
        QCOMPARE(w.status->text(), text);
        QCOMPARE(ui::importanceOf(w.status), ui::Importance::Danger);
        QCOMPARE(w.status->palette().color(QPalette::WindowText),
                 ui::currentTheme().Color(u"error", ui::Variant::Light));
        QVERIFY(w.progress->isVisible());
        QVERIFY(w.window->isVisible());
        QCOMPARE(restarts_.load(), 0);
        if (installed) {
            const QList<QByteArray> args = readOrMissing(bin_->path(u"args"_s)).split('\n');
            QCOMPARE(args.mid(0, 3), (QList<QByteArray>{"pacman", "-U", "--noconfirm"}));
            const QByteArray inRoot = QFile::encodeName(root_->path()) + "/velmorand-update-";
            QVERIFY(args.value(3).startsWith(inRoot));
            // The last part of the offered "x86_64/velmorand-client-1.4.0.pkg.tar.zst" appears
            // behind the "velmorand-update-" prefix, without the architecture directory.
            QVERIFY(args.value(3).endsWith("/velmorand-update-velmorand-client-1.4.0.pkg.tar.zst"));
        } else {
            // bin_ is new for this row, so a missing file proves that sudo was not started.
            QVERIFY(!QFile::exists(bin_->path(u"args"_s)));
        }
        // The prefix with its space and colon marks a failed download. "Erreur d'installation" and
        // "Erreur de sécurité" do not start with it, and after those the root must be empty.
        if (!text.startsWith(u"Erreur : "_s)) {
            QVERIFY(updateDirs().isEmpty());
        }
    }

    // The signature proves who signed, not what: a signed package that is not the offered
    // version of the client, or is older than the installed one, never reaches sudo.
    void packageIdentity_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("version");  // as built
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("text");
        // The counterpart of the refusals: the same setup with a matching package gets as far as
        // sudo, whose status 1 gives this text.
        QTest::newRow("the offered client reaches sudo")
            << u"velmorand-client"_s << u"1.4.0-1"_s << u"1.4.0"_s << u"Erreur d'installation"_s;
        // Name and version match the offer, 0.3.0-1 being release 1 of 0.3.0, so only the
        // comparison with the installed 1.3.0 can refuse it.
        QTest::newRow("older than installed")
            << u"velmorand-client"_s << u"0.3.0-1"_s << u"0.3.0"_s
            << u"Erreur de sécurité (version 0.3.0-1 plus ancienne que la version installée "
               u"1.3.0)"_s;
        // The version matches the offer and is newer than 1.3.0, so the name alone is wrong.
        QTest::newRow("another package")
            << u"outil-tiers"_s << u"9.9.9-1"_s << u"9.9.9"_s
            << u"Erreur de sécurité (le paquet n'est pas celui annoncé : outil-tiers 9.9.9-1)"_s;
        // 1.2.0 is also older than the installed 1.3.0; the expected text shows that the mismatch
        // with the offer is what gets reported.
        QTest::newRow("another version than offered")
            << u"velmorand-client"_s << u"1.2.0-1"_s << u"9.9.9"_s
            << u"Erreur de sécurité (le paquet n'est pas celui annoncé : velmorand-client "
               u"1.2.0-1)"_s;
    }
    void packageIdentity() {
        QFETCH(QString, name);
        QFETCH(QString, version);
        QFETCH(QString, offered);
        QFETCH(QString, text);
        const QByteArray package = packageBytes(name, version);
        QVERIFY(!package.isEmpty());
        server_.routeReply("GET", u"/other.pkg"_s, bytesReply(200, package));
        // Signed by the trusted key, and the digest below fits as well, so the package passes each
        // check before the one on its identity.
        server_.routeReply("GET", u"/other.sig"_s, bytesReply(200, gpg_.sign(trusted_, package)));
        // Failing keeps the accepted row from restarting and quitting the application.
        sudo(1);
        update::Meta m = meta();
        m.Version = offered;
        m.Url = u"/other.pkg"_s;
        m.SignatureURL = u"/other.sig"_s;
        m.Sha256 = sha256Hex(package);

        Window w(open(m));
        w.install->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), 30000);
        QCOMPARE(w.status->text(), text);
        QCOMPARE(ui::importanceOf(w.status), ui::Importance::Danger);
        // The expectation follows from the text: a security error means no recorded arguments, any
        // other text means sudo ran.
        const bool refused = text.startsWith(u"Erreur de sécurité"_s);
        QCOMPARE(QFile::exists(bin_->path(u"args"_s)), !refused);
        QVERIFY(updateDirs().isEmpty());
        QCOMPARE(restarts_.load(), 0);
    }

    // A signature file of thousands of signatures that cannot be checked (their key is not in the
    // keyring): gpg's many words reach the window as a few short lines.
    void manyUnverifiableSignatures() {
        QByteArray signatures;
        while (signatures.size() + strangerSig_.size() < (1 << 20)) {
            signatures += strangerSig_;
        }
        QVERIFY(signatures.size() / strangerSig_.size() > 1000);
        server_.routeReply("GET", u"/pkg.sig"_s, bytesReply(200, signatures));
        Window w(open(meta()));
        w.install->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), 60000);
        const QString text = w.status->text();
        QVERIFY2(text.startsWith(u"Erreur"_s), qPrintable(text.left(200)));
        QVERIFY2(text.size() <= core::windowTextLines * (core::windowTextLineLength + 2),
                 qPrintable(QString::number(text.size())));
        QVERIFY(text.count(u'\n') < core::windowTextLines);
        QVERIFY(!QFile::exists(bin_->path(u"args"_s)));
    }

    // Another program holds pacman's lock: the window says it waits, then installs once the
    // lock goes, or names the busy package manager after the limit; sudo never runs meanwhile.
    void packageManagerBusy_data() {
        QTest::addColumn<bool>("released");
        QTest::newRow("lock released") << true;
        QTest::newRow("lock held past the limit") << false;
    }
    void packageManagerBusy() {
        QFETCH(bool, released);
        // Called before the limit is changed, because it builds steps_ anew and would undo the
        // change.
        sudo(0);
        if (!released) {
            // Replaces the 20 s of testSteps(), so the row ends soon yet stays in the waiting
            // state long enough to be seen there.
            steps_.packageLock.limit = std::chrono::milliseconds(300);
        }
        // The file's existence is the lock. The temporary QFile closes at the end of the statement
        // and the file stays.
        QVERIFY(QFile(lockFile()).open(QIODevice::WriteOnly));
        Window w(open(meta()));
        w.install->click();
        // Waiting for this text first makes sure that the next check looks at sudo while the lock
        // is still held.
        QTRY_COMPARE_WITH_TIMEOUT(w.status->text(), u"En attente du gestionnaire de paquets…"_s,
                                  30000);
        QVERIFY(!QFile::exists(bin_->path(u"args"_s)));
        if (!released) {
            QTRY_VERIFY_WITH_TIMEOUT(w.idle(), 10000);
            QCOMPARE(w.status->text(),
                     u"Erreur d'installation : le gestionnaire de paquets est occupé (%1)"_s.arg(
                         lockFile()));
            QVERIFY(!QFile::exists(bin_->path(u"args"_s)));
            QVERIFY(updateDirs().isEmpty());
            return;
        }
        QVERIFY(w.busy());
        QVERIFY(QFile::remove(lockFile()));
        // The count can rise before the window has handled its last text change, so the text is
        // waited for as well.
        QTRY_COMPARE_WITH_TIMEOUT(restarts_.load(), 1, 10000);
        QTRY_COMPARE(w.status->text(), u"Mis à jour ! Redémarrage…"_s);
        QCOMPARE(readOrMissing(bin_->path(u"args"_s)).split('\n').mid(0, 3),
                 (QList<QByteArray>{"pacman", "-U", "--noconfirm"}));
    }

    // Another program takes the lock between the wait and sudo, and pacman fails: the failure
    // still names the busy package manager rather than a bare "Erreur d'installation".
    void packageManagerTakenDuringInstall() {
        // Called for the steps it builds; the next statement replaces its script.
        sudo(0);
        // The lock does not exist during the wait, appears while sudo runs and is still there when
        // the failure is examined.
        bin_->script(u"sudo"_s,
                     recorder() + "touch '" + QFile::encodeName(lockFile()) + "'\nexit 1");
        Window w(open(meta()));
        w.install->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), 30000);
        // Shows that the busy message comes from after sudo's start and not from the wait before
        // it.
        QVERIFY(QFile::exists(bin_->path(u"args"_s)));
        QCOMPARE(w.status->text(),
                 u"Erreur d'installation : le gestionnaire de paquets est occupé (%1)"_s.arg(
                     lockFile()));
    }

    // The window installs on the download's own verdict: the server is asked for the signature
    // once (a busy answer to a second request could not pass for a forged signature), and gpg
    // verifies the package once, recorded by a wrapper that runs the real gpg.
    void windowVerifiesOnce() {
        // Looked up before the wrapper of the same name is written, so that the wrapper starts the
        // real gpg and not itself.
        const QString realGpg = QStandardPaths::findExecutable(u"gpg"_s);
        QVERIFY(!realGpg.isEmpty());
        const QByteArray runs = QFile::encodeName(bin_->path(u"gpg-runs"_s));
        // "$*" puts all arguments on one line and >> appends, so the file has one line per run;
        // "$@" then passes the arguments on unchanged.
        bin_->script(u"gpg"_s, "printf '%s\\n' \"$*\" >> '" + runs + "'\nexec '" +
                                   QFile::encodeName(realGpg) + "' \"$@\"");
        server_.routeReply("GET", u"/sig-ok"_s, bytesReply(200, goodSig_));
        server_.routeReply("GET", u"/sig-busy"_s, devserver::jsonReply(503, "{}"));
        // The two extra routes exist to obtain ready-made handlers, between which the route for
        // /pkg.sig chooses.
        const auto first = server_.handler("GET", u"/sig-ok"_s);
        const auto then = server_.handler("GET", u"/sig-busy"_s);
        // Shared with the handler, which stays registered in server_ after this function has
        // returned.
        auto asked = std::make_shared<int>(0);
        // The first request gets the good signature with 200, any later one a 503.
        server_.route("GET", u"/pkg.sig"_s,
                      [first, then, asked](const QHttpServerRequest& request, QTcpSocket* socket) {
                          (++*asked == 1 ? first : then)(request, socket);
                      });
        sudo(1);
        Window w(open(meta()));
        w.install->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), 30000);
        QCOMPARE(w.status->text(), u"Erreur d'installation"_s);
        QCOMPARE(*asked, 1);
        QVERIFY(QFile::exists(bin_->path(u"args"_s)));
        const QList<QByteArray> gpgRuns = readOrMissing(bin_->path(u"gpg-runs"_s)).split('\n');
        // The spaces make this match the whole option inside a recorded line, so gpg runs for
        // other purposes are not counted.
        QCOMPARE(std::ranges::count_if(
                     gpgRuns, [](const QByteArray& run) { return run.contains(" --verify "); }),
                 1);
    }

    // A pacman that never ends is stopped at the install's limit (injected here): the window
    // names the time-out and both buttons come back.
    void installTimesOut() {
        sudo(0);
        bin_->script(u"sudo"_s, recorder() + "exec /bin/sleep 60");
        steps_.install = [](const QString& path, const QString& version,
                            config::CommandBound bound) {
            bound.limit = std::chrono::milliseconds(400);
            bound.grace = std::chrono::milliseconds(300);
            return config::InstallPackage(path, version, bound);
        };
        Window w(open(meta()));
        w.install->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.status->text(), u"Installation…"_s, 30000);
        QVERIFY(w.busy());
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), 30000);
        QCOMPARE(w.status->text(),
                 u"Erreur d'installation : délai dépassé (400 ms), commande arrêtée"_s);
        QCOMPARE(ui::importanceOf(w.status), ui::Importance::Danger);
        QVERIFY(QFile::exists(bin_->path(u"args"_s)));
        QTRY_VERIFY_WITH_TIMEOUT(updateDirs().isEmpty(), 10000);
        QCOMPARE(restarts_.load(), 0);
    }

    // The window names a stopped command by the failure's kind, whatever its words: a time-out
    // worded otherwise is still named, and a failure that merely reads like one stays hidden
    // behind the bare "Erreur d'installation", as pacman's own reasons do.
    void installFailureByKind_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("time-out, other words")
            << int(core::ErrorKind::TimedOut) << u"la commande n'a pas fini à temps"_s
            << u"Erreur d'installation : la commande n'a pas fini à temps"_s;
        QTest::newRow("time-out wrapped in context")
            << int(core::ErrorKind::TimedOut) << u"wrapped"_s
            << u"Erreur d'installation : sudo : délai écoulé"_s;
        QTest::newRow("failure worded as a time-out")
            << int(core::ErrorKind::Failed) << u"délai dépassé (400 ms), commande arrêtée"_s
            << u"Erreur d'installation"_s;
    }
    void installFailureByKind() {
        QFETCH(int, kind);
        QFETCH(QString, text);
        QFETCH(QString, shown);
        sudo(0);
        steps_.install = [kind, text](const QString&, const QString&,
                                      config::CommandBound) -> core::Result<void> {
            if (text == u"wrapped"_s) {
                return core::fail(core::Error(u"sudo : délai écoulé"_s,
                                              core::Error(core::ErrorKind::TimedOut, u"pacman"_s)));
            }
            return core::fail(core::ErrorKind(kind), text);
        };
        Window w(open(meta()));
        w.install->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), 30000);
        QCOMPARE(w.status->text(), shown);
        QCOMPARE(restarts_.load(), 0);
    }

    // The limit passes while pacman holds its lock (a stand-in takes it, as pacman does): nothing
    // is stopped; the window says the installation goes on, then gives its result.
    void limitPassesWhilePacmanHoldsItsLock() {
        sudoGate(0);
        const QByteArray lock = QFile::encodeName(lockFile());
        bin_->script(u"sudo"_s, recorder() + "touch '" + lock + "'\ni=0\nwhile [ ! -e '" +
                                    QFile::encodeName(bin_->path(u"gate"_s)) +
                                    "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\nrm '" +
                                    lock + "'\nexit 0");
        steps_.install = [](const QString& path, const QString& version,
                            config::CommandBound bound) {
            bound.limit = std::chrono::milliseconds(300);
            return config::InstallPackage(path, version, bound);
        };
        Window w(open(meta()));
        w.install->click();
        QTRY_VERIFY_WITH_TIMEOUT(
            w.status->text().startsWith(u"L'installation est toujours en cours"_s), 30000);
        QVERIFY(w.busy());
        QVERIFY(QFile::exists(lockFile()));
        openGate();
        QTRY_COMPARE_WITH_TIMEOUT(restarts_.load(), 1, 10000);
        QTRY_COMPARE(w.status->text(), u"Mis à jour ! Redémarrage…"_s);
        QVERIFY(updateDirs().isEmpty());
    }

    // The client was closed during the install: the install ends, no client is started again,
    // and the update log says so.
    void closedClientIsNotRestarted_data() {
        QTest::addColumn<int>("status");
        QTest::newRow("installed") << 0;
        QTest::newRow("failed") << 1;
    }
    void closedClientIsNotRestarted() {
        QFETCH(int, status);
        sudoGate(status);
        std::atomic<bool> closed = false;
        steps_.quitting = [&closed] { return closed.load(); };
        Window w(open(meta()));
        w.install->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.status->text(), u"Installation…"_s, 30000);
        w.window->close();
        closed = true;
        openGate();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(bin_->path(u"ended"_s)), 30000);
        const QString log = logDir_->filePath(u"update.log"_s);
        QTRY_VERIFY_WITH_TIMEOUT(
            readOrMissing(log).contains("install ended after the window was closed"), 10000);
        QVERIFY(updateDirs().isEmpty());
        QCOMPARE(restarts_.load(), 0);
    }

    // With a length the bar moves with each read; without one it stays put and jumps to the
    // end when the stream ends.
    void progress_data() {
        QTest::addColumn<bool>("announced");
        QTest::newRow("length announced") << true;
        QTest::newRow("no content length") << false;
    }
    void progress() {
        QFETCH(bool, announced);
        Reply reply = bytesReply(200, package_);
        // Set to false, the reply carries the same bytes without a content length.
        reply.announceLength = announced;
        server_.routeReply("GET", u"/pkg"_s, reply);
        // A failing sudo keeps the window open, so the bar and the recorded values can be read at
        // the end.
        sudo(1);
        Window w(open(meta()));
        // Connected before the click so that no change is missed. The signal is emitted only when
        // the value differs from the last one.
        QSignalSpy values(w.progress, &QProgressBar::valueChanged);
        w.install->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), 30000);
        QCOMPARE(w.status->text(), u"Erreur d'installation"_s);
        QVERIFY(!values.isEmpty());
        QCOMPARE(values.last().at(0).toInt(), ui::progressScale);
        if (announced) {
            QVERIFY(values.size() > 2);
            // Since equal values are not signalled, a step that fails here is the bar moving
            // backwards.
            for (qsizetype i = 1; i < values.size(); ++i) {
                QVERIFY(values.at(i).at(0).toInt() > values.at(i - 1).at(0).toInt());
            }
        } else {
            // The single change goes from 0 straight to progressScale.
            QCOMPARE(values.size(), 1);
        }
    }

    // A retry downloads again into a new directory; the bar starts again from nothing, the
    // danger colour stays.
    void retryAfterFailure() {
        sudo(1);
        Window w(open(meta()));
        w.install->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), 30000);
        QCOMPARE(w.status->text(), u"Erreur d'installation"_s);
        QCOMPARE(w.progress->value(), ui::progressScale);
        const QByteArray firstPath = readOrMissing(bin_->path(u"args"_s));

        server_.routeReply("GET", u"/pkg"_s, bytesReply(200, "changed bytes"));
        const qsizetype downloads = server_.requestsTo(u"/pkg"_s).size();
        w.install->click();
        QVERIFY(w.busy());
        QCOMPARE(w.status->text(), working);
        QCOMPARE(ui::importanceOf(w.status), ui::Importance::Danger);
        QCOMPARE(w.progress->value(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), 30000);
        QCOMPARE(w.status->text(), u"Erreur : intégrité ÉCHEC: sha256 ne correspond pas"_s);
        QCOMPARE(server_.requestsTo(u"/pkg"_s).size(), downloads + 1);
        QCOMPARE(readOrMissing(bin_->path(u"args"_s)), firstPath);  // not installed the second time
    }

    // A transfer cut at 45 %: the retry's bar never shows that old value first. It starts at 0
    // for a package that comes whole again (no validator to resume with), or at the kept part
    // for one that resumes, and climbs from there to a package that reaches the install.
    void barAfterCutAt45_data() {
        QTest::addColumn<bool>("resumable");
        QTest::newRow("starts over") << false;
        QTest::newRow("resumes") << true;
    }
    void barAfterCutAt45() {
        QFETCH(bool, resumable);
        const qint64 cut = package_.size() * 45 / 100;
        auto requests = std::make_shared<int>(0);
        devserver::Ranged ranged;
        ranged.etag = resumable ? QByteArray("\"v1\"") : QByteArray();
        server_.route("GET", u"/pkg"_s,
                      [this, cut, requests, ranged](const QHttpServerRequest& r, QTcpSocket* s) {
                          Reply reply = devserver::rangedReply(r, package_, ranged);
                          reply.cutAfter = (*requests)++ == 0 ? cut : -1;
                          devserver::writeReply(s, reply);
                      });
        sudo(1);
        Window w(open(meta()));
        w.install->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), 30000);
        QVERIFY(w.status->text().startsWith(u"Erreur : "_s));
        const int failedAt = w.progress->value();
        QCOMPARE(failedAt, int(std::lround(double(cut) / double(package_.size()) * 1000)));

        QSignalSpy values(w.progress, &QProgressBar::valueChanged);
        w.install->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), 30000);
        QCOMPARE(w.status->text(), u"Erreur d'installation"_s);  // verified, handed to sudo
        QCOMPARE(*requests, 2);
        QVERIFY(values.size() > 2);
        QCOMPARE(values.first().at(0).toInt(), 0);  // at the press, before the attempt reports
        const int start = values.at(1).at(0).toInt();
        if (resumable) {
            QCOMPARE(start, failedAt);
        } else {
            QVERIFY2(start < 200, qPrintable(QString::number(start)));  // a read or two
        }
        for (qsizetype i = 2; i < values.size(); ++i) {
            QVERIFY(values.at(i).at(0).toInt() > values.at(i - 1).at(0).toInt());
        }
        QCOMPARE(values.last().at(0).toInt(), ui::progressScale);
    }

    // Tab goes "Plus tard", "Installer"; Escape does what "Plus tard" does, so nothing while an
    // install runs.
    void keyboard() {
        // Holds sudo until openGate(), so the window stays in its busy state while Escape is
        // tried.
        sudoGate(1);
        Window w(open(meta()));
        QVERIFY(testsupport::showActive(w.window));
        QCOMPARE(testsupport::tabCycle(w.later), u"laterBtn, installBtn"_s);
        w.install->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.status->text(), u"Installation…"_s, 30000);
        QTest::keyClick(w.window, Qt::Key_Escape);
        // The pointer is tested first, because a window that had closed could already be deleted.
        QVERIFY(w.window && w.window->isVisible());
        openGate();
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), 30000);
        QCOMPARE(w.status->text(), u"Erreur d'installation"_s);
        QTest::keyClick(w.window, Qt::Key_Escape);
        // Closing also deletes the window, which happens once events are processed, hence the
        // wait.
        QTRY_VERIFY(!w.window);
    }

    // A screen reader reads the status by its text and the progress value (that each change is
    // announced needs the accessibility bus: a11y_walk).
    void accessibility() {
        sudo(1);
        Window w(open(meta()));
        QCOMPARE(testsupport::accessibleText(w.progress), u"Progression de la mise à jour"_s);
        QCOMPARE(testsupport::accessibleRole(w.progress), QAccessible::ProgressBar);
        // The same interface is read again after the install, to see the value a screen reader
        // would get then.
        QAccessibleValueInterface* value =
            QAccessible::queryAccessibleInterface(w.progress)->valueInterface();
        QVERIFY(value);
        QCOMPARE(value->maximumValue().toInt(), ui::progressScale);
        // The description is constant, while the accessible text follows the status and is checked
        // after the install.
        QCOMPARE(testsupport::accessibleText(w.status, QAccessible::Description),
                 u"État de la mise à jour"_s);
        w.install->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), 30000);
        QCOMPARE(testsupport::accessibleText(w.status), u"Erreur d'installation"_s);
        QCOMPARE(value->currentValue().toInt(), ui::progressScale);
    }

    // "Plus tard" closes its own window only.
    void laterClosesOnlyThisWindow() {
        // A separate shown window, standing for the rest of the application, which has to survive.
        QMainWindow master;
        master.show();
        // Taken before the windows open: neither opening nor closing one may fetch the package.
        const qsizetype downloads = server_.requestsTo(u"/pkg"_s).size();
        Window first(open(meta()));
        Window second(open(meta()));
        first.later->click();
        QTRY_VERIFY(!first.window);
        QVERIFY(second.window && second.window->isVisible());
        QVERIFY(master.isVisible());
        QCOMPARE(server_.requestsTo(u"/pkg"_s).size(), downloads);
    }

    // Only an update's own directory right under the update root is ever removed.
    void removeUpdateDir_data() {
        QTest::addColumn<QString>("dir");  // relative to the root; made with the package in it
        QTest::addColumn<bool>("removed");
        QTest::newRow("own directory") << u"velmorand-update-Ab12Cd"_s << true;
        QTest::newRow("other name") << u"downloads"_s << false;
        // The name fits, but the parent is another update directory and not the root.
        QTest::newRow("one level deeper")
            << u"velmorand-update-Ab12Cd/velmorand-update-x"_s << false;
        QTest::newRow("the root itself") << QString() << false;
        // Name and place both fit; being a link is what rules it out.
        QTest::newRow("link to a directory elsewhere") << u"velmorand-update-link"_s << false;
    }
    void removeUpdateDir() {
        QFETCH(QString, dir);
        QFETCH(bool, removed);
        QTemporaryDir elsewhere;
        const QString path = dir.isEmpty() ? root_->path() : root_->filePath(dir);
        // The suffix of the row's path selects the setup: a link to a directory outside the root,
        // or a plain directory.
        if (dir.endsWith(u"-link"_s)) {
            QVERIFY(QDir().mkpath(elsewhere.filePath(u"velmorand-update-real"_s)));
            QVERIFY(QFile::link(elsewhere.filePath(u"velmorand-update-real"_s), path));
        } else {
            QVERIFY(QDir().mkpath(path));
        }
        // In the link row this creates the file in the directory elsewhere, reached through the
        // link.
        const QString pkg = path + u"/velmorand-update-client.pkg.tar.zst"_s;
        QVERIFY(QFile(pkg).open(QIODevice::WriteOnly));

        // All or nothing: the result, the package and its directory have to agree, so a refusal
        // leaves both in place.
        QCOMPARE(update::removeUpdateDir(pkg, root_->path()), removed);
        QCOMPARE(QFile::exists(pkg), !removed);
        QCOMPARE(QFileInfo::exists(path), !removed);
        QVERIFY(QFileInfo::exists(root_->path()));
    }

    // Closed while the task runs: the task goes on, its changes are dropped, its directory is
    // still removed at the end.
    void closedWhileWorking() {
        sudoGate(1);
        Window w(open(meta()));
        w.install->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.status->text(), u"Installation…"_s, 30000);
        w.window->close();
        // From here the labels and buttons are gone too, so the rest of the test reads only files
        // and the counter.
        QTRY_VERIFY(!w.window);
        openGate();
        // The script writes this file after its wait, which shows that closing the window did not
        // stop sudo.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(bin_->path(u"ended"_s)), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(updateDirs().isEmpty(), 10000);
        // sudo ends with 1 here, so no restart is due.
        QCOMPARE(restarts_.load(), 0);
    }

    // The whole way: the texts in their order, then the restart, then the application quits.
    // Quitting ends the application's event loop, so this runs last.
    void installRestartsAndQuits() {
        sudoGate(0);
        // Stays if the restart step never runs; "<gone>" would mean that the label was destroyed
        // before it could be read.
        QString atRestart = u"<not restarted>"_s;
        QPointer<QLabel> status;
        // Set after sudoGate(), which builds steps_ anew. The label is captured by reference
        // because it exists only once the window is open.
        steps_.restart = [this, &status, &atRestart] {
            ++restarts_;
            // Queued behind the window's own changes: what the user sees when it restarts.
            core::runOnUiThread(
                qApp, [&status, &atRestart] { atRestart = status ? status->text() : u"<gone>"_s; });
        };
        Window w(open(meta()));
        status = w.status;
        w.install->click();
        QVERIFY(w.busy());
        QVERIFY(w.progress->isVisible());
        QCOMPARE(w.status->text(), working);
        // sudo waits at the gate, so this state lasts until openGate() and can be checked at
        // leisure.
        QTRY_COMPARE_WITH_TIMEOUT(w.status->text(), u"Installation…"_s, 30000);
        QVERIFY(w.busy());
        QCOMPARE(w.progress->value(), ui::progressScale);

        QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);
        // Bounds the event loop: if the application does not quit, exec() returns 1 after 30 s and
        // the check on it fails.
        QTimer::singleShot(30000, qApp, [] { QCoreApplication::exit(1); });
        // Opened only when the spy and the time limit are in place, so the end of the install
        // cannot be missed.
        openGate();
        QCOMPARE(QApplication::exec(), 0);
        QCOMPARE(quitting.size(), 1);
        QCOMPARE(restarts_.load(), 1);
        QCOMPARE(atRestart, u"Mis à jour ! Redémarrage…"_s);
        const QList<QByteArray> args = readOrMissing(bin_->path(u"args"_s)).split('\n');
        QCOMPARE(args.mid(0, 3), (QList<QByteArray>{"pacman", "-U", "--noconfirm"}));
        QVERIFY(updateDirs().isEmpty());
    }

private:
    // An offer that passes every check; tests copy it and change the fields they are about. The
    // two addresses are paths on the test server, whose base address open() gives to the service.
    update::Meta meta() const {
        return {u"1.4.0"_s,
                u"x86_64/velmorand-client-1.4.0.pkg.tar.zst"_s,
                sha256Hex(package_),
                u"/pkg"_s,
                u"desc"_s,
                u"changes"_s,
                QString::fromLatin1(trustedKey_),
                u"/pkg.sig"_s};
    }

    // The caller does not have to delete the window: closing it does, and cleanup() deletes those
    // still open.
    QWidget* open(const update::Meta& m) {
        update::ServiceOptions options;
        options.trustedFingerprint = trusted_;
        options.shippedKeyFile = shippedKey_;
        options.updateRoot = root_->path();
        const auto service =
            update::NewService(server_.baseUrl(), update::NewLoggerIn(logDir_->path()), options);
        QWidget* window = ui::UpdateWindow(*qApp, service, m, steps_);
        // QVERIFY returns without a value when it fails, so in this function it needs a lambda of
        // its own. The failure is recorded and the window is returned all the same.
        [&] { QVERIFY(Window(window).complete()); }();
        return window;
    }

    // The steps of the test: a counted restart, 1.3.0 installed, pacman's lock in a directory of
    // the test, waited for at most 20 s.
    ui::InstallSteps testSteps() {
        return {{},
                [this] { ++restarts_; },
                [] { return u"1.3.0"_s; },
                {lockFile(), std::chrono::seconds(20), std::chrono::milliseconds(20)},
                [] { return false; }};
    }
    QString lockFile() const { return lockDir_->filePath(u"db.lck"_s); }

    // A real package's bytes (pacman reads its .PKGINFO), built once per name and version.
    QByteArray packageBytes(const QString& name, const QString& version) {
        return testsupport::readFile(devserver::buildPackage(packages_.path(), name, version));
    }

    // A stand-in sudo recording its arguments, then ending with `status`.
    void sudo(int status) {
        // Resets all the steps, so a test that alters steps_ does so after this call.
        steps_ = testSteps();
        bin_->script(u"sudo"_s, recorder() + "exit " + QByteArray::number(status));
    }
    // The same, waiting for openGate() first (bounded, so a failed test cannot leave it).
    void sudoGate(int status) {
        steps_ = testSteps();
        const QByteArray dir = QFile::encodeName(bin_->dir());
        // 600 rounds of 0.05 s bound the wait to roughly 30 s. "ended" is written whether the gate
        // was opened or the rounds ran out.
        bin_->script(u"sudo"_s, recorder() + "i=0\nwhile [ ! -e '" + dir +
                                    "/gate' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); "
                                    "done\ntouch '" +
                                    dir + "/ended'\nexit " + QByteArray::number(status));
    }
    // The script tests only whether the file exists, so an empty one is enough.
    void openGate() { QFile(bin_->path(u"gate"_s)).open(QIODevice::WriteOnly); }
    QByteArray recorder() const { return argsRecorder(bin_->dir()); }

    QStringList updateDirs() const {
        // Lists directories only; a plain file right under the root would not show.
        return QDir(root_->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }

    GpgFixture gpg_;
    QTemporaryDir packages_;
    std::optional<QTemporaryDir> lockDir_;
    QString trusted_;
    QString stranger_;
    // Must not change after initTestCase(), since the signatures were made over these bytes.
    QByteArray package_;
    QByteArray goodSig_;
    QByteArray strangerSig_;
    QByteArray sha1Sig_;
    // The path of a file with the trusted key, where trustedKey_ holds the key's bytes.
    QString shippedKey_;
    QByteArray trustedKey_;
    QByteArray strangerKey_;
    // One server for all tests: routes and recorded requests carry over, apart from the two that
    // init() sets again.
    devserver::Server server_;
    // Optional, like the other directories of a run, so that init() can replace it.
    std::optional<QTemporaryDir> root_;
    std::optional<QTemporaryDir> logDir_;
    std::optional<testsupport::StandInPath> bin_;
    ui::InstallSteps steps_;
    // Atomic because the restart step can run outside the UI thread, while the tests read the
    // count in it.
    std::atomic<int> restarts_ = 0;
};

// Qt Test runs the slots in the order of their declaration, which the test that quits the
// application relies on to be last.
QTEST_MAIN(TestUpdateWindow)
#include "tst_updatewindow.moc"
