#include "net/module/httploop.h"

#include "core/clock.h"
#include "core/loopthread.h"
#include "net/module/curlsupport.h"
#include "net/module/httptransfer.h"
#include "net/module/httpverdict.h"

#include <QCoreApplication>
#include <QHash>
#include <QSocketNotifier>
#include <QTimer>

#include <curl/curl.h>

#include <limits>
#include <map>
#include <mutex>

using namespace Qt::StringLiterals;

namespace velmorand::net::http {
namespace {

// How long the thread stays once its last exchange has ended: the requests of one step (a
// sign-in and what follows it, the update check and its download) share it, and a client that
// asks nothing for a while holds no thread for it.
constexpr std::chrono::milliseconds idleLife{2000};

class Driver;

// How anything outside the loop reaches it: through the thread, so that nothing is handed to a
// loop that has ended (the driver is gone with it).
struct LoopLink {
    std::weak_ptr<core::LoopThread> thread;
    Driver* driver = nullptr;

    bool post(std::function<void(Driver&)> fn) const {
        const auto running = thread.lock();
        return running && running->post([driver = driver, fn = std::move(fn)] { fn(*driver); });
    }
};

// The loop thread of the process, while it runs.
struct Loops {
    std::mutex mutex;
    std::shared_ptr<core::LoopThread> thread;
    Driver* driver = nullptr;
    int active = 0;  // exchanges handed over and not yet ended
    quint64 lastId = 0;
};

Loops& loops() {
    static auto* instance = new Loops;  // used until the process leaves
    return *instance;
}

// The readiness of one of curl's sockets.
struct SocketWatch {
    QSocketNotifier* readable;
    QSocketNotifier* writable;
};

// One exchange on the loop, with the bounds the loop keeps for it.
struct Running {
    std::unique_ptr<Transfer> transfer;
    core::ClockTimer* deadline = nullptr;
    core::ClockTimer* silence = nullptr;
    bool added = false;  // to curl's multi handle
};

void ended();

// curl's multi handle and the sockets and timer that drive it; lives on the loop's thread.
class Driver : public QObject {
public:
    Driver() : multi_(curl_multi_init()), curlTimer_(new QTimer(this)), idle_(new QTimer(this)) {
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::onSocket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::onTimer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        // curl's timer runs on curl's own clock, which a test's clock does not move.
        curlTimer_->setSingleShot(true);
        connect(curlTimer_, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
        idle_->setSingleShot(true);
        connect(idle_, &QTimer::timeout, this, [this] { endIfIdle(); });
    }

    // With the loop: what still runs is reported as abandoned, the process ending.
    ~Driver() override {
        while (!running_.empty()) {
            end(running_.begin()->first, ending());
        }
        for (SocketWatch& watch : sockets_) {
            delete watch.readable;
            delete watch.writable;
        }
        curl_multi_cleanup(multi_);
    }

    void begin(quint64 id, Order order, std::shared_ptr<Delivery> delivery, LoopLink self) {
        idle_->stop();
        Running& run = running_[id];
        run.transfer = std::make_unique<Transfer>(std::move(order), std::move(delivery));
        const Order& placed = run.transfer->order();
        run.deadline = startTimer(placed.timeout, [this, id] { expired(id); });
        proxy::forUrlThen(placed.target, [self, id](const proxy::Choice& choice) {
            self.post([id, choice](Driver& driver) { driver.proxyFound(id, choice); });
        });
    }

    void resume(quint64 id) {
        if (Running* run = find(id)) {
            run->transfer->resume();
        }
    }

    void drop(quint64 id) {
        if (find(id) != nullptr) {
            end(id, ending());
        }
    }

private:
    Running* find(quint64 id) {
        const auto it = running_.find(id);
        return it == running_.end() ? nullptr : &it->second;
    }

    core::ClockTimer* startTimer(std::chrono::milliseconds in, std::function<void()> fired) {
        auto* timer = new core::ClockTimer(this);
        connect(timer, &core::ClockTimer::timeout, this, std::move(fired));
        timer->start(in);
        return timer;
    }

    void proxyFound(quint64 id, const proxy::Choice& choice) {
        Running* run = find(id);
        if (run == nullptr) {
            return;  // ended while the proxy was looked for
        }
        Transfer& transfer = *run->transfer;
        transfer.delivery().proxyFound();
        if (!choice.unusable.isEmpty()) {
            end(id, core::Error(choice.unusable));
            return;
        }
        if (auto prepared = transfer.prepare(choice); !prepared) {
            end(id, prepared.error());
            return;
        }
        curl_easy_setopt(transfer.easy(), CURLOPT_PRIVATE, reinterpret_cast<void*>(id));
        watchSilence(id, *run);
        run->added = curl_multi_add_handle(multi_, transfer.easy()) == CURLM_OK;
        if (!run->added) {
            end(id, core::Error(u"mémoire insuffisante"_s));
        }
    }

    // The silence limit: restarted by every head line and piece of body, held while a stream
    // waits for its caller.
    void watchSilence(quint64 id, Running& run) {
        const std::chrono::milliseconds limit = run.transfer->order().idleTimeout;
        if (limit.count() <= 0) {
            return;
        }
        core::ClockTimer* silence =
            startTimer(limit, [this, id, limit] { end(id, silent(limit)); });
        run.silence = silence;
        run.transfer->onProgress([silence, limit](bool paused) {
            if (paused) {
                silence->stop();
            } else {
                silence->start(limit);
            }
        });
    }

    void expired(quint64 id) {
        if (Running* run = find(id)) {
            end(id, timedOut(run->transfer->order().fullTimeout,
                             run->transfer->delivery().findingProxy()));
        }
    }

    // Ends exchange `id` with `failure` before curl has ended it.
    void end(quint64 id, core::Error failure) {
        Running* run = find(id);
        run->transfer->delivery().finish(core::fail(std::move(failure)));
        remove(id);
    }

    void remove(quint64 id) {
        Running* run = find(id);
        if (run->added) {
            curl_multi_remove_handle(multi_, run->transfer->easy());
        }
        for (core::ClockTimer* timer : {run->deadline, run->silence}) {
            if (timer != nullptr) {
                timer->stop();
                timer->deleteLater();  // perhaps from its own timeout
            }
        }
        running_.erase(id);
        ended();
        if (running_.empty()) {
            idle_->start(idleLife);
        }
    }

    // Hands the exchanges curl has ended to their verdict.
    void collect() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            void* key = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &key);
            const auto id = quint64(reinterpret_cast<quintptr>(key));
            const CURLcode code = message->data.result;
            if (Running* run = find(id)) {
                run->transfer->settle(code);
                remove(id);
            }
        }
    }

    void act(curl_socket_t socket, int events) {
        int still = 0;
        curl_multi_socket_action(multi_, socket, events, &still);
        collect();
    }

    static int onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
        static_cast<Driver*>(self)->watchSocket(socket, what);
        return 0;
    }

    void watchSocket(curl_socket_t socket, int what) {
        if (what == CURL_POLL_REMOVE) {
            if (const auto it = sockets_.find(socket); it != sockets_.end()) {
                // Perhaps from inside one of their own signals.
                for (QSocketNotifier* notifier : {it->readable, it->writable}) {
                    notifier->setEnabled(false);
                    notifier->deleteLater();
                }
                sockets_.erase(it);
            }
            return;
        }
        auto it = sockets_.find(socket);
        if (it == sockets_.end()) {
            it = sockets_.insert(socket,
                                 {new QSocketNotifier(socket, QSocketNotifier::Read, this),
                                  new QSocketNotifier(socket, QSocketNotifier::Write, this)});
            connect(it->readable, &QSocketNotifier::activated, this,
                    [this, socket] { act(socket, CURL_CSELECT_IN); });
            connect(it->writable, &QSocketNotifier::activated, this,
                    [this, socket] { act(socket, CURL_CSELECT_OUT); });
        }
        it->readable->setEnabled(what == CURL_POLL_IN || what == CURL_POLL_INOUT);
        it->writable->setEnabled(what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
    }

    static int onTimer(CURLM*, long ms, void* self) {
        QTimer* timer = static_cast<Driver*>(self)->curlTimer_;
        if (ms < 0) {
            timer->stop();
        } else {
            timer->start(int(std::min<long>(ms, std::numeric_limits<int>::max())));
        }
        return 0;
    }

    void endIfIdle();

    CURLM* multi_;
    QTimer* curlTimer_;
    QTimer* idle_;
    std::map<quint64, Running> running_;
    QHash<curl_socket_t, SocketWatch> sockets_;
};

void ended() {
    Loops& all = loops();
    const std::lock_guard lock(all.mutex);
    --all.active;
}

void Driver::endIfIdle() {
    std::shared_ptr<core::LoopThread> thread;
    {
        Loops& all = loops();
        const std::lock_guard lock(all.mutex);
        if (all.active > 0 || all.driver != this) {
            return;
        }
        thread = std::move(all.thread);
        all.driver = nullptr;
        // Ends once this call returns to the loop; the driver goes with it.
        thread->leave();
    }
}

// With the application object: a loop left running would outlive what Qt tears down.
void endWithApplication() {
    std::shared_ptr<core::LoopThread> thread;
    {
        Loops& all = loops();
        const std::lock_guard lock(all.mutex);
        thread = std::move(all.thread);
        all.driver = nullptr;
    }
    if (thread && !thread->end(core::workerEndBound)) {
        thread->leave();
    }
}

// Under the lock: the running loop, started when there is none.
bool ensureLoop(Loops& all) {
    if (all.thread && all.thread->running()) {
        return true;
    }
    if (all.thread) {
        all.thread->leave();  // ended with the process's workers
    }
    all.thread.reset();
    all.driver = nullptr;
    initializeCurl();
    // Inside libcurl while it runs: the end of the process waits for it.
    auto thread = std::make_shared<core::LoopThread>("velmorand-http");
    if (!thread->running()) {
        thread->leave();
        return false;
    }
    static std::once_flag registered;
    std::call_once(registered, [] { qAddPostRoutine(&endWithApplication); });
    all.driver = new Driver;
    thread->adopt(all.driver);
    all.thread = std::move(thread);
    return true;
}

}  // namespace

bool start(Order order, std::shared_ptr<Delivery> delivery) {
    Loops& all = loops();
    const std::lock_guard lock(all.mutex);
    if (!ensureLoop(all)) {
        return false;
    }
    const quint64 id = ++all.lastId;
    const LoopLink link{all.thread, all.driver};
    delivery->connectLoop([link, id] { link.post([id](Driver& driver) { driver.resume(id); }); },
                          [link, id] { link.post([id](Driver& driver) { driver.drop(id); }); });
    const bool posted =
        link.post([id, order = std::move(order), delivery = std::move(delivery),
                   link](Driver& driver) { driver.begin(id, order, delivery, link); });
    if (posted) {
        ++all.active;
    }
    return posted;
}

}  // namespace velmorand::net::http
