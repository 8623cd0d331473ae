#pragma once

#include "core/clock.h"
#include "update/service.h"

#include <QDateTime>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmorand::app {

// The desktop notification about an offered version. Runs on the UI thread.
void notifyUpdate(const update::Meta& meta);

// The check itself, blocking: the metadata when the server offers (non-empty "sha256") a version
// that pacman's rule puts after the installed one; nothing otherwise. A failed check is silent
// for the user and leaves a debug line with its cause.
std::optional<update::Meta> checkForUpdate(const update::Service& updater);

// When the checks run. A client that stays open for weeks (laptops sleep more than they quit)
// must still hear of a fix: after the first check it checks again once the machine has been
// awake `interval` plus a random part of `spread` (so that clients do not all ask at once), and
// at once on waking from sleep when the last check is `interval` old by the wall clock.
struct CheckTimings {
    std::chrono::milliseconds first{800};
    std::chrono::milliseconds interval{std::chrono::hours(24)};
    std::chrono::milliseconds spread{std::chrono::hours(1)};
    // How often the clock is looked at. The machine's sleep shows as wall-clock time that the
    // monotonic clock did not see between two looks.
    std::chrono::milliseconds tick{std::chrono::minutes(1)};
    // The wall clock (UTC), by default the process's (core/clock.h); tests may move it alone to
    // play a night's sleep.
    std::function<QDateTime()> wallClock = [] {
        const auto since = core::clock().wallNow().time_since_epoch();
        return QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(since).count(), Qt::UTC);
    };
};

// Runs checkForUpdate on a background thread, on the process's clock: first `timings.first` after
// now, then as `timings` say, and hands `notify` to the UI thread once per offered version for the
// life of the process. Nothing happens once `context` (the main window) is gone. `onEnd`, when
// given, is handed over after each check (tests wait on it). Returns the checker, a child of
// `context`.
QObject* startUpdateCheck(QObject* context, std::shared_ptr<const update::Service> updater,
                          std::function<void(const update::Meta&)> notify,
                          CheckTimings timings = {}, std::function<void()> onEnd = {});

}  // namespace velmorand::app
