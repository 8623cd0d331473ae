// The dev server's update offer against the client's update service, as the dev build
// trusts it: the committed dev key must be the one the build settings name.
#include "config/settings.h"
#include "devserver/updates.h"
#include "net/net.h"
#include "update/service.h"

#include <QTemporaryDir>
#include <QtTest>

#include "failuretext.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

// Drives one dev server, shared by the whole class, over HTTP: a test posts a version and fault
// mode to /dev/update, then fetches the offer and downloads it through a newly built client
// service. The server keeps its offer between tests, so order matters: Qt Test runs the slots as
// declared, and noOfferByDefault has to come before modes posts an offer. The update root and log
// directory are replaced before each test and each data row, so downloads and log lines don't
// carry over.
class TestDevUpdates final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        QVERIFY(!config::UpdateKeyFingerprint.isEmpty());
        // An empty string means success; otherwise the result is the error text, as
        // unknownModeIsRefused checks.
        QCOMPARE(devserver::installUpdates(server_, {}), QString());
        QVERIFY(server_.listenLocal() != 0);
    }

    void noOfferByDefault() {
        const auto meta = service()->FetchMeta();
        QVERIFY2(meta, testsupport::failureText(meta));
        // Having no offer is a successful fetch with empty fields, not an error.
        QVERIFY(meta->Sha256.isEmpty());
        QVERIFY(meta->Version.isEmpty());
    }

    void modes_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("error");  // empty: success; "~text": holds text
        QTest::addColumn<bool>("logged");
        QTest::newRow("normal") << u"normal"_s << QString() << true;
        QTest::newRow("no-length") << u"no-length"_s << QString() << true;
        // Succeeds like "normal", but must not log a good signature; only the `logged` column
        // tells the two apart.
        QTest::newRow("unsigned") << u"unsigned"_s << QString() << false;
        QTest::newRow("corrupt") << u"corrupt"_s << u"intégrité ÉCHEC: sha256 ne correspond pas"_s
                                 << false;
        QTest::newRow("tampered") << u"tampered"_s << u"~gpg: BAD signature"_s << false;
        QTest::newRow("wrong-key")
            << u"wrong-key"_s << u"~signature GPG INVALIDE: clé de signature refusée"_s << false;
        QTest::newRow("no-signature")
            << u"no-signature"_s << u"signature GPG INVALIDE: signature non disponible (HTTP 404)"_s
            << false;
    }
    void modes() {
        QFETCH(QString, mode);
        QFETCH(QString, error);
        QFETCH(bool, logged);
        QCOMPARE(post(u"/dev/update?version=9.9.9&mode="_s + mode), 200);
        const auto meta = service()->FetchMeta();
        QVERIFY2(meta, testsupport::failureText(meta));
        QCOMPARE(meta->Version, u"9.9.9"_s);
        // A SHA-256 digest is 32 bytes, so 64 hex digits.
        QCOMPARE(meta->Sha256.size(), 64);

        QList<double> progress;
        const auto path =
            service()->DownloadWithProgress(*meta, [&progress](double p) { progress.append(p); });
        if (error.isEmpty()) {
            QVERIFY2(path, testsupport::failureText(path));
        } else if (error.startsWith(u'~')) {
            QVERIFY(!path);
            // mid(1) drops the '~' marker before the search.
            QVERIFY2(path.error().message().contains(error.mid(1)),
                     qPrintable(path.error().message()));
        } else {
            QVERIFY(!path);
            QCOMPARE(path.error().message(), error);
        }
        // Checked for refused downloads too: 1.0 must be the last value reported even when
        // verification fails.
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last(), 1.0);
        if (mode == u"no-length"_s) {
            // Without a length no fraction can be computed, so the single report is the final 1.0.
            QCOMPARE(progress, QList<double>{1.0});
        }
        QCOMPARE(logText().contains("GPG signature OK"), logged);
    }

    void unknownModeIsRefused() {
        QCOMPARE(post(u"/dev/update?mode=sideways"_s), 400);
        // A separate server, so the refused options leave the shared one alone.
        devserver::Server other;
        devserver::UpdateOptions options;
        options.mode = u"sideways"_s;
        QVERIFY(!devserver::installUpdates(other, options).isEmpty());
    }

    void withdrawOffer() {
        QCOMPARE(post(u"/dev/update?version=none&mode=normal"_s), 200);
        const auto meta = service()->FetchMeta();
        QVERIFY(meta && meta->Sha256.isEmpty());
    }

    // emplace destroys the previous QTemporaryDir, which deletes its directory, before making a
    // new one.
    void init() {
        root_.emplace();
        logDir_.emplace();
    }

private:
    // Needs init() to have filled both directories and initTestCase() to have started the server.
    std::shared_ptr<update::Service> service() const {
        update::ServiceOptions options = update::defaultServiceOptions();
        options.updateRoot = root_->path();
        return update::NewService(server_.baseUrl(), update::NewLoggerIn(logDir_->path()), options);
    }
    int post(const QString& pathAndQuery) const {
        net::Request request;
        request.method = "POST";
        request.url = server_.baseUrl() + pathAndQuery;
        const auto response = net::send(request);
        // -1 matches no HTTP status, so a failed request fails the caller's comparison.
        return response ? response->status : -1;
    }
    QByteArray logText() const {
        QFile file(logDir_->filePath(u"update.log"_s));
        // An unopened log reads as empty, which satisfies rows expecting no signature line.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    devserver::Server server_;
    std::optional<QTemporaryDir> root_, logDir_;
};

QTEST_GUILESS_MAIN(TestDevUpdates)
#include "tst_devupdates.moc"
