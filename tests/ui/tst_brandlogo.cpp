/*
 * Checks where the brand logo is looked up, which picture serves which screen density, and which
 * files are refused. The working directory is a temporary one, because the lookup starts with a
 * relative assets path; a test puts files there and then asks logoPath() directly, or builds the
 * row with BrandLogo() and inspects its "logoImage" child. Files must be in place before the row
 * is built. Cleaning up between runs matters as much, since several cases depend on finding no
 * logo in the working directory.
 */
#include "ui/brandlogo.h"

#include <QDir>
#include <QFile>
#include <QLayout>
#include <QTemporaryDir>
#include <QtTest>

#include "support.h"

#include <optional>

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using namespace velmorand::ui;

namespace {

void writeLogo(const QString& dir) {
    QDir().mkpath(dir + u"/assets"_s);
    // 48 x 12 differs from the 240 x 56 minimum that the widget keeps without a picture, so a size
    // of 48 x 12 proves this file was read.
    QImage image(48, 12, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QVERIFY(image.save(dir + u"/assets/logo_velmorand.png"_s));
}

}  // namespace

class TestBrandLogo final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Entered anew before each test and data row: cleanup() deletes the directory, and a process
    // left in a deleted directory could not resolve relative paths in the one recreated under the
    // same name.
    void init() { QVERIFY(QDir::setCurrent(work_.path())); }
    void cleanup() {
        // This removes the directory itself, not just its contents, so it is made again under the
        // same path for the next init().
        QDir(work_.path()).removeRecursively();
        QDir().mkpath(work_.path());
    }

    // First of all, while this process has read no picture: reading the logo asks no image-format
    // plugin whether it knows the file, so none of them is loaded during the start.
    void readsLogoWithoutImagePlugins() {
        // The shipped files, copied: writing a picture would load the plugins itself.
        QVERIFY(QDir().mkpath(work_.path() + u"/assets"_s));
        // Qt Test runs the slots in declaration order, so this test must stay ahead of those that
        // call writeLogo(), whose save() would load plugins into the same process.
        for (const QString& file : {u"logo_velmorand.png"_s, u"logo_velmorand@2x.png"_s}) {
            QVERIFY(QFile::copy(velmorand::testsupport::sourceDir() + u"/assets/"_s + file,
                                work_.path() + u"/assets/"_s + file));
        }
        std::unique_ptr<QWidget> row(BrandLogo());
        auto* image = row->findChild<ContainImage*>(u"logoImage"_s);
        QCOMPARE(image->pixmapFor(1.0).size(), QSize(240, 56));
        QCOMPARE(image->pixmapFor(2.0).size(), QSize(480, 112));
        // Linux lists here each file mapped into the process, so a loaded plugin would show up by
        // its path, with the imageformats directory in it.
        QFile maps(u"/proc/self/maps"_s);
        QVERIFY(maps.open(QIODevice::ReadOnly));
        QVERIFY2(!maps.readAll().contains("/imageformats/"), "an image-format plugin was loaded");
    }

    // Without a logo in the working directory, the directory part of argv0 is joined with the
    // assets path and cleaned. For "/opt//app/./lib/../bin/client" the doubled slash, "." and
    // "lib/.." fall away, leaving /opt/app/bin. A leading ".." has nothing before it to cancel, so
    // it stays.
    void pathRule_data() {
        QTest::addColumn<bool>("logoInCwd");
        QTest::addColumn<QString>("argv0");
        QTest::addColumn<QString>("expected");
        // argv0 names a directory here too, so the relative result shows that the working
        // directory takes precedence over it.
        QTest::newRow("cwd wins") << true << u"/opt/app/bin/client"_s
                                  << u"assets/logo_velmorand.png"_s;
        QTest::newRow("beside program")
            << false << u"/opt/app/bin/client"_s << u"/opt/app/bin/assets/logo_velmorand.png"_s;
        QTest::newRow("bare name") << false << u"client"_s << u"assets/logo_velmorand.png"_s;
        QTest::newRow("relative dot")
            << false << u"./bin/client"_s << u"bin/assets/logo_velmorand.png"_s;
        QTest::newRow("cleaned") << false << u"/opt//app/./lib/../bin/client"_s
                                 << u"/opt/app/bin/assets/logo_velmorand.png"_s;
        QTest::newRow("parent kept")
            << false << u"../x/client"_s << u"../x/assets/logo_velmorand.png"_s;
    }
    void pathRule() {
        QFETCH(bool, logoInCwd);
        QFETCH(QString, argv0);
        QFETCH(QString, expected);
        // The other rows need the working directory to hold no logo, which cleanup() ensures after
        // the row that writes one.
        if (logoInCwd) {
            writeLogo(work_.path());
        }
        QCOMPARE(logoPath(argv0), expected);
    }

    void noInvocationPathUsesProgramDir() {
        // The working directory is empty here, so with no argv0 the directory of the running test
        // program is what remains.
        QCOMPARE(logoPath(std::nullopt), QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                                         u"/assets/logo_velmorand.png"_s));
    }

    void rowShowsLogoFromCwd() {
        writeLogo(work_.path());
        std::unique_ptr<QWidget> row(BrandLogo());
        auto* image = row->findChild<ContainImage*>(u"logoImage"_s);
        QVERIFY(image);
        QVERIFY(!image->pixmap().isNull());
        // The picture is 48 x 12, yet the minimum stays 240 x 56: it is fixed and does not follow
        // the file.
        QCOMPARE(image->minimumSize(), QSize(240, 56));
        QCOMPARE(row->layout()->count(), 3);  // spacer, image, spacer
    }

    void twiceDensityPath_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("relative") << u"assets/logo_velmorand.png"_s
                                  << u"assets/logo_velmorand@2x.png"_s;
        QTest::newRow("beside program") << u"/opt/app/bin/assets/logo_velmorand.png"_s
                                        << u"/opt/app/bin/assets/logo_velmorand@2x.png"_s;
    }
    void twiceDensityPath() {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        // Qualified because the test slot of the same name hides the function inside this class.
        QCOMPARE(velmorand::ui::twiceDensityPath(path), expected);
    }

    // On a 2x screen the picture drawn for it, pixel for pixel; the 1x one where there is
    // none.
    void twiceDensityPicture_data() {
        QTest::addColumn<bool>("twiceThere");
        QTest::newRow("2x beside 1x") << true;
        QTest::newRow("1x alone") << false;
    }
    // The two files differ in colour as well as size, blue for 2x and red for 1x, so the pixel
    // tells which one was served.
    void twiceDensityPicture() {
        QFETCH(bool, twiceThere);
        writeLogo(work_.path());
        if (twiceThere) {
            QImage twice(96, 24, QImage::Format_ARGB32);
            twice.fill(Qt::blue);
            QVERIFY(twice.save(work_.path() + u"/assets/logo_velmorand@2x.png"_s));
        }
        std::unique_ptr<QWidget> row(BrandLogo());
        auto* image = row->findChild<ContainImage*>(u"logoImage"_s);
        QCOMPARE(image->pixmapFor(1.0).size(), QSize(48, 12));
        const QPixmap& shown = image->pixmapFor(2.0);
        QCOMPARE(shown.size(), twiceThere ? QSize(96, 24) : QSize(48, 12));
        // Both rows must take the same room on screen: 96 x 24 at ratio 2 and 48 x 12 at ratio 1
        // both come to 48 x 12 units.
        QCOMPARE(shown.deviceIndependentSize(), QSizeF(48, 12));
        QCOMPARE(shown.toImage().pixelColor(0, 0), twiceThere ? QColor(Qt::blue) : QColor(Qt::red));
    }

    // The shipped pictures: 8 bits a channel, each at the size it is drawn.
    void shippedAssets_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("size");
        QTest::newRow("1x") << u"logo_velmorand.png"_s << QSize(240, 56);
        QTest::newRow("2x") << u"logo_velmorand@2x.png"_s << QSize(480, 112);
    }
    void shippedAssets() {
        QFETCH(QString, file);
        QFETCH(QSize, size);
        const QImage image(velmorand::testsupport::sourceDir() + u"/assets/"_s + file);
        QCOMPARE(image.size(), size);
        QVERIFY(image.hasAlphaChannel());
        // Four channels of 8 bits make 32 bits a pixel; a PNG with 16 bits a channel would load at
        // 64.
        QVERIFY2(image.depth() == 32, "8 bits a channel, not 16");
    }

    // What is not a small picture of the user's or of the system's, where the logo goes in the
    // working directory, is not read: a FIFO someone made there (reading it would wait for a
    // writer for ever), a file over 1 MiB (the logo followed by padding that a reader would
    // skip), a picture that decodes to more than 16 MiB, a file of another user.
    void notASmallPictureIsNotRead_data() {
        QTest::addColumn<QString>("setup");
        QTest::newRow("FIFO") << u"fifo"_s;
        QTest::newRow("over 1 MiB") << u"large"_s;
        QTest::newRow("decodes to 64 MB") << u"wide"_s;
        QTest::newRow("file of another user") << u"nobody"_s;
    }
    void notASmallPictureIsNotRead() {
        QFETCH(QString, setup);
        const QString path = u"assets/logo_velmorand.png"_s;
        if (setup == u"fifo"_s) {
            QVERIFY(QDir().mkpath(work_.path() + u"/assets"_s));
            QCOMPARE(::mkfifo("assets/logo_velmorand.png", 0666), 0);
        } else if (setup == u"wide"_s) {
            QVERIFY(QDir().mkpath(work_.path() + u"/assets"_s));
            // 4000 x 4000 pixels of 4 bytes are 64,000,000 bytes, well over 16 MiB (16,777,216). A
            // single colour compresses far below 1 MiB, so the file's own size does not get it
            // refused.
            QImage image(4000, 4000, QImage::Format_ARGB32);
            image.fill(Qt::red);
            QVERIFY(image.save(path));
        } else {
            writeLogo(work_.path());
        }
        if (setup == u"large"_s) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::Append));
            // 1 << 20 is exactly 1 MiB, so the logo's own bytes already in the file take the total
            // past the limit.
            QVERIFY(file.write(QByteArray(1 << 20, '\0')) == 1 << 20);
        } else if (setup == u"nobody"_s) {
            // Only root may give a file away, so without it this row is skipped rather than
            // failed.
            if (::geteuid() != 0) {
                QSKIP("giving a file to another user needs root (as CI runs)");
            }
            QCOMPARE(::chown("assets/logo_velmorand.png", 65534, 65534), 0);
        }
        std::unique_ptr<QWidget> row(BrandLogo());
        auto* image = row->findChild<ContainImage*>(u"logoImage"_s);
        // The path is still chosen as usual; the refusal shows in the null pictures, at both
        // densities, while the size hint keeps the logo's room in the layout.
        QCOMPARE(image->path(), path);
        QVERIFY(image->pixmap().isNull());
        QCOMPARE(image->pixmapFor(2.0).isNull(), true);
        QCOMPARE(image->minimumSizeHint(), QSize(240, 56));
    }

    void missingLogoKeepsMinimumSize() {
        std::unique_ptr<QWidget> row(BrandLogo());
        auto* image = row->findChild<ContainImage*>(u"logoImage"_s);
        QVERIFY(image->pixmap().isNull());
        QCOMPARE(image->minimumSizeHint(), QSize(240, 56));
    }

private:
    // Shared by all tests and used as the process's working directory; cleanup() empties it
    // between them.
    QTemporaryDir work_;
};

// Supplies the application object that widgets and pixmaps need. The .moc include must follow
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestBrandLogo)
#include "tst_brandlogo.moc"
