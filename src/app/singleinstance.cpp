#include "app/singleinstance.h"

#include "app/instancebus.h"
#include "app/instancelock.h"
#include "config/pkgcommands.h"
#include "debug/log.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

using namespace Qt::StringLiterals;

namespace velmorand::app {

// How long a start waits for a client that is handing over after an update (it quits within
// moments of starting its successor), and for the claim as a whole beyond that.
constexpr std::chrono::seconds handOverWait{4};
constexpr std::chrono::seconds settleMargin{1};

// The claim in progress on its own thread, and what it came to. Shared with that thread, which
// may outlive a settle() that stopped waiting for a silent bus.
class InstanceClaim {
public:
    explicit InstanceClaim(const QString& desktopId) : bus(desktopId), lock(desktopId) {}

    void run(const ActivationRequest& request) {
        const Deadline deadline = std::chrono::steady_clock::now() + handOverWait;
        ClaimResult result = ClaimResult::Unavailable;
        if (BusClaim::sessionBusConfigured()) {
            result = bus.claim(request, deadline);
        }
        if (result == ClaimResult::Unavailable) {
            result = lock.claim(request, deadline);
        }
        const std::lock_guard guard(mutex_);
        result_ = result;
        done_.notify_all();
    }

    std::optional<ClaimResult> wait(Deadline deadline) {
        std::unique_lock guard(mutex_);
        done_.wait_until(guard, deadline, [this] { return result_.has_value(); });
        return result_;
    }

    BusClaim bus;
    LockClaim lock;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<ClaimResult> result_;
};

ActivationRequest ActivationRequest::fromEnvironment() {
    return {cleanToken(qEnvironmentVariable("XDG_ACTIVATION_TOKEN")),
            cleanToken(qEnvironmentVariable("DESKTOP_STARTUP_ID"))};
}

QString cleanToken(const QString& token) {
    constexpr qsizetype maxTokenLength = 512;
    const bool printable = std::all_of(token.cbegin(), token.cend(), [](QChar c) {
        return c.unicode() > u' ' && c.unicode() < 0x7f;
    });
    return printable && token.size() <= maxTokenLength ? token : QString();
}

void bringForward(QWidget* window, const ActivationRequest& request) {
    // Qt's Wayland shell takes the activation token from the environment when it next
    // activates a window (Qt 6.4 has no call that takes one), and clears it after use.
    if (!request.activationToken.isEmpty() && QGuiApplication::platformName() == u"wayland"_s) {
        qputenv("XDG_ACTIVATION_TOKEN", request.activationToken.toLatin1());
    }
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
    debug::Log("instance: main window brought forward");
}

SingleInstance::SingleInstance(const QString& desktopId, ActivationRequest request)
    : claim_(std::make_shared<InstanceClaim>(desktopId)) {
    std::thread([claim = claim_, request = std::move(request)] { claim->run(request); }).detach();
}

SingleInstance::~SingleInstance() = default;

SingleInstance::Outcome SingleInstance::settle() {
    const auto result =
        claim_->wait(std::chrono::steady_clock::now() + handOverWait + settleMargin);
    if (!result) {
        debug::Log("instance: the claim did not settle in time; starting anyway");
    }
    return result == ClaimResult::Handed ? Outcome::AlreadyRunning : Outcome::First;
}

void SingleInstance::serve(QWidget* window) {
    const ActivationHandler handler = [window = QPointer(window)](const ActivationRequest& r) {
        if (window) {
            bringForward(window, r);
        }
    };
    claim_->bus.serve(handler);
    claim_->lock.serve(handler);
}

void SingleInstance::release() {
    claim_->bus.release();
    claim_->lock.release();
}

int runSingleClient(const QString& desktopId, const std::function<void()>& beforeWindow,
                    const std::function<std::unique_ptr<QWidget>()>& openWindow) {
    auto instance = std::make_shared<SingleInstance>(desktopId);
    if (beforeWindow) {
        beforeWindow();
    }
    if (instance->settle() == SingleInstance::Outcome::AlreadyRunning) {
        debug::Log("instance: the running client was asked to come forward; this start ends");
        return 0;
    }
    const std::unique_ptr<QWidget> window = openWindow();
    instance->serve(window.get());
    // The successor started after an update must find the name free, not hand itself back to
    // this client, which quits right after starting it.
    config::SetBeforeRestart([weak = std::weak_ptr(instance)] {
        if (const auto held = weak.lock()) {
            held->release();
        }
    });
    const int status = QApplication::exec();
    config::SetBeforeRestart({});
    return status;
}

}  // namespace velmorand::app
