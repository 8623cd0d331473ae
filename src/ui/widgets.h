#pragma once

#include <QString>

class QLabel;
class QPushButton;
class QWidget;

namespace velmorand::ui {

// How much a label or button stands out. Danger draws in the theme's error colour; a low
// button is flat.
enum class Importance { Low, Medium, High, Danger };

// A label that shows its text as it is, never as markup: much of what labels show comes from
// outside (the server, the user, error texts).
QLabel* plainLabel(const QString& text = {});

// Draws the label's text in the bold face of its font (titles, the error line).
void makeBold(QLabel* label);

void setImportance(QLabel* label, Importance importance);
void setImportance(QPushButton* button, Importance importance);
// The importance last set on a widget (Medium when none was set).
Importance importanceOf(const QWidget* widget);

}  // namespace velmorand::ui
