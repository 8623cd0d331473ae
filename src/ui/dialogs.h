#pragma once

#include <QString>

class QWidget;

namespace velmorand::ui {

// The application's first window: the main window in this program (dialogs stand over it).
QWidget* firstWindow();

// The message with its first letter raised to upper case, as the error dialog shows it.
QString capitalizeFirst(const QString& message);

// Modal dialogs over `parent` (object names "errorDialog", "infoDialog", "confirmDialog").
void ShowError(QWidget* parent, const QString& message);
void ShowInformation(QWidget* parent, const QString& title, const QString& message);
// True only when the user answered yes; a dismissed dialog counts as no.
bool AskConfirmation(QWidget* parent, const QString& title, const QString& message);

}  // namespace velmorand::ui
