#pragma once

#include <QWidget>

#include <chrono>
#include <functional>

namespace velmorand::ui {

// Runs `work` once, `delay` after `widget` is first painted, so that work nobody sees (and work
// that may wait on another program) does not hold up the first picture. A widget that is not
// shown when the event loop starts (a test builds windows it never shows), or not painted within
// a second, lets the work run then. The work is dropped with the widget.
void afterFirstPaint(QWidget& widget, std::chrono::milliseconds delay, std::function<void()> work);

}  // namespace velmorand::ui
