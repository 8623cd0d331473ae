#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QString>

class QApplication;

namespace velmorand::ui {

// The brand's red: primary, focus and hover colour, and the header's separator bar.
inline const QColor Accent{224, 36, 27, 255};

enum class Variant { Light, Dark };

struct TextStyle {
    bool bold = false;
    bool italic = false;
    bool monospace = false;
    bool symbol = false;
    int tabWidth = 0;
    bool underline = false;
    bool strikethrough = false;
};

// The toolkit's built-in light look (Qt's Fusion style, light palette) answering the four theme
// queries; it answers in its light variant whatever variant it is asked for.
class BaseTheme {
public:
    BaseTheme();
    QColor Color(QStringView name, Variant variant) const;
    QFont Font(const TextStyle& style) const;
    QIcon Icon(QStringView name) const;
    float Size(QStringView name) const;

private:
    QPalette palette_;
    QFont font_;
};

// The program's theme: the accent and two fixed colours over the light base.
class velmorandTheme {
public:
    explicit velmorandTheme(BaseTheme base) : base_(std::move(base)) {}

    QColor Color(QStringView name, Variant variant) const;
    QFont Font(const TextStyle& style) const { return base_.Font(style); }
    QIcon Icon(QStringView name) const { return base_.Icon(name); }
    float Size(QStringView name) const { return base_.Size(name); }

    // The widget palette that carries these colours.
    QPalette palette() const;

private:
    BaseTheme base_;
};

velmorandTheme LightTheme();

// Installs the theme on the whole application (style, palette, fonts); later queries of
// currentTheme() answer from it.
void installTheme(QApplication& app, const velmorandTheme& theme);
const velmorandTheme& currentTheme();

}  // namespace velmorand::ui
