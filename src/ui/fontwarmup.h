#pragma once

#include "core/workers.h"

namespace velmorand::ui {

// Reads the desktop's font configuration on another thread. Qt reads it the first time a text is
// measured, on the UI thread, and it is the largest single step of a start (its XML files and
// font caches); begun before the QApplication, it runs while the application connects to the
// display. wait() before the first widget is built: Qt then finds the configuration loaded.
class FontConfigWarmUp {
public:
    FontConfigWarmUp();
    FontConfigWarmUp(const FontConfigWarmUp&) = delete;
    FontConfigWarmUp& operator=(const FontConfigWarmUp&) = delete;

    void wait();

private:
    core::JoinableWorker worker_;
};

}  // namespace velmorand::ui
