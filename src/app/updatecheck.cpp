#include "app/updatecheck.h"

#include "config/pkgcommands.h"
#include "core/uithread.h"
#include "ui/notifier.h"

#include <QPointer>
#include <QThread>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace velmorand::app {

void notifyUpdate(const update::Meta& meta) {
    ui::sendNotification(u"Mise à jour disponible"_s,
                         u"Version "_s + meta.Version +
                             u" disponible. Ouvrez Options (engrenage) pour installer."_s);
}

std::optional<update::Meta> checkForUpdate(const update::Service& updater) {
    const auto meta = updater.FetchMeta();
    if (!meta || meta->Sha256.isEmpty()) {
        return std::nullopt;
    }
    // Versions are not ordered: any other text, older or newer, is an update.
    if (config::ClientVersion() == meta->Version) {
        return std::nullopt;
    }
    return *meta;
}

void startUpdateCheck(QObject* context, std::shared_ptr<const update::Service> updater,
                      std::function<void(const update::Meta&)> notify,
                      std::chrono::milliseconds delay, std::function<void()> onEnd) {
    QTimer::singleShot(delay, Qt::PreciseTimer, context, [context, updater, notify, onEnd] {
        // The guard is made and read on the UI thread only.
        const QPointer<QObject> guard(context);
        QThread* thread = QThread::create([guard, updater, notify, onEnd] {
            if (const auto meta = checkForUpdate(*updater)) {
                core::runOnUiThread([guard, notify, meta = *meta] {
                    if (guard) {
                        notify(meta);
                    }
                });
            }
            if (onEnd) {
                core::runOnUiThread([guard, onEnd] {
                    if (guard) {
                        onEnd();
                    }
                });
            }
        });
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        thread->start();
    });
}

}  // namespace velmorand::app
