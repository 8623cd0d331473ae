#pragma once

#include "update/service.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmorand::app {

// The desktop notification about an offered version. Runs on the UI thread.
void notifyUpdate(const update::Meta& meta);

// The check itself, blocking: the metadata when the server offers a version (non-empty
// "sha256") other than the installed one; nothing otherwise, failures included.
std::optional<update::Meta> checkForUpdate(const update::Service& updater);

// Runs checkForUpdate once, `delay` after now, on a background thread, and hands `notify` to
// the UI thread when there is something to announce. Nothing happens once `context` (the main
// window) is gone. `onEnd`, when given, is handed over last (tests wait on it).
void startUpdateCheck(QObject* context, std::shared_ptr<const update::Service> updater,
                      std::function<void(const update::Meta&)> notify,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(800),
                      std::function<void()> onEnd = {});

}  // namespace velmorand::app
