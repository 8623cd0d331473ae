#include "app/updatecheck.h"

#include "config/packagecheck.h"
#include "config/pkgcommands.h"
#include "core/uithread.h"
#include "debug/log.h"
#include "ui/notifier.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QRandomGenerator>
#include <QSet>
#include <QThread>
#include <QTimer>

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
        QTimer::singleShot(timings_.first, Qt::PreciseTimer, this, &UpdateChecker::run);
        ticker_.setInterval(timings_.tick);
        connect(&ticker_, &QTimer::timeout, this, &UpdateChecker::tick);
        ticker_.start();
        sinceTick_.start();
        lastTick_ = timings_.wallClock();
    }

private:
    void tick() {
        const qint64 awake = sinceTick_.restart();  // stands still while the machine sleeps
        const QDateTime at = timings_.wallClock();
        const qint64 passed = lastTick_.msecsTo(at);
        lastTick_ = at;
        const bool woke = passed - awake > timings_.tick.count();
        if (woke && lastCheck_.isValid() && lastCheck_.msecsTo(at) >= timings_.interval.count()) {
            debug::Log("update check: awake after sleep, last check %s",
                       lastCheck_.toString(Qt::ISODate));
            run();
        } else if (dueAfter_ >= 0 && sinceCheck_.elapsed() >= dueAfter_) {
            run();
        }
    }

    void run() {
        if (running_) {
            return;
        }
        running_ = true;
        lastCheck_ = timings_.wallClock();
        sinceCheck_.start();
        dueAfter_ = -1;
        const QPointer<UpdateChecker> guard(this);  // made and read on the UI thread only
        QThread* thread = QThread::create([guard, updater = updater_] {
            auto meta = checkForUpdate(*updater);
            core::runOnUiThread([guard, meta = std::move(meta)] {
                if (guard) {
                    guard->finished(meta);
                }
            });
        });
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        thread->start();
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
    QTimer ticker_;
    QElapsedTimer sinceTick_;
    QDateTime lastTick_;
    // The daily check counts time awake (sleep stops the monotonic clock); waking counts the
    // wall clock's time since the last check, sleep included.
    QDateTime lastCheck_;
    QElapsedTimer sinceCheck_;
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
    if (meta->Sha256.isEmpty()) {
        return std::nullopt;
    }
    // Only a newer version is news: an older one offered would be a step back.
    const QString installed = config::ClientVersion();
    if (!config::isNewerVersion(meta->Version, installed)) {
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
