#pragma once

#include "core/error.h"
#include "net/net.h"

#include <QByteArray>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

// One HTTP exchange as both sides of it see it: the request the loop runs (Order), the head of
// the answer that counts (Head), and the hand-off of the answer from the loop's thread to the
// thread that asked (Delivery).
namespace velmorand::net::http {

// How far the transfer may run ahead of a stream's handlers: enough for the network and the
// handlers to work side by side, little enough for memory.
inline constexpr qint64 streamReadAhead = 256 * 1024;

inline bool isRedirect(int status) {
    return status >= 300 && status < 400;
}

// The status, announced length and redirect target of the answer that counts.
struct Head {
    int status = 0;
    qint64 contentLength = -1;
    QByteArray location;
    std::optional<std::chrono::seconds> retryAfter;
    ReplyFields fields;

    bool redirects() const { return isRedirect(status) && !location.isEmpty(); }
};

// One exchange (one hop of the redirects) as the loop runs it; not changed once handed over.
struct Order {
    QByteArray method;
    QUrl target;
    QByteArray body;
    QByteArray contentType;
    std::chrono::milliseconds timeout{0};      // what is left of the request's bound
    std::chrono::milliseconds fullTimeout{0};  // the request's bound, for the text
    std::chrono::milliseconds idleTimeout{0};
    std::chrono::milliseconds connectTimeout{0};  // within `timeout`
    QList<std::pair<QByteArray, QByteArray>> headers;
    bool streaming = false;
    qint64 chunkSize = 0;
    qint64 maxBodySize = 0;
    std::function<bool(int status)> readsBody;
};

// The answer of an exchange that ended well: its head and, for `send`, its whole body.
struct Answer {
    Head head;
    QByteArray body;
};

// What the loop hands to the waiting thread, and what that thread tells the loop back. Every
// call is safe from either thread; the loop's side never waits.
class Delivery {
public:
    // What the waiting thread takes at once: the head when it is new, the pieces so far, the end
    // once there is one.
    struct Batch {
        std::optional<Head> head;
        std::deque<QByteArray> pieces;
        std::optional<core::Result<Answer>> end;
    };

    // The waiting thread's side.
    // `wake` is posted to `waker` when something arrives; null: nobody waits any more.
    void watch(QObject* waker, std::function<void()> wake);
    Batch take();
    // The waiting thread gave up: the loop drops the transfer. Nothing is delivered afterwards.
    void abandon();
    // Whether the proxy was still being looked for.
    bool findingProxy() const;

    // The loop's side.
    // How the waiting thread reaches the loop: to let a paused stream go on, to drop the transfer.
    void connectLoop(std::function<void()> resume, std::function<void()> drop);
    void proxyFound();
    void offerHead(const Head& head);
    // Whether the piece was taken; false while the waiting thread is a full read-ahead behind,
    // and `resume` is then called once it has taken what waits.
    bool offer(QByteArrayView piece);
    void finish(core::Result<Answer> end);

private:
    // Under `mutex_`.
    void postWake();

    mutable std::mutex mutex_;
    std::optional<Head> head_;
    bool headTaken_ = false;
    std::deque<QByteArray> pieces_;
    qint64 queued_ = 0;
    bool wantsRoom_ = false;
    std::optional<core::Result<Answer>> end_;
    bool abandoned_ = false;
    bool findingProxy_ = true;
    QObject* waker_ = nullptr;
    std::function<void()> wake_;
    bool wakePosted_ = false;
    std::function<void()> resume_;
    std::function<void()> drop_;
};

}  // namespace velmorand::net::http
