#pragma once

#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace velmorand::ui {

// What a screen reader says for an entry: its placeholder, the words a sighted user reads in it.
void nameAfterPlaceholder(QLineEdit* entry);

// Names `control` for assistive technology with a label that is never drawn, beside it in its
// parent. On Linux Qt names a select by its current value, and what it asks for reaches a
// screen reader through the label's "labelled by" relation. Returns the label.
QLabel* labelForAssistiveTechnology(QWidget* control, const QString& text);

// A line whose text changes while the user looks elsewhere (status, errors). It stays named by
// the text it shows, so each change reaches assistive technology as a name change, which a
// screen reader announces; `what` says what the line is.
void describeLiveLine(QLabel* line, const QString& what);

// Enter on the focused button presses it, as in a dialog.
void pressOnEnter(QPushButton* button);

// Gives keyboard focus to the first empty entry under `root` in tab order; to the first entry
// when none is empty. Returns the widget focused, or nothing when `root` holds no entry.
QWidget* focusFirstEmptyEntry(QWidget* root);

// Tells assistive technology what our own widgets are (the logo is a picture named
// "Velmorand"). Cheap, and idempotent: a widget calls it before it is first shown.
void registerAccessibleRoles();

}  // namespace velmorand::ui
