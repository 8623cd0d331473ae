#include "app/singleinstance.h"

#include "app/instancebus.h"
#include "app/instancelock.h"
#include "config/restart.h"
#include "core/sessionbus.h"
#include "core/workers.h"
#include "debug/log.h"
#include "debug/stdstream.h"
#include "ui/dialogs.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace velmorand::app {

// How long a start waits for the holder's word: a holder handing over after an update quits
// within moments of starting its successor, and one that is up answers from a thread of its
// own, whatever its window is doing.
constexpr std::chrono::seconds answerWait{4};

// Activations for the window, kept until it is shown. Taken on the serving threads, carried out
// on the UI thread; a later one replaces one that is still waiting.
class Activations : public std::enable_shared_from_this<Activations> {
public:
    // Any thread.
    void arrive(const ActivationRequest& request) {
        {
            const std::lock_guard guard(mutex_);
            pending_ = request;
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self = shared_from_this()] { self->carryOut(); },
            Qt::QueuedConnection);
    }
    // UI thread.
    void open(QWidget* window) {
        window_ = window;
        carryOut();
    }

private:
    void carryOut() {
        if (!window_) {
            return;
        }
        std::optional<ActivationRequest> request;
        {
            const std::lock_guard guard(mutex_);
            request = std::exchange(pending_, std::nullopt);
        }
        if (request) {
            bringForward(window_, *request);
        }
    }

    std::mutex mutex_;
    std::optional<ActivationRequest> pending_;
    QPointer<QWidget> window_;  // UI thread only
};

// The claim, made on a thread of its own while the window is composed.
class InstanceClaim {
public:
    InstanceClaim(const QString& desktopId, const ActivationHandler& handler)
        : lock(desktopId, handler), bus(desktopId, handler) {}

    void start(ActivationRequest request) {
        auto claim = [this, request = std::move(request)] {
            result_ = lock.claim(request, std::chrono::steady_clock::now() + answerWait);
            handedOver_ = result_ == ClaimResult::Handed || result_ == ClaimResult::Unanswered;
            // Only the user's client takes the name.
            if (result_ == ClaimResult::Owned && core::sessionBusConfigured()) {
                bus.start();
            }
        };
        // Awaited, and bounded: the claim gives up on a silent holder at its deadline.
        thread_ = core::JoinableWorker({"velmorand-claim", std::move(claim), {}});
    }
    // True once the claim has come to another client's being there. Any moment, without waiting.
    bool handedOver() const { return handedOver_; }
    // Bounded: the claim gives up on a silent holder at its deadline.
    ClaimResult settle() {
        thread_.join();
        return result_;
    }

    LockClaim lock;
    BusClaim bus;

private:
    core::JoinableWorker thread_;
    ClaimResult result_ = ClaimResult::Unavailable;
    std::atomic<bool> handedOver_ = false;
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
    : activations_(std::make_shared<Activations>()),
      claim_(std::make_unique<InstanceClaim>(
          desktopId,
          [activations = activations_](const ActivationRequest& r) { activations->arrive(r); })) {
    claim_->start(std::move(request));
}

SingleInstance::~SingleInstance() {
    claim_->settle();
}

SingleInstance::Outcome SingleInstance::settle() {
    switch (claim_->settle()) {
        case ClaimResult::Handed:
            return Outcome::AlreadyRunning;
        case ClaimResult::Unanswered:
            return Outcome::Unresponsive;
        case ClaimResult::Owned:
            break;
        case ClaimResult::Unavailable:
            debug::Log("instance: no private place for the lock; this start ends");
            return Outcome::NoPrivateLock;
    }
    return Outcome::First;
}

bool SingleInstance::anotherClientRuns() const {
    return claim_->handedOver();
}

void SingleInstance::serve(QWidget* window) {
    activations_->open(window);
}

void SingleInstance::release() {
    claim_->bus.release();
    claim_->lock.release();
}

QString unresponsiveClientText() {
    return u"Velmorand - Client est déjà ouvert, mais ne répond pas. Attendez qu'il réponde ou "
           u"fermez-le, puis relancez-le."_s;
}

QString noPrivateLockText() {
    return u"Velmorand - Client ne peut pas démarrer : XDG_RUNTIME_DIR n'est pas utilisable et « "
           u"%1 » "
           u"n'est pas un dossier que vous seul pouvez modifier. Corrigez ce dossier, puis "
           u"relancez "
           u"le client."_s.arg(LockClaim::fallbackPlace());
}

namespace {

// Like a browser whose profile is in use: said on standard error for a start from a shell, and
// in a small dialog for one from a launcher.
void reportStartRefused(const QString& title, const QString& text) {
    debug::WriteToStandardStream(STDERR_FILENO,
                                 QByteArray("velmorand-client: " + text.toUtf8() + '\n'));
    ui::ShowInformation(nullptr, title, text);
}

}  // namespace

int runSingleClient(const QString& desktopId, const std::function<void()>& beforeWindow,
                    const std::function<PendingWindow()>& composeWindow) {
    SingleInstance instance(desktopId);
    if (beforeWindow) {
        beforeWindow();
    }
    // Nothing in it reaches outside the process until it is started; a start that already
    // knows of another client builds nothing.
    const PendingWindow pending = instance.anotherClientRuns() ? PendingWindow() : composeWindow();
    switch (instance.settle()) {
        case SingleInstance::Outcome::AlreadyRunning:
            debug::Log("instance: the running client was asked to come forward; this start ends");
            return 0;
        case SingleInstance::Outcome::Unresponsive:
            debug::Log("instance: the running client does not answer; this start ends");
            reportStartRefused(u"Client déjà ouvert"_s, unresponsiveClientText());
            return 1;
        case SingleInstance::Outcome::NoPrivateLock:
            reportStartRefused(u"Démarrage impossible"_s, noPrivateLockText());
            return 1;
        case SingleInstance::Outcome::First:
            break;
    }
    pending.start();
    pending.window->show();
    instance.serve(pending.window.get());
    // The successor started after an update must find the lock and the name free, not hand
    // itself back to this client, which quits right after starting it.
    config::SetBeforeRestart([&instance] { instance.release(); });
    const int status = QApplication::exec();
    config::SetBeforeRestart({});
    return status;
}

}  // namespace velmorand::app
