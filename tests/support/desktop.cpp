/*
 * Drives widgets by keyboard focus and reads what they expose to accessibility. The Tab walk
 * depends on the application's focus widget, so the window must be active first, or the walk finds
 * no focus to press Tab in. The accessibility readers give an empty text or no role when a widget
 * has no interface.
 */
#include "desktop.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

namespace velmorand::testsupport {

bool showActive(QWidget* window) {
    window->show();
    window->activateWindow();
    return QTest::qWaitForWindowActive(window);
}

QString tabCycle(QWidget* start) {
    start->setFocus(Qt::TabFocusReason);
    QStringList names{start->objectName()};
    // The cap ends the walk when focus settles in a loop that never returns to `start`; the names
    // met so far are still returned.
    for (int i = 0; i < 40; ++i) {
        QWidget* focused = QApplication::focusWidget();
        if (!focused) {
            names.append(QStringLiteral("<no focus>"));
            break;
        }
        QTest::keyClick(focused, Qt::Key_Tab);
        QWidget* next = QApplication::focusWidget();
        if (next == start) {
            break;
        }
        names.append(next ? next->objectName() : QStringLiteral("<no focus>"));
    }
    return names.join(QStringLiteral(", "));
}

QString accessibleText(QWidget* widget, QAccessible::Text text) {
    // Qt's accessibility cache owns the interface, so it is not deleted here.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(text) : QString();
}

QAccessible::Role accessibleRole(QWidget* widget) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->role() : QAccessible::NoRole;
}

QString accessibleLabel(QWidget* widget) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    QStringList names;
    if (iface) {
        for (const auto& [label, relation] : iface->relations(QAccessible::Label)) {
            names.append(label->text(QAccessible::Name));
        }
    }
    return names.join(QStringLiteral(", "));
}

}  // namespace velmorand::testsupport
