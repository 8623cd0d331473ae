#include "ui/brandlogo.h"

#include <QDir>
#include <QFile>
#include <QLayout>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

using namespace Qt::StringLiterals;
using namespace velmorand::ui;

namespace {

void writeLogo(const QString& dir) {
    QDir().mkpath(dir + u"/assets"_s);
    QImage image(48, 12, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QVERIFY(image.save(dir + u"/assets/logo_velmorand.png"_s));
}

}  // namespace

class TestBrandLogo final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { QVERIFY(QDir::setCurrent(work_.path())); }
    void cleanup() {
        QDir(work_.path()).removeRecursively();
        QDir().mkpath(work_.path());
    }

    void pathRule_data() {
        QTest::addColumn<bool>("logoInCwd");
        QTest::addColumn<QString>("argv0");
        QTest::addColumn<QString>("expected");
        QTest::newRow("cwd wins") << true << u"/opt/app/bin/client"_s
                                  << u"assets/logo_velmorand.png"_s;
        QTest::newRow("beside program") << false << u"/opt/app/bin/client"_s
                                        << u"/opt/app/bin/assets/logo_velmorand.png"_s;
        QTest::newRow("bare name") << false << u"client"_s << u"assets/logo_velmorand.png"_s;
        QTest::newRow("relative dot") << false << u"./bin/client"_s
                                      << u"bin/assets/logo_velmorand.png"_s;
        QTest::newRow("cleaned") << false << u"/opt//app/./lib/../bin/client"_s
                                 << u"/opt/app/bin/assets/logo_velmorand.png"_s;
        QTest::newRow("parent kept") << false << u"../x/client"_s
                                     << u"../x/assets/logo_velmorand.png"_s;
    }
    void pathRule() {
        QFETCH(bool, logoInCwd);
        QFETCH(QString, argv0);
        QFETCH(QString, expected);
        if (logoInCwd) {
            writeLogo(work_.path());
        }
        QCOMPARE(logoPath(argv0), expected);
    }

    void noInvocationPathUsesProgramDir() {
        QCOMPARE(logoPath(std::nullopt),
                 QDir::cleanPath(QCoreApplication::applicationDirPath() + u"/assets/logo_velmorand.png"_s));
    }

    void rowShowsLogoFromCwd() {
        writeLogo(work_.path());
        std::unique_ptr<QWidget> row(BrandLogo());
        auto* image = row->findChild<ContainImage*>(u"logoImage"_s);
        QVERIFY(image);
        QVERIFY(!image->pixmap().isNull());
        QCOMPARE(image->minimumSize(), QSize(240, 56));
        QCOMPARE(row->layout()->count(), 3);  // spacer, image, spacer
    }

    void missingLogoKeepsMinimumSize() {
        std::unique_ptr<QWidget> row(BrandLogo());
        auto* image = row->findChild<ContainImage*>(u"logoImage"_s);
        QVERIFY(image->pixmap().isNull());
        QCOMPARE(image->minimumSizeHint(), QSize(240, 56));
    }

private:
    QTemporaryDir work_;
};

QTEST_MAIN(TestBrandLogo)
#include "tst_brandlogo.moc"
