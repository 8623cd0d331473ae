/*
 * Checks the light theme's colours, the style and palette that installTheme gives the application,
 * the looks tied to importance, and the icons. Colour and icon lookups run on a theme built on the
 * spot. The tests that read palettes or draw widgets work through the one shared qApp, so each
 * installs the theme itself first and needs no earlier test to have run.
 */
#include "ui/icons.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QLabel>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>
#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace velmorand::ui;

class TestTheme final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Five names in both variants give ten rows, with the same colour expected for light and dark.
    // Five more rows cover names the light theme leaves to its base.
    void colours_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Variant>("variant");
        QTest::addColumn<QColor>("expected");
        // Written out as numbers rather than read from Accent, so the expected value does not move
        // with that constant.
        const QColor accent(224, 36, 27, 255);
        for (const auto variant : {Variant::Light, Variant::Dark}) {
            const char* v = variant == Variant::Light ? "light" : "dark";
            QTest::addRow("primary %s", v) << u"primary"_s << variant << accent;
            QTest::addRow("focus %s", v) << u"focus"_s << variant << accent;
            QTest::addRow("hover %s", v) << u"hover"_s << variant << accent;
            QTest::addRow("background %s", v)
                << u"background"_s << variant << QColor(255, 255, 255, 255);
            QTest::addRow("foreground %s", v)
                << u"foreground"_s << variant << QColor(0x16, 0x18, 0x1D, 255);
        }
        const BaseTheme base;
        // Any other name, or a known name in other letter case, is the light base's answer.
        for (const QString& name :
             {u"Primary"_s, u"HOVER"_s, u"button"_s, u"error"_s, u"nothing"_s}) {
            // Asked with Dark but compared with the base's Light answer, so a dark request must
            // not change the colour.
            QTest::addRow("%s falls through", qPrintable(name))
                << name << Variant::Dark << base.Color(name, Variant::Light);
        }
    }
    void colours() {
        QFETCH(QString, name);
        QFETCH(Variant, variant);
        QFETCH(QColor, expected);
        const QColor got = LightTheme().Color(name, variant);
        // QColor's own equality also compares the colour spec and 16-bit channels; rgba() reduces
        // both sides to 8 bits a channel.
        QCOMPARE(got.rgba(), expected.rgba());
    }

    // The fall-through row for "Primary" would still pass if the base itself answered with the
    // accent; this rules that out.
    void capitalisedPrimaryIsNotTheAccent() {
        QVERIFY(LightTheme().Color(u"Primary", Variant::Light) != Accent);
    }

    void baseAnswersLightForDark() {
        const BaseTheme base;
        QCOMPARE(base.Color(u"button", Variant::Dark), base.Color(u"button", Variant::Light));
        QCOMPARE(base.Color(u"error", Variant::Dark), base.Color(u"error", Variant::Light));
    }

    void installedOnWidgets() {
        installTheme(*qApp, LightTheme());
        const auto* proxy = qobject_cast<QProxyStyle*>(qApp->style());
        QVERIFY(proxy);
        QCOMPARE(proxy->baseStyle()->name().toLower(), u"fusion"_s);
        QLabel label;
        QCOMPARE(label.palette().color(QPalette::WindowText), QColor(0x16, 0x18, 0x1D));
        QCOMPARE(label.palette().color(QPalette::Window), QColor(Qt::white));
        QCOMPARE(label.palette().color(QPalette::Highlight), Accent);
    }

    // The installed style draws a tab widget's frame in bands (so that Qt's raster engine keeps
    // it on the UI thread): pixel for pixel the frame plain Fusion draws, also for a pane whose
    // height is no multiple of a band, and a pane shorter than one.
    void tabFrameAsFusion_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("tall") << QSize(420, 701);
        QTest::newRow("a band's multiple") << QSize(300, 400);
        QTest::newRow("short") << QSize(200, 37);
    }
    void tabFrameAsFusion() {
        QFETCH(QSize, size);
        installTheme(*qApp, LightTheme());
        const std::unique_ptr<QStyle> fusion(QStyleFactory::create(u"Fusion"_s));
        // A null style leaves the tab widget on the application's installed style. setStyle
        // neither takes ownership nor reaches child widgets, so the caller keeps the style alive
        // and only the tab widget's own drawing differs between pictures.
        const auto picture = [&size](QStyle* style) {
            QTabWidget tabs;
            if (style) {
                tabs.setStyle(style);
            }
            tabs.addTab(new QWidget, u"Connexion"_s);
            tabs.addTab(new QWidget, u"Inscription"_s);
            tabs.resize(size);
            // Lets show() polish and lay out the widgets without a window appearing on screen.
            tabs.setAttribute(Qt::WA_DontShowOnScreen);
            tabs.show();
            QImage image(size, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            tabs.render(&image);
            return image;
        };
        const QImage banded = picture(nullptr);
        const QImage plain = picture(fusion.get());
        QCOMPARE(banded, plain);
        // Two pictures with nothing painted would also be equal, so the frame must differ from a
        // plain white image.
        QImage blank(size, QImage::Format_ARGB32_Premultiplied);
        blank.fill(Qt::white);
        QVERIFY(banded != blank);
    }

    void importanceLooks() {
        installTheme(*qApp, LightTheme());
        QLabel label;
        setImportance(&label, Importance::Danger);
        QCOMPARE(label.palette().color(QPalette::WindowText),
                 currentTheme().Color(u"error", Variant::Light));
        QCOMPARE(importanceOf(&label), Importance::Danger);
        QPushButton low;
        setImportance(&low, Importance::Low);
        QVERIFY(low.isFlat());
        QPushButton danger;
        // On a button the danger colour is the fill (Button role), on a label it is the text.
        setImportance(&danger, Importance::Danger);
        QCOMPARE(danger.palette().color(QPalette::Button),
                 currentTheme().Color(u"error", Variant::Light));
    }

    void iconsExist() {
        QVERIFY(!LightTheme().Icon(u"settings").isNull());
        QVERIFY(!LightTheme().Icon(u"download").isNull());
    }

    // Our icons are drawn for the screen's pixels at every size and ratio: a 2x picture
    // holds twice the pixels and is not an enlarged 1x one.
    void iconsDrawnAtDevicePixelRatio_data() {
        QTest::addColumn<QIcon>("icon");
        QTest::addColumn<int>("size");
        for (const int size : {16, 24, 64}) {
            QTest::addRow("gear %d", size) << gearIcon() << size;
            QTest::addRow("download %d", size) << downloadIcon() << size;
        }
    }
    void iconsDrawnAtDevicePixelRatio() {
        QFETCH(QIcon, icon);
        QFETCH(int, size);
        // The requested size is in logical pixels: 16 at ratio 2.0 must give a 32 by 32 pixmap.
        const QPixmap one = icon.pixmap(QSize(size, size), 1.0);
        const QPixmap two = icon.pixmap(QSize(size, size), 2.0);
        QCOMPARE(one.size(), QSize(size, size));
        QCOMPARE(two.size(), QSize(2 * size, 2 * size));
        QCOMPARE(two.devicePixelRatio(), 2.0);
        const QImage enlarged =
            one.toImage().scaled(two.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // Images of different formats never compare equal, so without the conversion this check
        // could pass on format alone.
        QVERIFY(two.toImage().convertToFormat(enlarged.format()) != enlarged);
        QVERIFY(!icon.pixmap(QSize(size, size), 1.0, QIcon::Disabled).isNull());
    }
};

// Creates the QApplication that qApp and the widgets need before any slot runs.
QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
