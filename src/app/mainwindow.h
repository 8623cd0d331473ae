#pragma once

#include "ws/client.h"

#include <QString>

#include <functional>
#include <memory>

class QApplication;
class QLabel;
class QMainWindow;
class QSize;
class QWidget;

namespace velmorand::update {
class Service;
}

namespace velmorand::app {

// Where the window's parts reach the service; the program passes its build settings, tests
// pass a local fake service, and shorter channel pauses and limits where they would wait.
struct Endpoints {
    QString baseURL;
    QString wsURL;
    ws::Timings channelTimings = {};
    // Where update downloads go, and where stale ones are swept once the window is on screen.
    QString updateRoot = QStringLiteral("/var/tmp");
};
Endpoints defaultEndpoints();

// Composes the main window and starts the background work. Called once, on the UI thread,
// before the event loop runs. Returns the window's update service, which lives as long as the
// window.
std::shared_ptr<update::Service> buildUI(QApplication& app, QMainWindow& window,
                                         const Endpoints& endpoints = defaultEndpoints());

// buildUI in two steps, for a start that composes its window before it knows whether it is
// the user's client: the window's widgets and layout, reading the stored session but writing
// nothing and starting nothing, then, by the call returned, what buildUI starts besides (the
// update log and service, the live channel, the update check). The call returns the update
// service, and is made at most once, before the window is destroyed.
std::function<std::shared_ptr<update::Service>()> composeUI(
    QApplication& app, QMainWindow& window, const Endpoints& endpoints = defaultEndpoints());

// Hands one change of the error line to the UI thread: two spaces, the message, danger colour.
// `ticket`, when given, is held until the change has run or been dropped (core::HandOverLimit).
void showErrorLine(QLabel* errLbl, const QString& msg, std::shared_ptr<void> ticket = {});

// Resizes a window as its canvas allows: never below what its content needs.
void resizeCanvas(QWidget* window, QSize size);

// The window size rule applied after the first resize: when the first window's canvas is wider
// than 500, it is resized to 820 x 600.
void applyWideCanvasRule(QApplication& app);

}  // namespace velmorand::app
