// Runs with QT_SCALE_FACTOR=2: two device pixels per unit, as on a HiDPI screen.
#include "ui/brandlogo.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QtTest>

#include <memory>

#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

class TestHiDpi final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QCOMPARE(qApp->devicePixelRatio(), 2.0); }

    // The logo on screen is the 2x picture, pixel for pixel, not the 1x one enlarged.
    void logoDrawnFromTwiceDensityPicture() {
        QVERIFY(QDir::setCurrent(testsupport::sourceDir()));
        std::unique_ptr<QWidget> row(ui::BrandLogo());
        row->show();
        QVERIFY(QTest::qWaitForWindowExposed(row.get()));
        auto* image = row->findChild<QWidget*>(u"logoImage"_s);
        QCOMPARE(image->size(), QSize(240, 56));
        const QImage shown = image->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const QImage twice =
            QImage(u"assets/logo_velmorand@2x.png"_s).convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(shown.size(), twice.size());
        int opaque = 0;
        for (int y = 0; y < twice.height(); ++y) {
            for (int x = 0; x < twice.width(); ++x) {
                if (qAlpha(twice.pixel(x, y)) == 255) {
                    ++opaque;
                    QCOMPARE(shown.pixel(x, y), twice.pixel(x, y));
                }
            }
        }
        QVERIFY(opaque > 1000);
    }

    // Buttons draw their icon at the screen's density.
    void gearIconAtScreenDensity() {
        const QIcon gear = ui::currentTheme().Icon(u"settings");
        const QPixmap shown = gear.pixmap(QSize(24, 24), qApp->devicePixelRatio());
        QCOMPARE(shown.size(), QSize(48, 48));
        QCOMPARE(shown.devicePixelRatio(), 2.0);
    }
};

QTEST_MAIN(TestHiDpi)
#include "tst_hidpi.moc"
