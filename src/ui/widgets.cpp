/*
 * Creates plain-text labels and gives labels and buttons their weight through fonts and palettes.
 * setImportance() records the level on the widget, where importanceOf() finds it again, and takes
 * its colours from currentTheme() at that moment. A widget styled before another theme is
 * installed therefore keeps the old colours until it is set again.
 */
#include "ui/widgets.h"

#include "ui/theme.h"

#include <QLabel>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace velmorand::ui {
namespace {

constexpr char importanceProperty[] = "importance";

void remember(QWidget* widget, Importance importance) {
    widget->setProperty(importanceProperty, static_cast<int>(importance));
}

}  // namespace

QLabel* plainLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void makeBold(QLabel* label) {
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
}

void setImportance(QLabel* label, Importance importance) {
    remember(label, importance);
    // Only the text colour of the label's own palette changes. Levels other than Danger write the
    // normal colour back, which undoes an earlier Danger.
    QPalette palette = label->palette();
    const QPalette base = currentTheme().palette();
    const QColor text = importance == Importance::Danger
                            ? currentTheme().Color(u"error", Variant::Light)
                            : base.color(QPalette::WindowText);
    palette.setColor(QPalette::WindowText, text);
    label->setPalette(palette);
    label->update();
}

void setImportance(QPushButton* button, Importance importance) {
    remember(button, importance);
    button->setFlat(importance == Importance::Low);
    // Starting from the theme's palette, not the button's, drops the fill left by an earlier High
    // or Danger.
    QPalette palette = currentTheme().palette();
    if (importance == Importance::Danger || importance == Importance::High) {
        const QColor fill = importance == Importance::Danger
                                ? currentTheme().Color(u"error", Variant::Light)
                                : currentTheme().Color(u"primary", Variant::Light);
        palette.setColor(QPalette::Button, fill);
        palette.setColor(QPalette::ButtonText, Qt::white);
    }
    button->setPalette(palette);
    button->update();
}

Importance importanceOf(const QWidget* widget) {
    const QVariant value = widget->property(importanceProperty);
    // Without the check, an unset property would convert to 0, which is Low rather than Medium.
    return value.isValid() ? static_cast<Importance>(value.toInt()) : Importance::Medium;
}

}  // namespace velmorand::ui
