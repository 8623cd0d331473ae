#pragma once

#include <QIcon>

namespace velmorand::ui {

// Our own drawings, used where the desktop's icon theme has none.
QIcon gearIcon();
QIcon downloadIcon();

}  // namespace velmorand::ui
