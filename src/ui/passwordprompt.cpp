/*
 * Asks for a password in a dialog and hands it over as bytes, keeping as few copies as it can. The
 * constructor passes both outside texts through shownText, builds the widgets, connects them and
 * only then lays them out. The buttons end the dialog with accept or reject, and the caller then
 * collects the input with takePassword. That method does not look at the dialog's result, so the
 * caller must tell the two endings apart itself.
 */
#include "ui/passwordprompt.h"

#include "ui/widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace velmorand::ui {
namespace {

constexpr qsizetype reasonLimit = 300;
constexpr qsizetype sudoPromptLimit = 200;

}  // namespace

// Control characters are skipped without counting towards the limit, and the trim comes after the
// cut, so the result can be shorter than the limit. With a limit of 4, "ab\ncde" gives "abcd",
// while "  abcd" is cut to "  ab" and ends as "ab". Line breaks go too, which joins the lines they
// separated.
QString PasswordPrompt::shownText(const QString& text, qsizetype limit) {
    QString shown;
    for (const QChar c : text) {
        if (shown.size() == limit) {
            break;
        }
        if (c.category() != QChar::Other_Control) {
            shown.append(c);
        }
    }
    return shown.trimmed();
}

PasswordPrompt::PasswordPrompt(const QString& reason, const QString& sudoPrompt) {
    setObjectName(u"askpassWindow"_s);
    setWindowTitle(u"Mot de passe requis"_s);
    setAccessibleName(u"Mot de passe requis"_s);
    // The client's windows wait behind it, taking no input: keep it in sight.
    setWindowFlag(Qt::WindowStaysOnTopHint);

    titleLbl_ = makeLabel(u"titleLbl"_s, u"Mot de passe requis"_s, u"Titre"_s);
    makeBold(titleLbl_);
    const QString why = shownText(reason, reasonLimit);
    // The reason may be empty, or hold nothing but spaces and control characters; a general
    // sentence then takes its place.
    reasonLbl_ = makeLabel(u"reasonLbl"_s,
                           why.isEmpty() ? u"Une opération d'administration est demandée."_s : why,
                           u"Raison de la demande"_s);
    sudoPromptLbl_ =
        makeLabel(u"sudoPromptLbl"_s, shownText(sudoPrompt, sudoPromptLimit), u"Demande de sudo"_s);
    sudoPromptLbl_->setVisible(!sudoPromptLbl_->text().isEmpty());

    passwordEdit_ = new QLineEdit;
    passwordEdit_->setObjectName(u"passwordEdit"_s);
    passwordEdit_->setEchoMode(QLineEdit::Password);
    passwordEdit_->setPlaceholderText(u"Mot de passe"_s);
    passwordEdit_->setAccessibleName(u"Mot de passe"_s);
    sudoPromptLbl_->setBuddy(passwordEdit_);

    cancelBtn_ = new QPushButton(u"Annuler"_s);
    cancelBtn_->setObjectName(u"cancelBtn"_s);
    cancelBtn_->setAccessibleName(u"Annuler"_s);
    // Push buttons in a dialog are auto-default: with the focus on this one, Enter would cancel.
    cancelBtn_->setAutoDefault(false);
    validateBtn_ = new QPushButton(u"Valider"_s);
    validateBtn_->setObjectName(u"validateBtn"_s);
    validateBtn_->setAccessibleName(u"Valider"_s);
    validateBtn_->setDefault(true);
    // textChanged is not emitted until the field changes, so the empty starting state is set by
    // hand. Enter does nothing while the default button is disabled.
    validateBtn_->setEnabled(false);
    setImportance(validateBtn_, Importance::High);

    connect(passwordEdit_, &QLineEdit::textChanged, validateBtn_,
            [this](const QString& text) { validateBtn_->setEnabled(!text.isEmpty()); });
    connect(cancelBtn_, &QPushButton::clicked, this, &QDialog::reject);
    connect(validateBtn_, &QPushButton::clicked, this, &QDialog::accept);
    placeWidgets();
    passwordEdit_->setFocus();
}

// A screen reader reads the text itself; the description says what it is.
QLabel* PasswordPrompt::makeLabel(const QString& name, const QString& text,
                                  const QString& description) {
    QLabel* label = plainLabel(text);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setAccessibleName(text);
    label->setAccessibleDescription(description);
    return label;
}

// Needs every widget to exist already. The layout makes them children of the dialog, which then
// deletes them.
void PasswordPrompt::placeWidgets() {
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancelBtn_);
    buttons->addWidget(validateBtn_);

    auto* column = new QVBoxLayout(this);
    column->addWidget(titleLbl_);
    column->addWidget(reasonLbl_);
    column->addWidget(sudoPromptLbl_);
    column->addWidget(passwordEdit_);
    column->addStretch(1);
    column->addLayout(buttons);
    // At least 420 wide and as tall as the content needs: a minimum hint of 300 by 210 gives 420
    // by 210.
    resize(QSize(420, 0).expandedTo(minimumSizeHint()));
}

// A second call returns an empty array. Emptying the field also disables "Valider" again, through
// textChanged.
QByteArray PasswordPrompt::takePassword() {
    QString text = passwordEdit_->text();
    // setText, unlike clear(), also drops the field's undo history, which holds the characters;
    // `text` is then the only holder of the field's buffer.
    passwordEdit_->setText(QString());
    // Converted before the overwrite below, which destroys the text. The returned bytes are a
    // separate copy that the overwrite does not reach.
    QByteArray utf8 = text.toUtf8();
    // Best effort: the copy this function made is overwritten before it is freed.
    std::fill(text.begin(), text.end(), QChar(0));
    return utf8;
}

}  // namespace velmorand::ui
