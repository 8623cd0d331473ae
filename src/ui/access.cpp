#include "ui/access.h"

#include "ui/brandlogo.h"
#include "ui/widgets.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace velmorand::ui {
namespace {

QAccessibleInterface* ourWidgets(const QString& className, QObject* object) {
    if (className == QLatin1StringView(ContainImage::staticMetaObject.className())) {
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Graphic);
    }
    return nullptr;
}

}  // namespace

void nameAfterPlaceholder(QLineEdit* entry) {
    entry->setAccessibleName(entry->placeholderText());
}

QLabel* labelForAssistiveTechnology(QWidget* control, const QString& text) {
    control->setAccessibleName(text);  // what the other platforms' bridges read
    QLabel* label = plainLabel(text);
    label->setParent(control->parentWidget());
    label->setObjectName(control->objectName() + u"Label"_s);
    label->setBuddy(control);
    label->hide();
    return label;
}

void describeLiveLine(QLabel* line, const QString& what) {
    // Left without a name of its own: Qt then names a label by its text and reports each new
    // text as a name change.
    line->setAccessibleDescription(what);
}

void pressOnEnter(QPushButton* button) {
    button->setAutoDefault(true);
}

QWidget* focusFirstEmptyEntry(QWidget* root) {
    QLineEdit* first = nullptr;
    // The focus chain runs through the whole window; the entries under `root` lie on it in tab
    // order.
    for (QWidget* w = root->nextInFocusChain(); w && w != root; w = w->nextInFocusChain()) {
        auto* entry = qobject_cast<QLineEdit*>(w);
        if (!entry || !root->isAncestorOf(entry) || !entry->isVisibleTo(root) ||
            !entry->isEnabled()) {
            continue;
        }
        if (entry->text().isEmpty()) {
            entry->setFocus(Qt::OtherFocusReason);
            return entry;
        }
        if (!first) {
            first = entry;
        }
    }
    if (first) {
        first->setFocus(Qt::OtherFocusReason);
    }
    return first;
}

void registerAccessibleRoles() {
    static const bool installed = [] {
        QAccessible::installFactory(ourWidgets);
        return true;
    }();
    Q_UNUSED(installed);
}

}  // namespace velmorand::ui
