#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <utility>

namespace velmorand::core {

// Hands `fn` to the thread of `context` (the UI thread for widgets) and returns at once.
// Hand-overs run in the order they were made. When `context` is gone, `fn` is dropped.
template <class F>
void runOnUiThread(QObject* context, F&& fn) {
    QMetaObject::invokeMethod(context, std::forward<F>(fn), Qt::QueuedConnection);
}

// Same, with the application object as context.
template <class F>
void runOnUiThread(F&& fn) {
    runOnUiThread(QCoreApplication::instance(), std::forward<F>(fn));
}

}  // namespace velmorand::core
