/*
 * Exercises the update client end to end: metadata, package and signature come from an HTTP server
 * inside the test process, and signatures are made and checked with real gpg keys. Keys,
 * signatures and the sample package are built once and shared, while the update root and the log
 * are fresh for each data row. The server lives for the whole run, so its routes and request
 * history carry over from one test to the next; tests that count requests therefore compare with a
 * count taken earlier. Most tests set routes, build metadata that points at them, run a download
 * and then check the returned path or message, the log lines and what is left under the update
 * root. Data functions run before the per-row setup, so they may use the shared keys but not the
 * update root.
 */
#include "update/gpg.h"
#include "update/service.h"
#include "update/updatedirs.h"

#include "devserver/server.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include "failuretext.h"
#include "gpgfixture.h"
#include "standin.h"
#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

using devserver::Reply;
using testsupport::bytesReply;
using testsupport::sha256Hex;

// Gives the permission bits together with setuid, setgid and sticky, and drops the file type bits,
// so a result can be compared directly with 0600 or 0700. A stray special bit would make that
// comparison fail too.
mode_t modeOf(const QString& path) {
    // Starts zeroed, so a path that cannot be examined reads as mode 0, which matches none of the
    // modes the tests expect.
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

// Compared as exact text where the digest must be what failed, and used in negative checks where a
// broken transfer must not be reported as a digest mismatch.
const QString integrityError = u"intégrité ÉCHEC: sha256 ne correspond pas"_s;

// The package served with devserver::rangedReply, each reply cut after `cuts[i]` body bytes
// (none past the list), noting what each request asked and what each reply sent.
struct RangedPackage {
    // May be replaced between two requests, as keptPartFollowsTheOffer() does: the route reads it
    // anew for each reply.
    QByteArray body;
    devserver::Ranged ranged;
    QList<qint64> cuts;
    // Entry i of these lists and of the two below belongs to the same request, since routeRanged()
    // appends to all of them once per request. A header the request did not carry is recorded as
    // an empty byte array.
    QList<QByteArray> ranges, ifRanges;
    QList<int> statuses;
    // Counts what went out after the cut, not the length announced. With a cut at 50013 of a
    // 100026-byte body the entry is 50013.
    QList<qint64> sent;  // body bytes
};

// How onProgress must have been called.
enum class Progress { Fractions, OnlyOne, Partial, None };

}  // namespace

// Needed so that these types can travel through QTest::addColumn and QFETCH, which store values in
// a QVariant. The macro has to stand outside any namespace, so it comes after the unnamed one is
// closed.
Q_DECLARE_METATYPE(devserver::Reply)
Q_DECLARE_METATYPE(Progress)

class TestService final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before every other test. Data functions already read the keys and signatures made
    // here, and they run before init(), so these members cannot be filled in there. A check that
    // fails here stops the whole run.
    void initTestCase() {
        QVERIFY(gpg_.valid());
        trusted_ = gpg_.makeKey(u"trusted@velmorand.invalid"_s);
        stranger_ = gpg_.makeKey(u"stranger@velmorand.invalid"_s);
        // A version 4 OpenPGP fingerprint has 40 hex digits, so an empty string from a failed key
        // generation is caught here and not later as a puzzling refusal.
        QCOMPARE(trusted_.size(), 40);
        QCOMPARE(stranger_.size(), 40);
        // Stops at the first whole line that brings the size to 100,000 or more: the last line is
        // number 3611 and the size is 100026 bytes. That is a little over three 32768-byte
        // buffers, so a download needs at least four reads. The line numbers make each line
        // different, so bytes joined at a wrong offset change the digest.
        for (int i = 0; package_.size() < 100'000; ++i) {
            package_ += "velmorand package line " + QByteArray::number(i) + '\n';
        }
        tampered_ = package_;
        // The text holds no '#', so this changes exactly one byte and keeps the size: only a
        // digest or a signature can tell the two packages apart.
        tampered_[500] = '#';
        goodSig_ = gpg_.sign(trusted_, package_);
        strangerSig_ = gpg_.sign(stranger_, package_);
        trustedKey_ = gpg_.publicKeys({trusted_});
        strangerKey_ = gpg_.publicKeys({stranger_});
        bothKeys_ = gpg_.publicKeys({trusted_, stranger_});
        QVERIFY(!goodSig_.isEmpty() && !strangerSig_.isEmpty());
        QVERIFY(trustedKey_.contains("BEGIN PGP PUBLIC KEY BLOCK"));
        // The path options() gives to each service as the key shipped with the client, except
        // where a test sets another.
        shippedKey_ = gpg_.writeFile(u"shipped.asc"_s, trustedKey_);
        // Has to come after package_ is filled, because it signs those bytes with each of its
        // keys.
        makeRotatedKeys();
        QVERIFY(server_.listenLocal() != 0);
    }

    // Runs before each data row. emplace() destroys the previous QTemporaryDir, which deletes its
    // contents, so a row starts with an empty update root and an empty log. The logger is made
    // last because it needs the path of the new log directory.
    void init() {
        root_.emplace();
        logDir_.emplace();
        log_ = update::NewLoggerIn(logDir_->path());
    }

    // Version and signature URL are compared for each successful row; the other members only for
    // the row tagged "object", which fetchMeta() recognises by that name. Renaming the row would
    // silently drop those checks.
    void fetchMeta_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("signatureURL");
        // Gives each member its own value, so two swapped members would show, and adds an unknown
        // member "extra" that must not cause a refusal.
        QTest::newRow("object") << 200
                                << QByteArray(R"({"version":"1.4.0","filename":"f","sha256":"ab",)"
                                              R"("url":"/u","description":"d","changelog":"c",)"
                                              R"("pubkey":"k","signature_url":"/s","extra":1})")
                                << true << u"1.4.0"_s << u"/s"_s;
        // A JSON null counts as an answer with nothing in it: the fetch succeeds and the members
        // stay empty. The same holds below for a member that is null.
        QTest::newRow("null") << 200 << QByteArray("null") << true << QString() << QString();
        // Only a 200 carries metadata: an error page that happens to be JSON is not an answer.
        QTest::newRow("status 500 with a JSON body")
            << 500 << QByteArray(R"({"version":"2"})") << false << QString() << QString();
        QTest::newRow("null member")
            << 200 << QByteArray(R"({"version":null})") << true << QString() << QString();
        // Only the first JSON value counts; what follows it is ignored and does not make the
        // answer invalid.
        QTest::newRow("trailing text")
            << 200 << QByteArray(R"({"version":"3"} trailing)") << true << u"3"_s << QString();
        // An empty body is a failure, unlike the literal null above, although neither offers
        // anything.
        QTest::newRow("empty body") << 200 << QByteArray() << false << QString() << QString();
        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << false << QString() << QString();
        QTest::newRow("array") << 200 << QByteArray("[]") << false << QString() << QString();
        // One member of the wrong type fails the whole answer, even though the version beside it
        // is well formed.
        QTest::newRow("number member") << 200 << QByteArray(R"({"version":"1","sha256":5})")
                                       << false << QString() << QString();
    }
    void fetchMeta() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, version);
        QFETCH(QString, signatureURL);
        server_.routeReply("GET", u"/api/update"_s, devserver::jsonReply(status, body));
        // This local hides the member function meta() for the rest of the test, so metadata cannot
        // be built with that helper below this point.
        const auto meta = service()->FetchMeta();
        QCOMPARE(bool(meta), ok);
        if (ok) {
            QCOMPARE(meta->Version, version);
            QCOMPARE(meta->SignatureURL, signatureURL);
        }
        if (qstrcmp(QTest::currentDataTag(), "object") == 0) {
            // Filled by position, so it depends on the order in which update::Meta declares its
            // members: version, file name, digest, URL, description, changelog, key, signature
            // URL.
            const update::Meta expected{u"1.4.0"_s, u"f"_s, u"ab"_s, u"/u"_s,
                                        u"d"_s,     u"c"_s, u"k"_s,  u"/s"_s};
            QCOMPARE(meta->Filename, expected.Filename);
            QCOMPARE(meta->Sha256, expected.Sha256);
            QCOMPARE(meta->Url, expected.Url);
            QCOMPARE(meta->Description, expected.Description);
            QCOMPARE(meta->Changelog, expected.Changelog);
            QCOMPARE(meta->Pubkey, expected.Pubkey);
        }
    }

    void requestsFailWithoutServer() {
        // Binds a free port and gives it up again, so that the address is valid but nobody listens
        // there and a connection is refused at once.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        // Read before close(), because a QTcpServer that is not listening reports port 0.
        const quint16 port = probe.serverPort();
        probe.close();
        const update::Service down(u"http://127.0.0.1:%1"_s.arg(port), log_, options());
        QVERIFY(!down.FetchMeta());
        QVERIFY(!down.DownloadWithProgress(meta(package_), [](double) {}));
        QVERIFY(QDir(root_->path()).isEmpty());  // nothing created before a reply
    }

    // A server that goes silent is given up on at the time limits.
    void silentServer() {
        // Takes the request and never answers, so only the metadata time limit can end the fetch.
        server_.route("GET", u"/api/update"_s, [](const QHttpServerRequest&, QTcpSocket*) {});
        // Sends the headers and 7 of the 1000 announced bytes, then falls silent: the transfer has
        // started, so it is the idle limit that must end it.
        server_.route("GET", u"/pkg"_s, [](const QHttpServerRequest&, QTcpSocket* socket) {
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
        });
        update::ServiceOptions opts = options();
        opts.limits.meta = std::chrono::milliseconds(300);
        // Kept far above the idle limit. If the idle limit did not work, the download would last
        // until this one and fail the check on elapsed time below.
        opts.limits.package = std::chrono::seconds(60);
        opts.limits.packageIdle = std::chrono::milliseconds(300);
        const update::Service silent(server_.baseUrl(), log_, opts);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!silent.FetchMeta());
        QVERIFY(!silent.DownloadWithProgress(meta(package_), [](double) {}));
        // The two limits add up to about 600 ms. Ten seconds leaves room for a slow machine and is
        // still well below the 60 s limit on the whole package.
        QVERIFY(clock.elapsed() < 10'000);
    }

    // In the error column an empty string means success, "*" any message but the digest one, and
    // other text the exact message. The progress column says how the callback must have been
    // called, which download() checks in its switch.
    void download_data() {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("sha256");
        QTest::addColumn<QString>("error");  // empty: success
        QTest::addColumn<Progress>("progress");
        QByteArray page = "<html><body>404 Not Found</body></html>";
        Reply noLength = bytesReply(200, package_);
        noLength.announceLength = false;
        // Announces all 100026 bytes but closes after 40,000, as a broken connection would.
        Reply cut = bytesReply(200, package_);
        cut.cutAfter = 40'000;
        QTest::newRow("digest match")
            << bytesReply(200, package_) << sha256Hex(package_) << QString() << Progress::Fractions;
        // The digest is compared letter by letter, so the right digest in capitals is refused. It
        // is judged only after the whole transfer, which is why progress still runs to the end.
        QTest::newRow("upper-case sha256")
            << bytesReply(200, package_) << sha256Hex(package_).toUpper() << integrityError
            << Progress::Fractions;
        // A failed download is named as such, never as a corrupt package; nothing is stored.
        QTest::newRow("error page as package")
            << bytesReply(404, page) << sha256Hex(package_) << u"le serveur a répondu HTTP 404"_s
            << Progress::None;
        // The cause must be the broken transfer. Digesting the 40,000 bytes received would also
        // give a mismatch, but that message would blame the package.
        QTest::newRow("body shorter than announced")
            << cut << sha256Hex(package_) << u"*"_s << Progress::Partial;
        // Without an announced length no fraction can be worked out, so the callback is called
        // once, with 1.0, at the end.
        QTest::newRow("no content length")
            << noLength << sha256Hex(package_) << QString() << Progress::OnlyOne;
        // The digest of the error page serves here only as the digest of some other bytes. The
        // single 1.0 is reported although the digest then fails: progress describes the transfer,
        // not the verdict.
        QTest::newRow("no content length, wrong digest")
            << noLength << sha256Hex(page) << integrityError << Progress::OnlyOne;
        // An empty package is still a package when its digest matches. With length 0 there is
        // nothing to divide by, so one call with 1.0 is expected.
        QTest::newRow("length 0") << bytesReply(200, {}) << sha256Hex({}) << QString()
                                  << Progress::OnlyOne;
        // Followed to the package: the redirect's own length must not drive the progress.
        Reply moved = bytesReply(302, "moved");
        // A path without a host, which the client has to resolve against the server it asked.
        moved.extraHeaders.append(qMakePair(QByteArray("Location"), QByteArray("/pkg-moved")));
        QTest::newRow("redirect") << moved << sha256Hex(package_) << QString()
                                  << Progress::Fractions;
        // Here /pkg leads back to itself, so the client has to give up on its own. No package byte
        // ever arrives, and the callback must not be called.
        Reply loop = bytesReply(302, "again");
        loop.extraHeaders.append(qMakePair(QByteArray("Location"), QByteArray("/pkg")));
        QTest::newRow("redirect loop") << loop << sha256Hex(package_) << u"*"_s << Progress::None;
    }
    void download() {
        QFETCH(Reply, reply);
        QFETCH(QString, sha256);
        QFETCH(QString, error);
        QFETCH(Progress, progress);
        server_.routeReply("GET", u"/pkg"_s, reply);
        server_.routeReply("GET", u"/pkg-moved"_s, bytesReply(200, package_));
        // After a redirect the stored file must hold the package from /pkg-moved, not the short
        // body of the 302 reply.
        const QByteArray body = reply.status == 302 ? package_ : reply.body;
        QList<double> calls;
        const auto path = service()->DownloadWithProgress(meta(package_, sha256),
                                                          [&calls](double p) { calls.append(p); });

        // Each failing row gives no path at all, so a caller cannot take a refused file for a
        // package.
        if (error.isEmpty()) {
            QVERIFY2(path, testsupport::failureText(path));
            QCOMPARE(testsupport::readFile(*path), body);
        } else if (error == u"*"_s) {
            QVERIFY(!path);
            // "*" leaves the wording free, because it may come from the network layer, but rules
            // out the digest message.
            QVERIFY(path.error().message() != integrityError);
        } else {
            QVERIFY(!path);
            QCOMPARE(path.error().message(), error);
        }
        const qsizetype size = body.size();
        // The single call must be exactly 1.0. The last two cases share their loop: values rise
        // strictly, and only the final value tells a complete transfer from a partial one.
        switch (progress) {
            case Progress::OnlyOne:
                QCOMPARE(calls, QList<double>{1.0});
                break;
            case Progress::None:
                QVERIFY(calls.isEmpty());
                break;
            case Progress::Fractions:
            case Progress::Partial: {
                QVERIFY(!calls.isEmpty());
                double last = 0;
                for (double p : calls) {
                    QVERIFY(p > last);
                    // Turns each step back into bytes; the extra half byte absorbs rounding in the
                    // division. A first full read gives 32768 / 100026, about 0.3276, and
                    // multiplied by the size that is 32768 again. A callback that skipped a buffer
                    // would show a step of up to 65536.
                    QVERIFY((p - last) * size <= 32768.5);  // one buffer per read
                    last = p;
                }
                // The cut row ends no higher than 40,000 / 100026, about 0.4. A final 1.0 there
                // would announce a complete package that never arrived.
                QCOMPARE(last == 1.0, progress == Progress::Fractions);
                break;
            }
        }
        // A good download keeps its directory for the install; a failed one removes it.
        const QStringList dirs = QDir(root_->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // The service was a temporary and is gone by now. resume() keeps its service alive between
        // two downloads and there expects the directory to remain after a cut.
        QCOMPARE(dirs.size(), error.isEmpty() ? 1 : 0);
    }

    // A server that asks to wait (429, 503) is named with the wait it asks for, on the metadata,
    // the package and its signature alike; the package is never called corrupt, nor the
    // signature forged.
    void serverAsksToWait_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("retryAfter");  // empty: no header
        QTest::addColumn<QString>("error");
        // An HTTP date is in English and in GMT whatever the locale, hence the C locale and the
        // quoted literal. By the time the client reads it a little less than 90 s remain, and the
        // text must still say 2 min, so a started minute counts as a whole one.
        const QByteArray inNinetySeconds =
            QLocale::c()
                .toString(QDateTime::currentDateTimeUtc().addSecs(90),
                          u"ddd, dd MMM yyyy hh:mm:ss 'GMT'"_s)
                .toLatin1();
        // Shared beginning of the messages for 503. A 429 has its own wording, in the row that
        // spells it out in full.
        const QString overloaded = u"le serveur est surchargé (HTTP 503), "_s;
        QTest::newRow("metadata 503, seconds") << u"/api/update"_s << 503 << QByteArray("120")
                                               << overloaded + u"réessayez dans 2 min"_s;
        QTest::newRow("metadata 429, seconds")
            << u"/api/update"_s << 429 << QByteArray("30")
            << u"le serveur reçoit trop de demandes (HTTP 429), réessayez dans 30 s"_s;
        QTest::newRow("package 503, HTTP date")
            << u"/pkg"_s << 503 << inNinetySeconds << overloaded + u"réessayez dans 2 min"_s;
        // With no wait given, the message must not invent one and falls back to "later".
        QTest::newRow("package 503, no header")
            << u"/pkg"_s << 503 << QByteArray() << overloaded + u"réessayez plus tard"_s;
        // The same text as for the package, with a prefix saying what could not be fetched; 7200 s
        // is shown as 2 h and not as 120 min.
        QTest::newRow("signature 503, seconds")
            << u"/pkg.sig"_s << 503 << QByteArray("7200")
            << u"signature non disponible : "_s + overloaded + u"réessayez dans 2 h"_s;
    }
    void serverAsksToWait() {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, retryAfter);
        QFETCH(QString, error);
        // Good replies are set for both routes first, and the busy reply then replaces the one
        // named in the row. The other order would put the good reply back.
        server_.routeReply("GET", u"/pkg"_s, bytesReply(200, package_));
        server_.routeReply("GET", u"/pkg.sig"_s, bytesReply(200, goodSig_));
        Reply busy = devserver::jsonReply(status, "{}");
        if (!retryAfter.isEmpty()) {
            busy.extraHeaders.append(qMakePair(QByteArray("Retry-After"), retryAfter));
        }
        server_.routeReply("GET", path, busy);
        update::Meta m = meta(package_);
        // Key and signature URL are set for each row, because without both the signature would not
        // be requested and its row could not fail.
        m.Pubkey = QString::fromLatin1(trustedKey_);
        m.SignatureURL = u"/pkg.sig"_s;

        // The error's text, or "<none>" when the request succeeded.
        const auto errorOf = [](const auto& result) {
            // Generic on purpose: FetchMeta() and DownloadWithProgress() return results with
            // different value types but the same kind of error.
            return result ? u"<none>"_s : result.error().message();
        };
        const QString message = path == u"/api/update"_s
                                    ? errorOf(service()->FetchMeta())
                                    : errorOf(service()->DownloadWithProgress(m, [](double) {}));
        QCOMPARE(message, error);
        // Holds for the signature row as well: a signature that cannot be had leaves no directory
        // behind.
        QVERIFY(QDir(root_->path()).isEmpty());
    }

    // A download holds a lock on its directory until the caller lets it go: a sweep takes only
    // directories nobody holds.
    void downloadHoldsItsDirectory() {
        server_.routeReply("GET", u"/pkg"_s, bytesReply(200, package_));
        // Filled by the download through the pointer passed below. It stays open until reset(),
        // and until then a sweep must leave the directory alone.
        core::files::Fd lock;
        const auto path = service()->DownloadWithProgress(
            meta(package_), [](double) {}, QEventLoop::AllEvents, &lock);
        QVERIFY2(path, testsupport::failureText(path));
        QVERIFY(lock.get() >= 0);
        // The service that made the download is already gone, so the open descriptor alone keeps
        // the directory from being swept.
        QVERIFY(update::sweepStaleUpdateDirs(root_->path()).isEmpty());
        QVERIFY(QFile::exists(*path));
        lock.reset();
        // Once the lock is released, the same directory with the same content counts as stale, and
        // the sweep returns its absolute path.
        QCOMPARE(update::sweepStaleUpdateDirs(root_->path()),
                 QStringList{QFileInfo(*path).absolutePath()});
        QVERIFY(QDir(root_->path()).isEmpty());
    }

    // What a killed client leaves is swept; what a running client holds, a link (and what it
    // points to) and another user's directory stay.
    void sweepStaleDirectories() {
        const QString root = root_->path();
        // Builds a directory with a subdirectory and a file in it, like one left by an interrupted
        // download, so the sweep has to remove a tree and not just an empty directory.
        const auto plant = [&root](const QString& name) {
            const QString dir = root + u'/' + name;
            QVERIFY(QDir().mkpath(dir + u"/g"_s));
            // Opening for writing creates the file empty; the temporary QFile closes it at the end
            // of the statement.
            QVERIFY(QFile(dir + u"/velmorand-update-pkg.tar.zst"_s).open(QIODevice::WriteOnly));
        };
        plant(u"velmorand-update-stale1"_s);
        plant(u"velmorand-update-held22"_s);
        plant(u"unrelated"_s);
        QTemporaryDir elsewhere;
        // Carries the prefix the sweep looks for and lies outside the root, so it is reached only
        // by someone who follows the link planted below.
        const QString target = elsewhere.filePath(u"velmorand-update-real"_s);
        QVERIFY(QDir().mkpath(target));
        QVERIFY(QFile(target + u"/keep"_s).open(QIODevice::WriteOnly));
        QVERIFY(QFile::link(target, root + u"/velmorand-update-link"_s));
        const bool root0 = ::geteuid() == 0;
        if (root0) {  // giving a directory to another user needs root (as CI runs)
            plant(u"velmorand-update-nobody"_s);
            QCOMPARE(::chown(QFile::encodeName(root + u"/velmorand-update-nobody"_s).constData(),
                             65534, 65534),
                     0);
        }
        // Keeps its result in a named variable, so the hold lasts through the sweep and the checks
        // after it.
        const auto held = update::holdUpdateDir(root + u"/velmorand-update-held22"_s);
        QVERIFY(held);

        QCOMPARE(update::sweepStaleUpdateDirs(root),
                 QStringList{root + u"/velmorand-update-stale1"_s});
        // QDir::System also lists a link whose target is gone. Such a link would thus still be in
        // the list, and the check on the target's file further down tells whether the target
        // survived.
        QStringList left =
            QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
        QStringList expected{u"unrelated"_s, u"velmorand-update-held22"_s,
                             u"velmorand-update-link"_s};
        if (root0) {
            expected.append(u"velmorand-update-nobody"_s);
        }
        // The expected names are written in sorted order already, with the optional one last, so
        // only the names read from disk need sorting.
        left.sort();
        QCOMPARE(left, expected);
        QVERIFY(QFile::exists(target + u"/keep"_s));
        QVERIFY(QFile::exists(root + u"/velmorand-update-held22/velmorand-update-pkg.tar.zst"_s));
    }

    // The local file is "velmorand-update-" + what follows the last "/", in a new 0700
    // directory under the update root.
    void packagePlace_data() {
        QTest::addColumn<QString>("filename");
        QTest::addColumn<QString>("local");
        QTest::newRow("plain") << u"velmorand-client-1.4.0-1-x86_64.pkg.tar.zst"_s
                               << u"velmorand-update-velmorand-client-1.4.0-1-x86_64.pkg.tar.zst"_s;
        QTest::newRow("path") << u"a/b/c.pkg"_s << u"velmorand-update-c.pkg"_s;
        // Only the part after the last "/" is used, so the ".." steps are dropped and the file
        // stays in its own directory.
        QTest::newRow("climbing") << u"../../../../etc/passwd"_s << u"velmorand-update-passwd"_s;
        // On its own this name would mean the parent directory; with the prefix in front it is an
        // ordinary file name.
        QTest::newRow("dot-dot") << u".."_s << u"velmorand-update-.."_s;
        // Nothing follows the last "/", so the prefix alone is the name, just as for an empty file
        // name.
        QTest::newRow("trailing slash") << u"dir/"_s << u"velmorand-update-"_s;
        QTest::newRow("empty") << QString() << u"velmorand-update-"_s;
    }
    void packagePlace() {
        QFETCH(QString, filename);
        QFETCH(QString, local);
        server_.routeReply("GET", u"/pkg"_s, bytesReply(200, package_));
        update::Meta m = meta(package_);
        m.Filename = filename;
        const auto path = service()->DownloadWithProgress(m, [](double) {});
        QVERIFY2(path, testsupport::failureText(path));
        const QFileInfo file(*path);
        const QString dir = file.absolutePath();
        QCOMPARE(file.fileName(), local);
        // Compares the parent of the new directory with the root itself, so neither a deeper nor
        // an outside location passes.
        QCOMPARE(QFileInfo(dir).absolutePath(), QFileInfo(root_->path()).absoluteFilePath());
        QVERIFY(QFileInfo(dir).fileName().startsWith(u"velmorand-update-"_s));
        QCOMPARE(modeOf(dir), mode_t(0700));
        QCOMPARE(testsupport::readFile(*path), package_);
        // Exactly one entry in the root and one in the directory: nothing was written beside the
        // package, and without a signature there are no key files either.
        QCOMPARE(QDir(root_->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 1);
        QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 1);
    }

    // A package sent with a content coding is stored and digested as sent, never decoded on
    // the way: the offered digest and the signature are over those bytes.
    void contentCodingIsKept() {
        // qCompress() puts a four-byte length before the zlib stream. Without those four bytes the
        // rest is what HTTP calls "deflate", which a client could really decode, so the test would
        // notice if one did.
        const QByteArray coded = qCompress(package_).mid(4);  // a zlib stream: "deflate"
        Reply reply = bytesReply(200, coded);
        reply.extraHeaders = {{"Content-Encoding", "deflate"}};
        server_.routeReply("GET", u"/pkg"_s, reply);
        // Signs the coded bytes. Had the client decoded them on the way, both the digest and this
        // signature would fail.
        server_.routeReply("GET", u"/pkg.sig"_s, bytesReply(200, gpg_.sign(trusted_, coded)));
        update::Meta m = meta(coded);
        m.Pubkey = QString::fromUtf8(trustedKey_);
        m.SignatureURL = u"/pkg.sig"_s;
        const auto path = service()->DownloadWithProgress(m, [](double) {});
        QVERIFY2(path, testsupport::failureText(path));
        QCOMPARE(testsupport::readFile(*path), coded);
        // The latest request to each route is looked at, because earlier tests have left theirs in
        // the history. Asking for "identity" tells the server not to code the body in the first
        // place.
        for (const QString& route : {u"/pkg"_s, u"/pkg.sig"_s}) {
            QCOMPARE(server_.requestsTo(route).last().acceptEncoding, QByteArray("identity"));
        }
    }

    void twoDownloadsUseTwoDirectories() {
        server_.routeReply("GET", u"/pkg"_s, bytesReply(200, package_));
        const auto first = service()->DownloadWithProgress(meta(package_), [](double) {});
        // Same offer, same file name: the second download must get a directory of its own and not
        // overwrite the file the first caller may still be using.
        const auto second = service()->DownloadWithProgress(meta(package_), [](double) {});
        QVERIFY(first && second);
        QVERIFY(QFileInfo(*first).absolutePath() != QFileInfo(*second).absolutePath());
    }

    void signature_data() {
        QTest::addColumn<QByteArray>("pubkey");
        QTest::addColumn<Reply>("signature");
        QTest::addColumn<QByteArray>("served");
        QTest::addColumn<QString>("trusted");
        QTest::addColumn<QString>("cause");  // empty: success; "~text": holds text
        // Captured by the rows below; in most of them the signature is right and something else is
        // wrong, so the message has to name that other thing.
        const Reply good = bytesReply(200, goodSig_);
        QTest::newRow("good") << trustedKey_ << good << package_ << trusted_ << QString();
        // Turns the 40 digits into ten groups of four in lower case, the way people often write a
        // fingerprint. The setting must be accepted in that form.
        QTest::newRow("fingerprint in lower case, grouped")
            << trustedKey_ << good << package_ << grouped(trusted_.toLower()) << QString();
        QTest::newRow("signature 404") << trustedKey_ << devserver::jsonReply(404, "{}") << package_
                                       << trusted_ << u"signature non disponible (HTTP 404)"_s;
        QTest::newRow("signature 500") << trustedKey_ << devserver::jsonReply(500, "{}") << package_
                                       << trusted_ << u"signature non disponible (HTTP 500)"_s;
        // Key and signature fit each other here, and gpg alone would be content. The refusal comes
        // from comparing the key with the configured fingerprint.
        QTest::newRow("good signature by another key")
            << strangerKey_ << bytesReply(200, strangerSig_) << package_ << trusted_
            << u"clé de signature refusée : %1 n'est pas la clé de confiance"_s.arg(stranger_);
        // The block does hold the trusted key, but a second key beside it is enough for a refusal,
        // even though the signature is good.
        QTest::newRow("key block with two keys")
            << bothKeys_ << good << package_ << trusted_
            << u"clé de signature refusée : 2 clé(s) reçue(s), une seule attendue"_s;
        QTest::newRow("no key in the block")
            << QByteArray("not a key") << good << package_ << trusted_
            << u"clé de signature refusée : 0 clé(s) reçue(s), une seule attendue"_s;
        // With no fingerprint configured nothing can be trusted: the download is refused and does
        // not fall back to accepting the key it was sent.
        QTest::newRow("no trusted key configured")
            << trustedKey_ << good << package_ << QString()
            << u"clé de signature refusée : aucune clé de confiance n'est configurée"_s;
        // signedMeta() takes the digest from the bytes served, so the changed package passes the
        // digest and only gpg can catch it.
        QTest::newRow("tampered package")
            << trustedKey_ << good << tampered_ << trusted_ << u"~gpg: BAD signature"_s;
        // Works on a copy, so the shared good reply stays whole for the other rows. Half a
        // signature is no signature to gpg, and its own words are the cause.
        QTest::newRow("signature cut short") << trustedKey_ << [&] {
            Reply cut = good;
            cut.cutAfter = goodSig_.size() / 2;
            return cut;
        }() << package_ << trusted_ << u"~gpg: no signature found"_s;
    }
    void signature() {
        QFETCH(QByteArray, pubkey);
        QFETCH(Reply, signature);
        QFETCH(QByteArray, served);
        QFETCH(QString, trusted);
        QFETCH(QString, cause);
        update::ServiceOptions opts = options();
        opts.trustedFingerprint = trusted;
        // Built directly and kept for the whole test, because the second check below goes through
        // the same object.
        const update::Service service(server_.baseUrl(), log_, opts);
        const update::Meta m = signedMeta(served, pubkey, signature);

        const auto path = service.DownloadWithProgress(m, [](double) {});
        if (cause.isEmpty()) {
            QVERIFY2(path, testsupport::failureText(path));
            // Exactly one line: the signature is checked once per download and its success is
            // logged once.
            QCOMPARE(logLines(), QList<QByteArray>{"GPG signature OK"});
            const QString dir = QFileInfo(*path).absolutePath();
            // The key and the signature lie beside the package exactly as received, which is what
            // lets VerifyGPG() run later without the server.
            QCOMPARE(testsupport::readFile(dir + u"/velmorand_pubkey.asc"_s), pubkey);
            QCOMPARE(testsupport::readFile(dir + u"/velmorand-update.sig"_s), goodSig_);
            QVERIFY(QFile::exists(dir + u"/velmorand-kr.kbx"_s));
            QVERIFY(!QFile::exists(dir + u"/g/S.gpg-agent"_s));  // no agent left behind
            // The update window checks again on the same file, with the signature the download
            // stored: the server is not asked a second time.
            const qsizetype fetched = server_.requestsTo(u"/pkg.sig"_s).size();
            // From here on a new request for the signature would be answered with 503, so a second
            // fetch would show as a failure as well as in the request count.
            server_.routeReply("GET", u"/pkg.sig"_s, devserver::jsonReply(503, "{}"));
            const auto again = service.VerifyGPG(*path, m);
            QVERIFY2(again, testsupport::failureText(again));
            QCOMPARE(server_.requestsTo(u"/pkg.sig"_s).size(), fetched);
            return;
        }
        expectRefused(path, cause);
    }

    // The gpg runs of one download, argument by argument, with the home each runs in: recorded
    // by a wrapper first on PATH that then runs the real gpg, so the check still passes. One
    // verification, fed the package on its standard input as it arrives.
    void gpgArguments() {
        const QString realGpg = QStandardPaths::findExecutable(u"gpg"_s);
        QVERIFY(!realGpg.isEmpty());
        testsupport::StandInPath standIns;
        const QString record = standIns.path(u"gpg-runs"_s);
        // Writes GNUPGHOME and then each argument on a line of its own, with "--" closing the run,
        // and appends so that all runs end up in one record. exec then replaces the shell with the
        // real gpg, which keeps the same input, output and exit status.
        standIns.script(u"gpg"_s, "printf '%s\\n' \"GNUPGHOME=$GNUPGHOME\" \"$@\" -- >> '" +
                                      QFile::encodeName(record) + "'\nexec '" +
                                      QFile::encodeName(realGpg) + "' \"$@\"");
        server_.routeReply("GET", u"/pkg"_s, bytesReply(200, package_));
        server_.routeReply("GET", u"/pkg.sig"_s, bytesReply(200, goodSig_));
        update::Meta m = meta(package_);
        m.Pubkey = QString::fromLatin1(trustedKey_);
        m.SignatureURL = u"/pkg.sig"_s;

        const auto path = service()->DownloadWithProgress(m, [](double) {});
        QVERIFY2(path, testsupport::failureText(path));
        const QString dir = QFileInfo(*path).absolutePath();
        // The home lies inside the download directory, so the user's own keyring and gpg
        // configuration play no part.
        const QString home = u"GNUPGHOME="_s + dir + u"/g"_s;
        const QString keyring = dir + u"/velmorand-kr.kbx"_s;
        const QStringList start = {home, u"--batch"_s};
        const QStringList ring = {u"--no-default-keyring"_s, u"--keyring"_s, keyring};
        // Status lines go to standard output, where the client reads its verdict. The run that
        // lists the keys has no such option: its colon format is the output.
        const QStringList status = {u"--status-fd"_s, u"1"_s};
        // The shipped key first (the copy of the bytes checked), then the metadata's merged
        // into it.
        const QStringList expected =
            start + ring + status +
            QStringList{u"--import"_s, dir + u"/velmorand-shipped-key.asc"_s, u"--"_s} + start +
            ring + status + QStringList{u"--import"_s, dir + u"/velmorand_pubkey.asc"_s, u"--"_s} +
            start + QStringList{u"--with-colons"_s} + ring +
            QStringList{u"--list-keys"_s, u"--"_s} + start + ring + status +
            QStringList{u"--verify"_s, dir + u"/velmorand-update.sig"_s, u"-"_s, u"--"_s};
        // The record ends in a newline, so split() yields one empty piece at the end, which
        // takeLast() removes and checks. Comparing the whole list then fixes the order and the
        // number of runs: two imports, one listing, one verification.
        QStringList runs = QString::fromUtf8(testsupport::readFile(record)).split(u'\n');
        QCOMPARE(runs.takeLast(), QString());
        QCOMPARE(runs, expected);
    }

    // gpg ends with status 0 for a good signature by a revoked or expired key and for SHA-1:
    // the verdict comes from its status lines. Real keys: a key whose signing subkeys rotate
    // (one good, one expired, one revoked), a key whose primary expired, and another key.
    void signatureVerdict_data() {
        // The order of the first two columns matters in the revocation rows, which differ only in
        // which of the two key copies knows about the revocation.
        QTest::addColumn<QByteArray>("pubkey");   // the metadata's key block
        QTest::addColumn<QByteArray>("shipped");  // the key file shipped with the client
        QTest::addColumn<QString>("trusted");
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<QString>("cause");  // empty: accepted; "~text": holds text
        const QString revoked = u"signature refusée : la clé de signature a été révoquée"_s;
        const QString expired = u"signature refusée : la clé de signature a expiré"_s;
        // The trusted fingerprint is that of the primary key, while the signature was made by one
        // of its subkeys: the client has to go from the subkey to its primary.
        QTest::newRow("a signing subkey of the trusted key")
            << rotatedAfter_ << rotatedBefore_ << rotated_ << subkeySig_ << QString();
        // The signature was made while the subkey was valid, yet it is refused because the subkey
        // has expired since.
        QTest::newRow("an expired subkey")
            << rotatedBefore_ << rotatedBefore_ << rotated_ << expiredSubkeySig_ << expired;
        QTest::newRow("an expired primary key")
            << expiredKey_ << expiredKey_ << expiredPrimary_ << expiredPrimarySig_ << expired;
        QTest::newRow("a revoked subkey, the revocation in Pubkey")
            << rotatedAfter_ << rotatedBefore_ << rotated_ << revokedSubkeySig_ << revoked;
        // The counterpart of the row above: the metadata brings an older copy of the key without
        // the revocation. Since both copies are merged into one keyring, old metadata cannot hide
        // what the shipped key knows.
        QTest::newRow("a revoked subkey, the revocation only in the shipped key")
            << rotatedBefore_ << rotatedAfter_ << rotated_ << revokedSubkeySig_ << revoked;
        // Made by the good subkey over the right bytes, so the weak digest is the only ground for
        // a refusal.
        QTest::newRow("a SHA-1 signature")
            << rotatedBefore_ << rotatedBefore_ << rotated_ << sha1Sig_
            << u"signature refusée : condensé SHA-1 trop faible, SHA-256 au moins attendu"_s;
        // gpg refuses these itself: its own words are the reason.
        QTest::newRow("two signatures, one good and one by an unknown key")
            << rotatedBefore_ << rotatedBefore_ << rotated_ << subkeySig_ + strangerSig_
            << u"~gpg: Can't check signature: No public key"_s;
        QTest::newRow("a clear-signed text as the signature")
            << rotatedBefore_ << rotatedBefore_ << rotated_ << clearSigned_
            << u"~gpg: not a detached signature"_s;
        // The signature is by a key that neither copy holds, so gpg cannot check it at all. This
        // differs from the row in signature_data() where the other key is sent along and refused
        // by its fingerprint.
        QTest::newRow("another key's signature, the trusted key in the block")
            << trustedKey_ << trustedKey_ << trusted_ << strangerSig_
            << u"~gpg: Can't check signature: No public key"_s;
        // Both "<missing>" and "<directory>" are markers that signatureVerdict() turns into paths;
        // anything else in this column is written to a file as key data.
        QTest::newRow("shipped key file missing")
            << trustedKey_ << QByteArray("<missing>") << trusted_ << goodSig_
            << u"~clé de confiance livrée illisible (/nonexistent/update-key.asc) : fichier ou "
               u"dossier introuvable"_s;
        QTest::newRow("shipped key path is a directory")
            << trustedKey_ << QByteArray("<directory>") << trusted_ << goodSig_
            << u"~clé de confiance livrée illisible (/tmp) : ce n'est pas un fichier"_s;
        // The path is not known until the row runs, so the text holds "(*)" in its place, and
        // signatureVerdict() puts the real path there before comparing.
        QTest::newRow("shipped key file holds another key")
            << trustedKey_ << strangerKey_ << trusted_ << goodSig_
            << u"~clé de confiance livrée (%1) : elle ne contient pas la clé %2"_s.arg(u"*"_s,
                                                                                       trusted_);
    }
    void signatureVerdict() {
        QFETCH(QByteArray, pubkey);
        QFETCH(QByteArray, shipped);
        QFETCH(QString, trusted);
        QFETCH(QByteArray, signature);
        QFETCH(QString, cause);
        update::ServiceOptions opts = options();
        opts.trustedFingerprint = trusted;
        // Maps the two markers to a path that does not exist and to a directory that does. Other
        // rows write their key to a file, whose path also appears in the expected message.
        opts.shippedKeyFile = shipped == "<missing>"     ? u"/nonexistent/update-key.asc"_s
                              : shipped == "<directory>" ? u"/tmp"_s
                                                         : gpg_.writeFile(u"row.asc"_s, shipped);
        const update::Service service(server_.baseUrl(), log_, opts);
        const update::Meta m = signedMeta(package_, pubkey, bytesReply(200, signature));

        const auto path = service.DownloadWithProgress(m, [](double) {});
        if (cause.isEmpty()) {
            QVERIFY2(path, testsupport::failureText(path));
            QCOMPARE(logLines(), QList<QByteArray>{"GPG signature OK"});
            return;
        }
        // Changes only the row whose cause holds "(*)"; for the others replace() finds nothing and
        // the text is compared as written.
        expectRefused(path, QString(cause).replace(u"(*)"_s, u"("_s + opts.shippedKeyFile + u')'));
    }

    // The verdict on gpg's status lines alone, for what real keys cannot easily show.
    void judgeSignature_data() {
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QString>("validity");  // of the signing key in the keyring listing
        QTest::addColumn<QString>("cause");     // empty: accepted
        // The status line gpg prints for a good signature. It says nothing about digest, class or
        // primary key, so each accepted row also needs a VALIDSIG line.
        const QByteArray good = "[GNUPG:] GOODSIG 89ABCDEF T\n";
        // Builds a VALIDSIG line in which only the digest algorithm, the signature class and the
        // primary key vary. valid("8", "00", primaryFpr) ends in "22 8 00 " and the primary's
        // fingerprint, where 8 is SHA-256 and 00 a signature over a binary file.
        const auto valid = [](const QByteArray& hash, const QByteArray& sigClass,
                              const QByteArray& primary) -> QByteArray {
            // The signer named is the subkey, as gpg does when a subkey signs. With an empty
            // primary the last field is dropped along with the blank before it.
            return "[GNUPG:] VALIDSIG " + QByteArray(subFpr) + " 2026-01-01 1767225600 0 4 0 22 " +
                   hash + ' ' + sigClass + (primary.isEmpty() ? QByteArray() : ' ' + primary) +
                   '\n';
        };
        const QByteArray ok = valid("8", "00", primaryFpr);
        const auto lines = [](const QByteArray& a, const QByteArray& b) -> QByteArray {
            return a + b;
        };
        QTest::newRow("good") << lines(good, ok) << u"u"_s << QString();
        // gpg may mention an expired key that did not make the signature. The KEYEXPIRED line
        // alone must not lead to a refusal when the signer is listed as valid.
        QTest::newRow("an unused expired subkey beside it")
            << lines("[GNUPG:] KEYEXPIRED 1578009600\n", lines(good, ok)) << u"u"_s << QString();
        QTest::newRow("SHA-512") << lines(good, valid("10", "00", primaryFpr)) << u"u"_s
                                 << QString();
        // The VALIDSIG line is still there, so looking for that line alone would accept a
        // signature that has expired.
        QTest::newRow("expired signature") << lines("[GNUPG:] EXPSIG 89ABCDEF T\n", ok) << u"u"_s
                                           << u"signature refusée : la signature a expiré"_s;
        // The revocation comes after two lines that are fine in themselves, so the verdict cannot
        // be reached before all lines are read.
        QTest::newRow("KEYREVOKED") << lines(lines(good, ok), "[GNUPG:] KEYREVOKED\n") << u"u"_s
                                    << u"signature refusée : la clé de signature a été révoquée"_s;
        // The same good signature twice is refused too: the rule is exactly one, not at least one.
        QTest::newRow("two good signatures")
            << lines(lines(good, ok), lines(good, ok)) << u"u"_s
            << u"signature refusée : 2 signature(s) valide(s), une seule attendue"_s;
        QTest::newRow("no signature") << QByteArray("[GNUPG:] NEWSIG\n") << u"u"_s
                                      << u"signature refusée : 0 signature(s) valide(s), une "
                                         u"seule attendue"_s;
        // Algorithm 11 is SHA-224. Its number is higher than the 8 of SHA-256 although the digest
        // is weaker, so comparing the numbers would let it through.
        QTest::newRow("SHA-224") << lines(good, valid("11", "00", primaryFpr)) << u"u"_s
                                 << u"signature refusée : condensé SHA-224 trop faible, SHA-256 "
                                    u"au moins attendu"_s;
        // Class 01 is a signature over text, for which line endings are normalised, so it does not
        // vouch for the exact bytes of a package.
        QTest::newRow("text signature")
            << lines(good, valid("8", "01", primaryFpr)) << u"u"_s
            << u"signature refusée : ce n'est pas la signature d'un fichier binaire (classe 01)"_s;
        QTest::newRow("another primary key")
            << lines(good, valid("8", "00", QByteArray(40, 'C'))) << u"u"_s
            << u"signature refusée : signée par %1, qui n'est pas la clé de confiance"_s.arg(
                   QString(40, u'C'));
        // The link from the signing subkey to the trusted key comes from this last field; when it
        // is missing there is nothing to compare, and the answer is a refusal.
        QTest::newRow("no primary key named") << lines(good, valid("8", "00", {})) << u"u"_s
                                              << u"signature refusée : gpg n'a pas nommé la clé "
                                                 u"principale de la signature"_s;
        // The status lines are all in order here; the letter "r" in the keyring listing is what
        // refuses the signature. The next row does the same with "e" for expired.
        QTest::newRow("subkey listed as revoked")
            << lines(good, ok) << u"r"_s
            << u"signature refusée : la clé de signature %1 a été révoquée"_s.arg(
                   QLatin1StringView(subFpr));
        QTest::newRow("subkey listed as expired")
            << lines(good, ok) << u"e"_s
            << u"signature refusée : la clé de signature %1 a expiré"_s.arg(
                   QLatin1StringView(subFpr));
        // An empty validity tells judgeSignature() to leave the subkey out of the keyring
        // altogether.
        QTest::newRow("subkey not in the keyring")
            << lines(good, ok) << QString()
            << u"signature refusée : la clé %1 n'est pas dans le trousseau"_s.arg(
                   QLatin1StringView(subFpr));
    }
    void judgeSignature() {
        QFETCH(QByteArray, status);
        QFETCH(QString, validity);
        QFETCH(QString, cause);
        // The primary key is listed in each row; its validity "-" means unknown and must not
        // matter. The subkey is added only when the row gives it a validity.
        QList<update::gpg::ListedKey> keyring{{QString::fromLatin1(primaryFpr), u'-', true}};
        if (!validity.isEmpty()) {
            keyring.append({QString::fromLatin1(subFpr), validity.front(), false});
        }
        // The trusted fingerprint is passed in lower case while the status lines have capitals, so
        // each accepted row also shows that case is ignored.
        const auto verdict =
            update::gpg::judgeSignature(status, QString::fromLatin1(primaryFpr).toLower(), keyring);
        if (cause.isEmpty()) {
            QVERIFY2(verdict, testsupport::failureText(verdict));
        } else {
            QVERIFY(!verdict);
            QCOMPARE(verdict.error().message(), cause);
        }
    }

    // A check that must fetch the signature (none stored beside the package) names a failed
    // fetch as such, apart from a refused signature; without a signature or key it fetches
    // nothing and refuses.
    void verifyWithoutStoredSignature_data() {
        QTest::addColumn<Reply>("signature");
        QTest::addColumn<QString>("signatureURL");
        QTest::addColumn<QString>("error");  // empty: accepted
        QTest::addColumn<bool>("notFetched");
        // The notFetched column expects the flag that separates "try again later" from "refused";
        // it is true only in the two rows where the server gave no signature.
        QTest::newRow("fetched and good")
            << bytesReply(200, goodSig_) << u"/pkg.sig"_s << QString() << false;
        QTest::newRow("503") << devserver::jsonReply(503, "{}") << u"/pkg.sig"_s
                             << u"signature non disponible : le serveur est surchargé (HTTP 503), "
                                u"réessayez plus tard"_s
                             << true;
        QTest::newRow("404") << devserver::jsonReply(404, "{}") << u"/pkg.sig"_s
                             << u"signature non disponible (HTTP 404)"_s << true;
        // The signature did arrive and was refused, so the flag stays false although the check
        // fails.
        QTest::newRow("another key's signature")
            << bytesReply(200, strangerSig_) << u"/pkg.sig"_s
            << u"gpg: Can't check signature: No public key"_s << false;
        QTest::newRow("no signature announced")
            << bytesReply(200, goodSig_) << QString()
            << u"la mise à jour n'annonce pas de signature ou pas de clé"_s << false;
    }
    void verifyWithoutStoredSignature() {
        QFETCH(Reply, signature);
        QFETCH(QString, signatureURL);
        QFETCH(QString, error);
        QFETCH(bool, notFetched);
        server_.routeReply("GET", u"/pkg"_s, bytesReply(200, package_));
        server_.routeReply("GET", u"/pkg.sig"_s, signature);
        // Downloaded with metadata that has neither key nor signature URL, so no signature is
        // stored beside the package and the check below has to fetch one.
        const auto path = service()->DownloadWithProgress(meta(package_), [](double) {});
        QVERIFY2(path, testsupport::failureText(path));
        const qsizetype before = server_.requestsTo(u"/pkg.sig"_s).size();
        update::Meta m = meta(package_);
        m.Pubkey = QString::fromLatin1(trustedKey_);
        m.SignatureURL = signatureURL;
        bool unfetched = false;
        // Runs on a new service object: the check depends on the path and the metadata, not on the
        // object that made the download.
        const auto verified = service()->VerifyGPG(*path, m, QEventLoop::AllEvents, &unfetched);
        if (error.isEmpty()) {
            QVERIFY2(verified, testsupport::failureText(verified));
        } else {
            QVERIFY(!verified);
            // Looks for the text anywhere in the message, since some rows give only gpg's own
            // words.
            QVERIFY2(verified.error().message().contains(error),
                     qPrintable(verified.error().message()));
        }
        QCOMPARE(unfetched, notFetched);
        // Exactly one request per check, also after 503 and 404, so a failed fetch is not
        // repeated; with no URL there is none.
        QCOMPARE(server_.requestsTo(u"/pkg.sig"_s).size(),
                 before + (signatureURL.isEmpty() ? 0 : 1));
    }

    // The signature comes before the package and gpg has it while the package arrives; what
    // the download reports, and in which order, stays: a package cut short is a read failure,
    // a digest mismatch an integrity failure whatever gpg holds, and a signature that could not
    // be had is named after the digest, the package having been fetched all the same.
    void signedDownload_data() {
        QTest::addColumn<Reply>("package");
        QTest::addColumn<QString>("sha256");
        QTest::addColumn<Reply>("signature");
        // empty: success; "*": any but integrity or signature; "~text": holds text
        QTest::addColumn<QString>("error");
        Reply cut = bytesReply(200, package_);
        cut.cutAfter = 40'000;
        const Reply good = bytesReply(200, goodSig_);
        QTest::newRow("good") << bytesReply(200, package_) << sha256Hex(package_) << good
                              << QString();
        // The signature is already in hand when the package breaks off, but it must not be blamed
        // for bytes that never came.
        QTest::newRow("cut short, a good signature in hand")
            << cut << sha256Hex(package_) << good << u"*"_s;
        // The package sent is the genuine one and gpg would accept it; the digest announced is
        // that of the changed package. The digest decides, whatever gpg says.
        QTest::newRow("digest mismatch, a good signature in hand")
            << bytesReply(200, package_) << sha256Hex(tampered_) << good << integrityError;
        // Whoever changes the package can announce a matching digest, so here only the signature
        // stands in the way.
        QTest::newRow("tampered bytes and their digest")
            << bytesReply(200, tampered_) << sha256Hex(tampered_) << good
            << u"~gpg: BAD signature"_s;
        // With a 404 the message carries the prefix for an invalid signature. The last row, with a
        // 503, does not: a busy server says nothing about the signature.
        QTest::newRow("signature 404")
            << bytesReply(200, package_) << sha256Hex(package_) << devserver::jsonReply(404, "{}")
            << u"signature GPG INVALIDE: signature non disponible "
               u"(HTTP 404)"_s;
        // Two things fail at once. The digest is named, because waiting for the signature would
        // not help a package that is already wrong.
        QTest::newRow("signature 503, digest mismatch")
            << bytesReply(200, package_) << sha256Hex(tampered_) << devserver::jsonReply(503, "{}")
            << integrityError;
        QTest::newRow("signature 503")
            << bytesReply(200, package_) << sha256Hex(package_) << devserver::jsonReply(503, "{}")
            << u"signature non disponible : le serveur est surchargé (HTTP 503), réessayez plus "
               u"tard"_s;
    }
    void signedDownload() {
        QFETCH(Reply, package);
        QFETCH(QString, sha256);
        QFETCH(Reply, signature);
        QFETCH(QString, error);
        // Set on a path the client never asks for, only to obtain a handler that writes this
        // reply; the route for /pkg then wraps it.
        server_.routeReply("GET", u"/pkg-body"_s, package);
        const auto body = server_.handler("GET", u"/pkg-body"_s);
        // How many signature requests the server had seen when the package was asked for.
        auto signaturesBefore = std::make_shared<qsizetype>(-1);
        // Notes the number of signature requests before the package is sent. The counter is
        // shared, not a local captured by reference, because the route stays on the server after
        // the test returns.
        server_.route("GET", u"/pkg"_s,
                      [this, body, signaturesBefore](const QHttpServerRequest& r, QTcpSocket* s) {
                          *signaturesBefore = server_.requestsTo(u"/pkg.sig"_s).size();
                          body(r, s);
                      });
        server_.routeReply("GET", u"/pkg.sig"_s, signature);
        // Earlier tests and rows have asked for this signature too, so the check below counts from
        // here.
        const qsizetype signaturesAtStart = server_.requestsTo(u"/pkg.sig"_s).size();
        update::Meta m = meta(package_, sha256);
        m.Pubkey = QString::fromLatin1(trustedKey_);
        m.SignatureURL = u"/pkg.sig"_s;

        const auto downloaded = service()->DownloadVerified(m, [](double) {});
        QCOMPARE(*signaturesBefore, signaturesAtStart + 1);  // the signature came first
        if (error.isEmpty()) {
            QVERIFY2(downloaded, testsupport::failureText(downloaded));
            // A returned path alone does not prove a signature check, since an unsigned package
            // succeeds as well; the flag tells the two apart.
            QVERIFY(downloaded->signatureVerified);
            QCOMPARE(logLines(), QList<QByteArray>{"GPG signature OK"});
            return;
        }
        QVERIFY(!downloaded);
        const QString message = downloaded.error().message();
        if (error == u"*"_s) {
            // Excludes both the digest message and any mention of a signature, so a cut transfer
            // can only be reported as a transfer failure.
            QVERIFY2(message != integrityError && !message.contains(u"signature"_s),
                     qPrintable(message));
        } else if (error.startsWith(u'~')) {
            QVERIFY2(
                message.startsWith(u"signature GPG INVALIDE: "_s) && message.contains(error.mid(1)),
                qPrintable(message));
        } else {
            QCOMPARE(message, error);
        }
        QVERIFY(logLines().isEmpty());
        // After any failure here, even a cut one, no directory may remain once the temporary
        // service is gone.
        QVERIFY(QDir(root_->path()).isEmpty());
    }

    // A download cut short keeps its file (0600 in its 0700 directory) and the next download of
    // the same offer asks only for the rest, with the first reply's ETag in If-Range; gpg and
    // the digest are fed the part on disk first and judge the whole file. A server that ignores
    // Range, a changed ETag or a kept file larger than the package start over cleanly; a kept
    // file whose bytes were changed is refused at the digest and never handed on.
    void resume_data() {
        QTest::addColumn<double>("cutAt");     // fraction of the package the first reply ends at
        QTest::addColumn<QString>("change");   // before the retry: what the server or disk does
        QTest::addColumn<bool>("resumed");     // the retry's answer is a 206
        QTest::addColumn<bool>("wholeTwice");  // the retry sends the whole package again
        QTest::addColumn<QString>("error");    // empty: the retry succeeds
        // With 100026 bytes the first three rows cut at 1000, 50013 and 99025: the fraction is cut
        // down to whole bytes in resume().
        QTest::newRow("cut at 1 %") << 0.01 << QString() << true << false << QString();
        QTest::newRow("cut at 50 %") << 0.50 << QString() << true << false << QString();
        QTest::newRow("cut at 99 %") << 0.99 << QString() << true << false << QString();
        // The server answers the range request with 200 and the whole package, so the client has
        // to drop its 50013 bytes and not append to them. In all 50013 + 100026 = 150039 bytes are
        // sent.
        QTest::newRow("server ignores Range")
            << 0.50 << u"ignore-range"_s << false << true << QString();
        QTest::newRow("ETag changed") << 0.50 << u"etag"_s << false << true << QString();
        // Without an ETag the date takes its place as the condition for resuming.
        QTest::newRow("Last-Modified only") << 0.50 << u"no-etag"_s << true << false << QString();
        QTest::newRow("kept file larger than the package")
            << 0.50 << u"grow"_s << false << true << QString();
        // The length is unchanged, so neither the client's request nor the server's answer shows
        // anything wrong. Only the digest over the whole file, the kept part included, finds it.
        QTest::newRow("kept file changed on disk")
            << 0.50 << u"scribble"_s << true << false << integrityError;
    }
    void resume() {
        QFETCH(double, cutAt);
        QFETCH(QString, change);
        QFETCH(bool, resumed);
        QFETCH(bool, wholeTwice);
        QFETCH(QString, error);
        const qint64 size = package_.size();
        const qint64 cut = qint64(double(size) * cutAt);
        auto served = std::make_shared<RangedPackage>();
        served->body = package_;
        served->ranged = {.etag = "\"v1\"", .lastModified = "Tue, 15 Dec 2026 10:00:00 GMT"};
        if (change == u"no-etag"_s) {
            served->ranged.etag.clear();
        }
        // Only the first reply is cut; routeRanged() finds no entry for the second and sends it
        // whole.
        served->cuts = {cut};
        routeRanged(served);
        server_.routeReply("GET", u"/pkg.sig"_s, bytesReply(200, goodSig_));
        update::Meta m = meta(package_);
        m.Pubkey = QString::fromLatin1(trustedKey_);
        m.SignatureURL = u"/pkg.sig"_s;
        // One service for both downloads. A new one from service() for the retry would not be the
        // object that saw the first reply.
        const auto updater = service();

        const auto first = updater->DownloadVerified(m, [](double) {});
        QVERIFY(!first);
        QVERIFY(first.error().message() != integrityError);
        const QStringList dirs = QDir(root_->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(dirs.size(), 1);
        const QString dir = root_->filePath(dirs.first());
        const QString kept = dir + u"/velmorand-update-pkg.tar.zst"_s;
        // The file must hold exactly the bytes that were sent, no fewer: the next request starts
        // at its length.
        QCOMPARE(testsupport::readFile(kept), package_.first(cut));
        QCOMPARE(modeOf(kept), mode_t(0600));
        QCOMPARE(modeOf(dir), mode_t(0700));

        // The changes are made between the two downloads, either in the shared description the
        // route reads for each request or directly in the kept file.
        if (change == u"ignore-range"_s) {
            served->ranged.ignoreRange = true;
        } else if (change == u"etag"_s) {
            served->ranged.etag = "\"v2\"";
        } else if (change == u"grow"_s) {
            QFile file(kept);
            QVERIFY(file.open(QIODevice::Append));
            // Appends 100026 bytes to the 50013 kept, which makes 150039, more than the whole
            // package has.
            file.write(QByteArray(size, 'x'));
        } else if (change == u"scribble"_s) {
            QFile file(kept);
            // ReadWrite keeps the content and starts at the beginning, so the write replaces the
            // first byte only. WriteOnly would empty the file and leave nothing to resume from.
            QVERIFY(file.open(QIODevice::ReadWrite));
            file.write("#");
        }
        QList<double> calls;
        const auto second = updater->DownloadVerified(m, [&calls](double p) { calls.append(p); });

        // Exactly two package requests, so the client does not silently try a third time within
        // one download.
        QCOMPARE(served->sent.size(), 2);
        QCOMPARE(served->sent[0], cut);
        // A file larger than the package cannot be a part of it, so the client starts afresh
        // without asking for a range.
        const bool askedRange = change != u"grow"_s;
        // For a cut at 50013 the header reads "bytes=50013-": the first missing byte up to the
        // end.
        QCOMPARE(served->ranges[1],
                 askedRange ? "bytes=" + QByteArray::number(cut) + '-' : QByteArray());
        // The client sends the validator it saw with the first reply. In the "ETag changed" row
        // that is still "v1" while the server has "v2", and this difference is what makes the
        // server send everything again.
        QCOMPARE(served->ifRanges[1], !askedRange              ? QByteArray()
                                      : change == u"no-etag"_s ? served->ranged.lastModified
                                                               : QByteArray("\"v1\""));
        // 206 is the partial answer. Any other row must show 200, on which the client has to start
        // over with an empty file.
        QCOMPARE(served->statuses[1], resumed ? 206 : 200);
        // The package crosses the link about once, unless the server or the file forbids it.
        QCOMPARE(served->sent[0] + served->sent[1], wholeTwice ? cut + size : size);
        QVERIFY(!calls.isEmpty());
        // Each retry receives its last byte, including the one refused afterwards at the digest,
        // so progress always reaches 1.0.
        QCOMPARE(calls.last(), 1.0);
        if (resumed) {
            // A cut at 50013 gives a first value of 0.5, reported for the bytes already on disk.
            QCOMPARE(calls.first(), double(cut) / double(size));  // the bar starts from the part
        }
        if (!error.isEmpty()) {
            QVERIFY(!second);
            QCOMPARE(second.error().message(), error);
            QVERIFY(logLines().isEmpty());
            QVERIFY(QDir(root_->path()).isEmpty());  // nothing kept, nothing to install
            return;
        }
        QVERIFY2(second, testsupport::failureText(second));
        QVERIFY(second->signatureVerified);
        QCOMPARE(logLines(), QList<QByteArray>{"GPG signature OK"});
        QCOMPARE(testsupport::readFile(second->path), package_);
        QCOMPARE(modeOf(second->path), mode_t(0600));
        // The retry either continued in the first directory or replaced it; a second one left over
        // would show here.
        QCOMPARE(QDir(root_->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
    }

    // The kept part belongs to one offer: a download of another offer, or metadata that offers
    // something else, removes it; a fresh download then asks for no range.
    void keptPartFollowsTheOffer_data() {
        QTest::addColumn<bool>("byMetadata");
        QTest::newRow("another offer downloaded") << false;
        QTest::newRow("metadata offers another") << true;
    }
    void keptPartFollowsTheOffer() {
        QFETCH(bool, byMetadata);
        auto served = std::make_shared<RangedPackage>();
        served->body = package_;
        served->ranged.etag = "\"v1\"";
        // One entry, so the first reply stops at 50013 bytes and later ones are whole.
        served->cuts = {package_.size() / 2};
        routeRanged(served);
        const auto updater = service();
        // Goes through the service held above and not a temporary one, so the kept part is still
        // there for the two cases to act on.
        QVERIFY(!updater->DownloadWithProgress(meta(package_), [](double) {}));
        QCOMPARE(QDir(root_->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
        // Same file name and URL but another digest, so the digest is what makes this a different
        // offer.
        update::Meta other = meta(tampered_);
        if (byMetadata) {
            const QByteArray json = QJsonDocument(QJsonObject{{u"version"_s, u"1.5.0"_s},
                                                              {u"filename"_s, other.Filename},
                                                              {u"sha256"_s, other.Sha256},
                                                              {u"url"_s, other.Url}})
                                        .toJson();
            server_.routeReply("GET", u"/api/update"_s, devserver::jsonReply(200, json));
            // Fetching the metadata is enough to remove the part; no download has to follow.
            QVERIFY(updater->FetchMeta());
            QVERIFY(QDir(root_->path()).isEmpty());
            return;
        }
        served->body = tampered_;
        QVERIFY(updater->DownloadWithProgress(other, [](double) {}));
        // Resuming here would join the first half of one package to the second half of another.
        QCOMPARE(served->ranges.last(), QByteArray());
        // One directory again, that of the new download, so the old one was removed and did not
        // stay beside it.
        QCOMPARE(QDir(root_->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
    }

    // Without a signature or a key the digest alone decides, and the download says the
    // signature was not verified.
    void unsignedDownloadIsNotVerified() {
        server_.routeReply("GET", u"/pkg"_s, bytesReply(200, package_));
        const auto downloaded = service()->DownloadVerified(meta(package_), [](double) {});
        QVERIFY2(downloaded, testsupport::failureText(downloaded));
        QVERIFY(!downloaded->signatureVerified);
    }

    // A gpg that reads slowly (a stand-in that sleeps between reads, then hands the bytes to the
    // real gpg) slows the transfer down; the client never buffers the package for it.
    void slowGpgKeepsMemoryBounded() {
        const QString realGpg = QStandardPaths::findExecutable(u"gpg"_s);
        QVERIFY(!realGpg.isEmpty());
        // 16 MiB, twice the growth allowed below, so a client that held the whole package could
        // not stay within the limit.
        QByteArray big(16 << 20, Qt::Uninitialized);
        for (qsizetype i = 0; i < big.size(); i += 4096) {
            // Writes the offset as 16 digits at the start of each 4096-byte step. This makes the
            // pages differ and also touches them, so the buffer itself is already counted in the
            // memory measured before the download.
            big.replace(i, 16, QByteArray::number(i).rightJustified(16, '0'));
        }
        const QByteArray bigSig = gpg_.sign(trusted_, big);
        server_.route("GET", u"/big"_s, [&big](const QHttpServerRequest&, QTcpSocket* socket) {
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(big.size()) +
                          "\r\n\r\n");
            // Shared, because the lambda is copied into the signal connection and goes on running
            // after this handler has returned.
            auto next = std::make_shared<qsizetype>(0);
            const auto feed = [socket, next, &big] {
                // Queues more only while less than 1 MiB waits, in pieces of up to 256 KiB, so
                // under 1.25 MiB waits at a time. The server shares the process, and a larger
                // queue would be counted as the client's memory.
                while (*next < big.size() && socket->bytesToWrite() < (1 << 20)) {
                    const qsizetype n = std::min<qsizetype>(1 << 18, big.size() - *next);
                    socket->write(big.constData() + *next, n);
                    *next += n;
                }
            };
            // Each time some bytes have gone out, the feed tops up the queue, so the server goes
            // exactly as fast as the client reads.
            QObject::connect(socket, &QTcpSocket::bytesWritten, socket, feed);
            feed();
        });
        server_.routeReply("GET", u"/big.sig"_s, bytesReply(200, bigSig));
        testsupport::StandInPath standIns;
        // Runs other than the verification go straight to the real gpg. For the verification, dd
        // reads at most 64 KiB, tee sends it through descriptor 3 to the real gpg and wc counts
        // it, a count of 0 ending the loop. 16 MiB takes at least 256 rounds of 2 ms, so over half
        // a second passes in sleep.
        standIns.script(
            u"gpg"_s, "case \" $* \" in *' --verify '*) ;; *) exec '" + QFile::encodeName(realGpg) +
                          "' \"$@\" ;; esac\n"
                          "slow() { while :; do\n"
                          "  n=$(dd bs=65536 count=1 status=none | tee /dev/fd/3 | wc -c)\n"
                          "  [ \"$n\" -gt 0 ] || break; sleep 0.002\n"
                          "done; }\n"
                          "slow 3>&1 | exec '" +
                          QFile::encodeName(realGpg) + "' \"$@\"");
        update::Meta m = meta(big);
        m.Url = u"/big"_s;
        m.Pubkey = QString::fromLatin1(trustedKey_);
        m.SignatureURL = u"/big.sig"_s;

        const qint64 before = testsupport::memoryKiB("VmRSS:");
        // Sets the peak back just before the download; otherwise it could still show the memory
        // used earlier to build and sign the package.
        testsupport::resetPeakMemory();
        const auto downloaded = service()->DownloadVerified(m, [](double) {});
        const qint64 peak = testsupport::memoryKiB("VmHWM:");
        QVERIFY2(downloaded, testsupport::failureText(downloaded));
        QVERIFY(downloaded->signatureVerified);
        QVERIFY2(testsupport::underAddressSanitizer || peak - before < 8 * 1024,
                 qPrintable(u"grew by %1 KiB"_s.arg(peak - before)));
    }

    // A gpg that never reads its input (a stand-in that only sleeps) holds the transfer back
    // for at most gpg's limit: the download then ends, named, and nothing is left running.
    void gpgThatNeverReads() {
        const QString realGpg = QStandardPaths::findExecutable(u"gpg"_s);
        QVERIFY(!realGpg.isEmpty());
        // Far more than a pipe holds, so a gpg that does not read is sure to block the transfer. A
        // small package could vanish into the pipe and hide the case.
        QByteArray big(4 << 20, 'v');
        const QByteArray bigSig = gpg_.sign(trusted_, big);
        testsupport::StandInPath standIns;
        // Only the verification hangs, so the imports and the key listing succeed first. exec puts
        // sleep in the place of the shell, so ending that one process leaves no child behind.
        standIns.script(u"gpg"_s,
                        "case \" $* \" in *' --verify '*) exec /bin/sleep 60 ;; esac\nexec '" +
                            QFile::encodeName(realGpg) + "' \"$@\"");
        update::ServiceOptions opts = options();
        // The expected message quotes this value, so the two have to be changed together.
        opts.limits.gpg = std::chrono::milliseconds(500);
        const update::Service service(server_.baseUrl(), log_, opts);
        const update::Meta m = signedMeta(big, trustedKey_, bytesReply(200, bigSig));
        QElapsedTimer clock;
        clock.start();
        const auto path = service.DownloadWithProgress(m, [](double) {});
        QVERIFY(clock.elapsed() < 20'000);
        expectRefused(path, u"gpg : délai dépassé (500 ms)"_s);
        QVERIFY(QDir(root_->path()).isEmpty());
    }

    // Without a signature URL or a key, the digest alone decides and nothing is logged.
    void digestOnly_data() {
        QTest::addColumn<QString>("signatureURL");
        QTest::addColumn<QByteArray>("pubkey");
        QTest::newRow("no signature_url") << QString() << trustedKey_;
        // A signature URL without a key is of no use: the count below shows that the signature is
        // then not even requested.
        QTest::newRow("no pubkey") << u"/pkg.sig"_s << QByteArray();
    }
    void digestOnly() {
        QFETCH(QString, signatureURL);
        QFETCH(QByteArray, pubkey);
        server_.routeReply("GET", u"/pkg"_s, bytesReply(200, package_));
        const qsizetype before = server_.requestsTo(u"/pkg.sig"_s).size();
        update::Meta m = meta(package_);
        m.SignatureURL = signatureURL;
        m.Pubkey = QString::fromLatin1(pubkey);
        const auto path = service()->DownloadWithProgress(m, [](double) {});
        QVERIFY2(path, testsupport::failureText(path));
        QVERIFY(logLines().isEmpty());
        QCOMPARE(server_.requestsTo(u"/pkg.sig"_s).size(), before);
        const QString dir = QFileInfo(*path).absolutePath();
        // The package is the only entry: no key file, no signature and no gpg home were made.
        QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 1);
    }

    // A package far larger than any buffer streams through with flat memory: the fake
    // service makes it on the fly and writes only as fast as the client reads.
    void largePackageStreams() {
        constexpr qint64 block = 1 << 20;
        constexpr qint64 blocks = 256;
        // Makes block n from its number alone, so it can be made again at any time instead of
        // being stored. Block 27 is filled with 'b' (27 modulo 26 is 1) and starts with
        // "00000027".
        const auto blockAt = [](qint64 index) {
            QByteArray bytes(block, static_cast<char>('a' + index % 26));
            bytes.replace(0, 8, QByteArray::number(index).rightJustified(8, '0'));
            return bytes;
        };
        // Computed block by block, so the test never holds all 256 MiB itself and does not spoil
        // its own measurement.
        QCryptographicHash expected(QCryptographicHash::Sha256);
        for (qint64 i = 0; i < blocks; ++i) {
            expected.addData(blockAt(i));
        }
        server_.route("GET", u"/big"_s, [blockAt](const QHttpServerRequest&, QTcpSocket* socket) {
            socket->write(
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: " +
                QByteArray::number(block * blocks) + "\r\n\r\n");
            auto next = std::make_shared<qint64>(0);
            const auto feed = [socket, next, blockAt] {
                // Adds a block only while less than 2 MiB is waiting, so the server never queues 3
                // MiB or more.
                while (*next < blocks && socket->bytesToWrite() < 2 * block) {
                    socket->write(blockAt((*next)++));
                }
            };
            QObject::connect(socket, &QTcpSocket::bytesWritten, socket, feed);
            feed();
        });
        // The digest of an empty package is only a filler here; the real one is set two lines
        // further down.
        update::Meta m = meta({});
        m.Url = u"/big"_s;
        m.Sha256 = QString::fromLatin1(expected.result().toHex());

        const qint64 before = testsupport::memoryKiB("VmRSS:");
        testsupport::resetPeakMemory();
        int calls = 0;
        const auto path = service()->DownloadWithProgress(m, [&calls](double) { ++calls; });
        const qint64 peak = testsupport::memoryKiB("VmHWM:");
        QVERIFY2(path, testsupport::failureText(path));
        QCOMPARE(QFileInfo(*path).size(), block * blocks);
        // At most 32768 bytes per read means at least 268435456 / 32768 = 8192 calls. Fewer would
        // mean larger buffers or skipped reports.
        QVERIFY(calls >= block * blocks / 32768);
        // Outside AddressSanitizer, whose quarantine keeps every freed piece of the stream.
        QVERIFY2(testsupport::underAddressSanitizer || peak - before < 64 * 1024,
                 qPrintable(u"grew by %1 KiB"_s.arg(peak - before)));
        // Frees 256 MiB of disk at once instead of leaving it until the temporary directory goes.
        QFile::remove(*path);
    }

private:
    // The rotating key and the key whose primary expired, with their signatures of package_.
    void makeRotatedKeys() {
        const QString at = QString::fromLatin1(GpgFixture::longAgo);
        // This primary may only certify, so signatures have to come from its subkeys.
        rotated_ = gpg_.makePrimary(u"rotated@velmorand.invalid"_s, u"cert"_s, u"never"_s, at);
        const QString good = gpg_.addSigningSubkey(rotated_, u"never"_s);
        // Valid for one day from the start of 2 January 2020, so it has long expired when the
        // tests run.
        const QString expiring = gpg_.addSigningSubkey(rotated_, u"1d"_s, u"20200102T000000"_s);
        const QString revoking = gpg_.addSigningSubkey(rotated_, u"never"_s);
        QVERIFY(!good.isEmpty() && !expiring.isEmpty() && !revoking.isEmpty());
        subkeySig_ = gpg_.sign(good, package_);
        // Dated six hours into the subkey's single day, because a signature has to be made while
        // its key is still valid.
        expiredSubkeySig_ = gpg_.sign(expiring, package_, {}, u"20200102T060000"_s);
        // Made before the subkey is revoked further down, while gpg still agrees to sign with it.
        revokedSubkeySig_ = gpg_.sign(revoking, package_);
        sha1Sig_ = gpg_.sign(good, package_, {u"--digest-algo"_s, u"SHA1"_s});
        clearSigned_ = gpg_.clearSign(good, package_);
        // Exported on either side of the revocation, which gives two copies of one key that differ
        // only in what they know about it. Moving this line below the revocation would make the
        // two equal, which the check after the second export catches.
        rotatedBefore_ = gpg_.publicKeys({rotated_});
        gpg_.revokeSubkey(rotated_, revoking);
        rotatedAfter_ = gpg_.publicKeys({rotated_});
        QVERIFY(rotatedAfter_ != rotatedBefore_);

        // Here the primary key itself signs and expires after a day, unlike the rotating key,
        // where only a subkey does.
        expiredPrimary_ = gpg_.makePrimary(u"expired@velmorand.invalid"_s, u"sign"_s, u"1d"_s, at);
        expiredPrimarySig_ = gpg_.sign(expiredPrimary_, package_, {}, u"20200101T060000"_s);
        expiredKey_ = gpg_.publicKeys({expiredPrimary_});
        // Checks all six at once: an empty signature would also be refused, but for a reason other
        // than the one its row means to show.
        for (const QByteArray* sig : {&subkeySig_, &expiredSubkeySig_, &revokedSubkeySig_,
                                      &sha1Sig_, &clearSigned_, &expiredPrimarySig_}) {
            QVERIFY(!sig->isEmpty());
        }
    }

    void routeRanged(const std::shared_ptr<RangedPackage>& served) {
        server_.route(
            "GET", u"/pkg"_s, [served](const QHttpServerRequest& request, QTcpSocket* socket) {
                Reply reply = devserver::rangedReply(request, served->body, served->ranged);
                // The number of replies already noted is the index of this one, so this line must
                // come before the append to sent. With cuts {50013} the first reply stops there,
                // and the second finds no entry and gets -1, no cut.
                reply.cutAfter = served->cuts.value(served->sent.size(), -1);
                served->ranges.append(request.value("range"));
                served->ifRanges.append(request.value("if-range"));
                served->statuses.append(reply.status);
                served->sent.append(reply.cutAfter >= 0
                                        ? std::min(reply.cutAfter, reply.body.size())
                                        : reply.body.size());
                // Comes last, so the notes on a request are complete before the client can see any
                // of its reply.
                devserver::writeReply(socket, reply);
            });
    }

    // Reads the path of the update root, so it may be called only from a test, after init(), and
    // not from a data function.
    update::ServiceOptions options() const {
        update::ServiceOptions opts;
        opts.trustedFingerprint = trusted_;
        opts.shippedKeyFile = shippedKey_;
        opts.updateRoot = root_->path();
        // Wide limits that a normal run does not reach; tests about time limits lower the ones
        // they need on their copy.
        opts.limits.meta = opts.limits.signature = std::chrono::seconds(10);
        opts.limits.package = std::chrono::seconds(60);
        opts.limits.packageIdle = std::chrono::seconds(10);
        opts.limits.gpg = std::chrono::seconds(30);
        return opts;
    }
    std::shared_ptr<update::Service> service() const {
        // A new object on each call. Tests that need a second request on the same object keep the
        // pointer instead of calling this twice.
        return update::NewService(server_.baseUrl(), log_, options());
    }
    // The package `served` at /pkg, its `signature` at /pkg.sig, and metadata offering both with
    // `pubkey`.
    update::Meta signedMeta(const QByteArray& served, const QByteArray& pubkey,
                            const Reply& signature) {
        server_.routeReply("GET", u"/pkg"_s, bytesReply(200, served));
        server_.routeReply("GET", u"/pkg.sig"_s, signature);
        // The digest is taken over the bytes served, even when they are the changed ones, so the
        // digest passes and the signature is left to decide.
        update::Meta m = meta(served);
        m.Pubkey = QString::fromLatin1(pubkey);
        m.SignatureURL = u"/pkg.sig"_s;
        return m;
    }
    // A download refused at its signature, for `cause` (exact, or "~text": holds text), with
    // nothing logged.
    void expectRefused(const core::Result<QString>& path, const QString& cause) const {
        // A check that fails in here ends only this helper, not the test that called it, so
        // callers put it near the end.
        QVERIFY(!path);
        // The reason is attached as a separate error, and the visible message must be the fixed
        // prefix followed by exactly that reason.
        const core::Error* attached = path.error().cause();
        QVERIFY(attached);
        const QString why = attached->message();
        QCOMPARE(path.error().message(), u"signature GPG INVALIDE: "_s + why);
        if (cause.startsWith(u'~')) {
            QVERIFY2(why.contains(cause.mid(1)), qPrintable(why));
        } else {
            QCOMPARE(why, cause);
        }
        QVERIFY(logLines().isEmpty());
    }
    update::Meta meta(const QByteArray& package, const QString& sha256 = {}) const {
        update::Meta m;
        m.Version = u"1.4.0"_s;
        // Tests that look into a directory rely on this name: the stored file is
        // "velmorand-update-pkg.tar.zst".
        m.Filename = u"pkg.tar.zst"_s;
        // Tests for null, not for empty: only the omitted argument makes the digest follow the
        // package, while an empty but non-null string is used as given.
        m.Sha256 = sha256.isNull() ? sha256Hex(package) : sha256;
        m.Url = u"/pkg"_s;
        return m;
    }
    // The messages logged so far in this test, without their time stamps.
    QList<QByteArray> logLines() const {
        QList<QByteArray> lines;
        for (const QByteArray& line :
             testsupport::readFile(logDir_->filePath(u"update.log"_s)).split('\n')) {
            // The text after the last newline is an empty piece, and so is the single piece of an
            // empty log; skipping them makes an empty log an empty list.
            if (!line.isEmpty()) {
                // The time stamp with its separator takes the first 20 bytes of a line, so a
                // change to the log's line format has to be followed here.
                lines.append(line.mid(20));
            }
        }
        return lines;
    }
    static QString grouped(const QString& hex) {
        QString spaced;
        for (qsizetype i = 0; i < hex.size(); i += 4) {
            // Each group brings a blank after it and the last one is trimmed off: "abcdefgh"
            // becomes "abcd efgh".
            spaced += hex.mid(i, 4) + u' ';
        }
        return spaced.trimmed();
    }

    // Made-up fingerprints of the real length, used only for the status lines that
    // judgeSignature() is given as text, so no key has to exist for them.
    static constexpr char primaryFpr[] = "0123456789ABCDEF0123456789ABCDEF01234567";
    static constexpr char subFpr[] = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";

    GpgFixture gpg_;
    QString trusted_, stranger_, shippedKey_;
    QByteArray package_, tampered_, goodSig_, strangerSig_;
    QByteArray trustedKey_, strangerKey_, bothKeys_;
    QString rotated_, expiredPrimary_;
    // The public key blocks that go with the two fingerprints above; the first two are the same
    // key before and after one of its subkeys was revoked.
    QByteArray rotatedBefore_, rotatedAfter_, expiredKey_;
    QByteArray subkeySig_, expiredSubkeySig_, revokedSubkeySig_, sha1Sig_, clearSigned_,
        expiredPrimarySig_;
    devserver::Server server_;
    // Optional so that init() can replace them for each row; they are empty until the first row
    // starts.
    std::optional<QTemporaryDir> root_, logDir_;
    // Declared after the log directory and so destroyed before it: the logger is released before
    // its directory is deleted.
    std::shared_ptr<update::Logger> log_;
};

// Runs with a QCoreApplication, so no display is needed while sockets and timers still have an
// event loop. The include after it brings in the moc output, needed because the Q_OBJECT class is
// defined in a source file.
QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"
