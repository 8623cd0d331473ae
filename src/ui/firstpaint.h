#pragma once

#include <QWidget>

#include <chrono>
#include <functional>

namespace velmorand::ui {

// What becomes of the work when the widget is not shown as the event loop starts (a test builds
// windows it never shows) or not painted within a second.
enum class IfNotPainted {
    RunAnyway,  // work the program needs done in any case (the channel's dial)
    Skip,       // work that only follows what a person was shown
};

// Runs `work` once, `delay` after `widget` is first painted, so that work nobody sees (and work
// that may wait on another program) does not hold up the first picture. The work is dropped
// with the widget.
void afterFirstPaint(QWidget& widget, std::chrono::milliseconds delay, IfNotPainted notPainted,
                     std::function<void()> work);

}  // namespace velmorand::ui
