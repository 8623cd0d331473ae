#include "ui/theme.h"

#include "ui/icons.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOption>

#include <memory>

using namespace Qt::StringLiterals;

namespace velmorand::ui {
namespace {

// The style object exists just long enough to be asked for its palette. If Fusion cannot be
// created, a default QPalette stands in.
QPalette fusionLightPalette() {
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(u"Fusion"_s));
    return fusion ? fusion->standardPalette() : QPalette();
}

// Fusion as it is, but for the frame of a tab widget, which it draws with translucent lines down
// the pane's whole height. Qt's raster engine hands any translucent run of more than about 95
// rows to its thread pool in pieces and waits for them: on the first paint that makes the pool's
// threads and waits for each of them before the window can show. Drawn in bands of fewer rows,
// clipped, the frame has the same pixels and is drawn on the UI thread alone.
class FusionStyle : public QProxyStyle {
public:
    FusionStyle() : QProxyStyle(QStyleFactory::create(u"Fusion"_s)) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        // Both side lines of one band go to the engine together: 2 × 40 rows stay under the
        // pool's threshold.
        constexpr int bandRows = 40;
        const QRect all = option ? option->rect : QRect();
        if (element != PE_FrameTabWidget || painter == nullptr || all.height() <= bandRows) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        for (int top = all.top(); top <= all.bottom(); top += bandRows) {
            painter->save();
            painter->setClipRect(QRect(all.left(), top, all.width(), bandRows), Qt::IntersectClip);
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            painter->restore();
        }
    }
};

// Colours the Fusion palette has no role for: our own light values.
const QColor errorColour{211, 47, 47};
const QColor successColour{46, 125, 50};
const QColor warningColour{237, 108, 2};

// Returned by reference so that callers can fill or replace the slot; it is null until one of them
// does.
std::unique_ptr<velmorandTheme>& installed() {
    static std::unique_ptr<velmorandTheme> theme;
    return theme;
}

}  // namespace

// Palette and font are copied at construction, so a later change of the application font does not
// reach an existing theme.
BaseTheme::BaseTheme() : palette_(fusionLightPalette()), font_(QApplication::font()) {}

QColor BaseTheme::Color(QStringView name, Variant) const {
    using R = QPalette::ColorRole;
    const auto role = [this](R r) { return palette_.color(QPalette::Active, r); };
    if (name == u"background" || name == u"headerBackground")
        return role(R::Window);
    if (name == u"foreground")
        return role(R::WindowText);
    if (name == u"button")
        return role(R::Button);
    if (name == u"inputBackground" || name == u"menuBackground" || name == u"overlayBackground")
        return role(R::Base);
    if (name == u"placeholder")
        return role(R::PlaceholderText);
    if (name == u"primary" || name == u"focus" || name == u"selection")
        return role(R::Highlight);
    if (name == u"hover")
        return role(R::Midlight);
    if (name == u"pressed")
        return role(R::Dark);
    if (name == u"separator" || name == u"inputBorder" || name == u"scrollBar")
        return role(R::Mid);
    if (name == u"shadow")
        return role(R::Shadow);
    if (name == u"hyperlink")
        return role(R::Link);
    if (name == u"disabled")
        return palette_.color(QPalette::Disabled, R::WindowText);
    if (name == u"disabledButton")
        return palette_.color(QPalette::Disabled, R::Button);
    if (name == u"error")
        return errorColour;
    if (name == u"success")
        return successColour;
    if (name == u"warning")
        return warningColour;
    return QColor(0, 0, 0, 0);
}

// The flags are written both ways, so a style with bold false also clears a bold set in the
// application's font.
QFont BaseTheme::Font(const TextStyle& style) const {
    QFont font = style.monospace ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : font_;
    font.setBold(style.bold);
    font.setItalic(style.italic);
    font.setUnderline(style.underline);
    font.setStrikeOut(style.strikethrough);
    return font;
}

QIcon BaseTheme::Icon(QStringView name) const {
    // Our own gear, not the desktop's: looking it up in the desktop's icon theme searched the
    // theme's folders while the main window was being built.
    if (name == u"settings")
        return gearIcon();
    if (name == u"download")
        return QIcon::fromTheme(u"document-save"_s, downloadIcon());
    return QIcon::fromTheme(name.toString());
}

float BaseTheme::Size(QStringView name) const {
    struct Entry {
        QStringView name;
        float value;
    };
    static constexpr Entry sizes[] = {
        {u"padding", 4},
        {u"innerPadding", 8},
        {u"lineSpacing", 4},
        {u"text", 14},
        {u"captionText", 11},
        {u"headingText", 24},
        {u"subHeadingText", 18},
        {u"iconInline", 20},
        {u"inputBorder", 1},
        {u"inputRadius", 5},
        {u"scrollBar", 16},
        {u"scrollBarSmall", 3},
        {u"separatorThickness", 1},
        {u"selectionRadius", 3},
    };
    for (const Entry& entry : sizes) {
        if (entry.name == name)
            return entry.value;
    }
    return 0;
}

QColor velmorandTheme::Color(QStringView name, Variant variant) const {
    if (name == u"primary" || name == u"focus" || name == u"hover")
        return Accent;
    if (name == u"background")
        return QColor(255, 255, 255, 255);
    if (name == u"foreground")
        return QColor(0x16, 0x18, 0x1D, 255);
    return base_.Color(name, variant);
}

QPalette velmorandTheme::palette() const {
    const auto c = [this](QStringView name) { return Color(name, Variant::Light); };
    QPalette p = fusionLightPalette();
    // Active and Inactive get the same colours, so a window looks alike when it loses focus. Roles
    // not set here, such as Button, stay as Fusion has them.
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, c(u"background"));
        p.setColor(group, QPalette::Base, c(u"background"));
        p.setColor(group, QPalette::WindowText, c(u"foreground"));
        p.setColor(group, QPalette::Text, c(u"foreground"));
        p.setColor(group, QPalette::ButtonText, c(u"foreground"));
        p.setColor(group, QPalette::Highlight, c(u"primary"));
        p.setColor(group, QPalette::HighlightedText, Qt::white);
        p.setColor(group, QPalette::Link, c(u"primary"));
    }
    // Disabled widgets share the white background but keep Fusion's own disabled text colours.
    p.setColor(QPalette::Disabled, QPalette::Window, c(u"background"));
    p.setColor(QPalette::Disabled, QPalette::Base, c(u"background"));
    return p;
}

velmorandTheme LightTheme() {
    return velmorandTheme(BaseTheme());
}

void installTheme(QApplication& app, const velmorandTheme& theme) {
    app.setStyle(new FusionStyle);
    app.setPalette(theme.palette());
    installed() = std::make_unique<velmorandTheme>(theme);
}

const velmorandTheme& currentTheme() {
    if (!installed()) {
        installed() = std::make_unique<velmorandTheme>(LightTheme());
    }
    return *installed();
}

}  // namespace velmorand::ui
