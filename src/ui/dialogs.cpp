/*
 * Runs short questions and messages as modal boxes built on the stack, and picks a top-level
 * window to stand for the application. The three box functions follow one path: fill in the box,
 * force plain text, then exec(), which blocks in a nested event loop until the user answers.
 * Timers and other events can therefore run before the call returns.
 */
#include "ui/dialogs.h"

#include "core/bounded.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace velmorand::ui {

QWidget* firstWindow() {
    // The main window is made first and stays; prefer it over any dialog or tool window.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // Tested by class name through the meta-object, so subclasses of QMainWindow match too.
        if (widget->inherits("QMainWindow")) {
            return widget;
        }
    }
    // With no main window, any top-level widget will do; null when there is none.
    const QWidgetList all = QApplication::topLevelWidgets();
    return all.isEmpty() ? nullptr : all.first();
}

QString capitalizeFirst(const QString& message) {
    if (message.isEmpty()) {
        return message;
    }
    // Only the first character changes: "échec réseau" becomes "Échec réseau".
    return message.first(1).toUpper() + message.sliced(1);
}

// Every box shows its text as it is, never as markup: messages carry server and error texts.

void ShowError(QWidget* parent, const QString& message) {
    QMessageBox box(QMessageBox::Critical, u"Erreur"_s,
                    capitalizeFirst(core::boundedForWindow(message)), QMessageBox::Ok, parent);
    box.setObjectName(u"errorDialog"_s);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void ShowInformation(QWidget* parent, const QString& title, const QString& message) {
    QMessageBox box(QMessageBox::Information, title, core::boundedForWindow(message),
                    QMessageBox::Ok, parent);
    box.setObjectName(u"infoDialog"_s);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool AskConfirmation(QWidget* parent, const QString& title, const QString& message) {
    QMessageBox box(QMessageBox::Question, title, message, QMessageBox::NoButton, parent);
    box.setObjectName(u"confirmDialog"_s);
    box.setTextFormat(Qt::PlainText);
    QPushButton* no = box.addButton(u"Non"_s, QMessageBox::NoRole);
    QPushButton* yes = box.addButton(u"Oui"_s, QMessageBox::YesRole);
    no->setObjectName(u"noButton"_s);
    yes->setObjectName(u"yesButton"_s);
    // Enter on the untouched box answers "Non".
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

}  // namespace velmorand::ui
