#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

namespace velmorand::ui {

// The window in which sudo's askpass program asks for the user's password (object name
// "askpassWindow"). It says why (`reason`, from the client) and shows sudo's own prompt line;
// both are shown as plain text, bounded and without control characters. Enter validates,
// Escape or closing cancels. "Valider" stays disabled while the field is empty.
class PasswordPrompt : public QDialog {
public:
    PasswordPrompt(const QString& reason, const QString& sudoPrompt);

    // The typed password as UTF-8, and the field emptied. The caller wipes the bytes after use.
    QByteArray takePassword();

    // Outside text made fit for a label: control characters dropped, at most `limit` characters.
    static QString shownText(const QString& text, qsizetype limit);

private:
    QLabel* makeLabel(const QString& name, const QString& text, const QString& description);
    void placeWidgets();

    QLabel* titleLbl_ = nullptr;
    QLabel* reasonLbl_ = nullptr;
    QLabel* sudoPromptLbl_ = nullptr;
    QLineEdit* passwordEdit_ = nullptr;
    QPushButton* cancelBtn_ = nullptr;
    QPushButton* validateBtn_ = nullptr;
};

}  // namespace velmorand::ui
