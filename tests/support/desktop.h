#pragma once

#include <QAccessible>
#include <QList>
#include <QStringList>

class QWidget;

namespace velmorand::testsupport {

// Shows `window` and waits until it is the active window, so that keys reach it.
bool showActive(QWidget* window);

// The object names met by pressing Tab from `start` until the focus comes back to it (at most
// 40 presses), `start` first, joined by ", ".
QString tabCycle(QWidget* start);

// What assistive technology is told about a widget.
QString accessibleText(QWidget* widget, QAccessible::Text text = QAccessible::Name);
QAccessible::Role accessibleRole(QWidget* widget);
// The names of the labels that label a widget for assistive technology, joined by ", ".
QString accessibleLabel(QWidget* widget);

}  // namespace velmorand::testsupport
