#include "app/updatecheck.h"

#include "config/package.h"
#include "core/clock.h"
#include "core/uithread.h"
#include "core/workers.h"
#include "debug/log.h"
#include "ui/notifier.h"
#include "update/offer.h"

#include <QDateTime>
#include <QPointer>
#include <QRandomGenerator>
#include <QSet>

using namespace Qt::StringLiterals;

namespace velmorand::app {
namespace {

class UpdateChecker : public QObject {
public:
    UpdateChecker(QObject* context, std::shared_ptr<const update::Service> updater,
                  std::function<void(const update::Meta&)> notify, CheckTimings timings,
                  std::function<void()> onEnd)
        : QObject(context),
          updater_(std::move(updater)),
          notify_(std::move(notify)),
          timings_(timings),
          onEnd_(std::move(onEnd)) {
        setObjectName(u"updateChecker"_s);
        core::callAfter(timings_.first, this, [this] { run(); });
        connect(&ticker_, &core::ClockTimer::timeout, this, &UpdateChecker::tick);
        ticker_.start(timings_.tick);
        lastTickAwake_ = core::clock().steadyNow();
        lastTick_ = timings_.wallClock();
    }

private:
    static qint64 msSince(std::chrono::steady_clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(core::clock().steadyNow() -
                                                                     since)
            .count();
    }

    void tick() {
        ticker_.start(timings_.tick);
        const qint64 awake = msSince(lastTickAwake_);  // stands still while the machine sleeps
        lastTickAwake_ = core::clock().steadyNow();
        const QDateTime at = timings_.wallClock();
        const qint64 passed = lastTick_.msecsTo(at);
        lastTick_ = at;
        const bool woke = passed - awake > timings_.tick.count();
        if (woke && lastCheck_.isValid() && lastCheck_.msecsTo(at) >= timings_.interval.count()) {
            debug::Log("update check: awake after sleep, last check %s",
                       lastCheck_.toString(Qt::ISODate));
            run();
        } else if (dueAfter_ >= 0 && msSince(lastCheckAwake_) >= dueAfter_) {
            run();
        }
    }

    void run() {
        if (running_) {
            return;
        }
        running_ = true;
        lastCheck_ = timings_.wallClock();
        lastCheckAwake_ = core::clock().steadyNow();
        dueAfter_ = -1;
        const QPointer<UpdateChecker> guard(this);  // made and read on the UI thread only
        auto check = [guard, updater = updater_] {
            auto meta = checkForUpdate(*updater);
            core::runOnUiThread([guard, meta = std::move(meta)] {
                if (guard) {
                    guard->finished(meta);
                }
            });
        };
        // Awaited at the end: the check may be inside libcurl.
        const bool started = core::startWorker({"velmorand-check", std::move(check), {}});
        if (!started) {
            running_ = false;  // the program is ending: no check, and none planned
        }
    }

    void finished(const std::optional<update::Meta>& meta) {
        running_ = false;
        const auto spread =
            timings_.spread.count() > 0
                ? QRandomGenerator::global()->bounded(qint64(timings_.spread.count()))
                : qint64(0);
        dueAfter_ = timings_.interval.count() + spread;
        // One notification per version and process: a person who chose "later" is not told
        // the same thing every day.
        if (meta && !notified_.contains(meta->Version)) {
            notified_.insert(meta->Version);
            notify_(*meta);
        }
        if (onEnd_) {
            onEnd_();
        }
    }

    std::shared_ptr<const update::Service> updater_;
    std::function<void(const update::Meta&)> notify_;
    CheckTimings timings_;
    std::function<void()> onEnd_;
    core::ClockTimer ticker_;
    std::chrono::steady_clock::time_point lastTickAwake_;
    QDateTime lastTick_;
    // The daily check counts time awake (sleep stops the monotonic clock); waking counts the
    // wall clock's time since the last check, sleep included.
    QDateTime lastCheck_;
    std::chrono::steady_clock::time_point lastCheckAwake_;
    qint64 dueAfter_ = -1;  // ms awake after the last check; -1 while none is planned
    QSet<QString> notified_;
    bool running_ = false;
};

}  // namespace

void notifyUpdate(const update::Meta& meta) {
    ui::sendNotification(u"Mise à jour disponible"_s,
                         u"Version "_s + meta.Version +
                             u" disponible. Ouvrez Options (engrenage) pour installer."_s);
}

std::optional<update::Meta> checkForUpdate(const update::Service& updater) {
    const auto meta = updater.FetchMeta();
    if (!meta) {
        debug::Log("update check failed: %v", meta.error());
        return std::nullopt;
    }
    // Only a newer version is news: an older one offered would be a step back.
    const QString installed = config::ClientVersion();
    const update::Offer offer = update::judgeOffer(*meta, installed);
    if (offer == update::Offer::Nothing) {
        return std::nullopt;
    }
    if (offer != update::Offer::Newer) {
        debug::Log("update check: offered %s is not newer than installed %s", meta->Version,
                   installed);
        return std::nullopt;
    }
    return *meta;
}

QObject* startUpdateCheck(QObject* context, std::shared_ptr<const update::Service> updater,
                          std::function<void(const update::Meta&)> notify, CheckTimings timings,
                          std::function<void()> onEnd) {
    return new UpdateChecker(context, std::move(updater), std::move(notify), timings,
                             std::move(onEnd));
}

}  // namespace velmorand::app
