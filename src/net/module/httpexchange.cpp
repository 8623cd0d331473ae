/*
 * Passes an answer between two threads through fields guarded by one mutex. The loop's calls store
 * a head, pieces and an end, then post a wake, whose handler collects them with take(). In the
 * other direction, a refused piece leaves a mark that makes the next take() resume the transfer.
 */
#include "net/module/httpexchange.h"

namespace velmorand::net::http {

void Delivery::watch(QObject* waker, std::function<void()> wake) {
    const std::lock_guard lock(mutex_);
    waker_ = waker;
    wake_ = std::move(wake);
    wakePosted_ = false;
}

Delivery::Batch Delivery::take() {
    Batch batch;
    std::function<void()> resume;
    {
        const std::lock_guard lock(mutex_);
        wakePosted_ = false;
        if (head_ && !headTaken_) {
            headTaken_ = true;
            batch.head = head_;
        }
        batch.pieces.swap(pieces_);
        queued_ = 0;
        if (std::exchange(wantsRoom_, false)) {
            resume = resume_;
        }
        // Copied, not moved: abandon() later reads end_ to know there is no transfer left to drop.
        batch.end = end_;
    }
    // Called with the mutex released, since it is not recursive and the callback may lead back
    // here.
    if (resume) {
        resume();
    }
    return batch;
}

void Delivery::abandon() {
    std::function<void()> drop;
    {
        const std::lock_guard lock(mutex_);
        waker_ = nullptr;
        if (end_ || abandoned_) {
            return;
        }
        abandoned_ = true;
        drop = drop_;
    }
    if (drop) {
        drop();
    }
}

bool Delivery::findingProxy() const {
    const std::lock_guard lock(mutex_);
    return findingProxy_;
}

void Delivery::connectLoop(std::function<void()> resume, std::function<void()> drop) {
    const std::lock_guard lock(mutex_);
    resume_ = std::move(resume);
    drop_ = std::move(drop);
}

void Delivery::proxyFound() {
    const std::lock_guard lock(mutex_);
    findingProxy_ = false;
}

void Delivery::offerHead(const Head& head) {
    const std::lock_guard lock(mutex_);
    head_ = head;
    postWake();
}

bool Delivery::offer(QByteArrayView piece) {
    const std::lock_guard lock(mutex_);
    if (abandoned_) {
        return true;  // dropped; the transfer is being ended
    }
    // Tested before adding, so the last piece may overshoot: at 262143 queued bytes, 16384 more
    // are taken, making 278527, and the next piece is refused.
    if (queued_ >= streamReadAhead) {
        wantsRoom_ = true;
        return false;
    }
    pieces_.emplace_back(piece.toByteArray());
    queued_ += piece.size();
    postWake();
    return true;
}

void Delivery::finish(core::Result<Answer> end) {
    const std::lock_guard lock(mutex_);
    if (end_) {
        return;  // the first end counts
    }
    end_ = std::move(end);
    postWake();
}

void Delivery::postWake() {
    // One pending wake covers all that arrives until take() clears the flag.
    if (waker_ != nullptr && !wakePosted_) {
        wakePosted_ = true;
        QMetaObject::invokeMethod(waker_, wake_, Qt::QueuedConnection);
    }
}

}  // namespace velmorand::net::http
