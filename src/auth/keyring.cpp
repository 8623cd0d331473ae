// The program's side of the keyring: each exchange goes to the process's Secret Service client,
// the keyring module's unless a program installed its own, and the bounded forms wait for it here.
#include "auth/keyring.h"

#include "auth/keyringmodule.h"
#include "core/program.h"
#include "core/wait.h"
#include "net/moduleapi.h"

#include <QCoreApplication>
#include <QFile>

#include <atomic>
#include <memory>
#include <utility>

#include <dlfcn.h>
#include <glib.h>

using namespace Qt::StringLiterals;

namespace velmorand::keyringmodule {
namespace {

// A function-local static is built on first use, so an initialiser in another source file can
// install a backend before main, whatever order the files are initialised in.
std::atomic<const Backend*>& inProcess() {
    static std::atomic<const Backend*> backend = nullptr;
    return backend;
}

core::Result<const Backend*> openBesideProgram() {
    const QString file = core::besideProgram(QString::fromLatin1(moduleFileName));
    if (file.isEmpty()) {
        return core::fail(
            core::ErrorKind::Absent,
            u"module du trousseau introuvable : le chemin du programme est illisible"_s);
    }
    // Every symbol is bound now: a module that does not fit this system fails here. Its own
    // symbols stay out of the program's sight.
    void* handle = ::dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return core::fail(core::ErrorKind::Absent, u"module du trousseau inutilisable : %1"_s.arg(
                                                       QString::fromLocal8Bit(::dlerror())));
    }
    const auto entry = reinterpret_cast<EntryPoint>(::dlsym(handle, entryPointName));
    // A null backend covers two cases: the module has no such entry, or its entry refuses this
    // revision or build. Either way the handle is closed again.
    const Backend* backend = entry ? entry(apiRevision, netmodule::buildId) : nullptr;
    if (backend == nullptr) {
        ::dlclose(handle);
        return core::fail(
            core::ErrorKind::Invalid,
            u"module du trousseau %1 d'une autre compilation du programme"_s.arg(file));
    }
    return backend;
}

// The process's backend. The module, once opened, stays for the life of the process (GLib keeps
// the types it registers); one that cannot be opened fails every exchange alike.
core::Result<const Backend*> backend() {
    // Looked up on each call, so an installed backend wins even after the module was opened.
    if (const Backend* own = inProcess().load()) {
        return own;
    }
    static const core::Result<const Backend*> opened = openBesideProgram();
    return opened;
}

}  // namespace

void useInProcess(const Backend* backend) {
    inProcess() = backend;
}

}  // namespace velmorand::keyringmodule

namespace velmorand::auth::keyring {
namespace {

using core::ErrorKind;

// A program without a Qt application (a command-line tool) waits on GLib's own loop.
void iterateGLibUntil(std::chrono::milliseconds bound, const std::function<bool()>& done) {
    bool expired = false;
    // With callTimeout the flag turns true after 1000 ms. The timer also wakes the blocking
    // iteration below, which could otherwise sleep past the bound.
    const guint timer = g_timeout_add(
        guint(bound.count()),
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return gboolean(G_SOURCE_REMOVE);
        },
        &expired);
    while (!done() && !expired) {
        g_main_context_iteration(nullptr, TRUE);
    }
    // An expired timer has already removed itself. One still pending must go now, because it
    // points at the local flag and would write to it after this function returns.
    if (!expired) {
        g_source_remove(timer);
    }
}

// Turns an asynchronous exchange into a waiting call. start gets a receiver that keeps the answer
// and ends the wait; once the bound has passed, the same receiver hands the answer to late
// instead. The state is shared because the receiver may outlive this frame, and it has no lock, so
// the answer must arrive on the waiting thread.
template <class T>
core::Result<T> waitBounded(const std::function<void(Reply<T>)>& start, Reply<T> late) {
    struct State {
        bool waiting = true;
        std::optional<core::Result<T>> result;
        core::BoundedWait* wait = nullptr;
        Reply<T> late;
    };
    auto state = std::make_shared<State>();
    state->late = std::move(late);
    start([state](core::Result<T> outcome) {
        if (!state->waiting) {
            if (state->late) {
                state->late(std::move(outcome));
            }
            return;
        }
        state->result = std::move(outcome);
        if (state->wait) {
            state->wait->finish();
        }
    });
    // start may have answered before returning, as when no backend could be opened; then there is
    // nothing to wait for.
    if (!state->result && QCoreApplication::instance()) {
        core::BoundedWait wait(callTimeout, core::uiWaitFlags);
        state->wait = &wait;
        wait.exec();
        state->wait = nullptr;
    } else if (!state->result) {
        // A failure ends the wait too: the outer optional only tells whether an answer came.
        iterateGLibUntil(callTimeout, [&state] { return state->result.has_value(); });
    }
    // Switches the receiver over to late. An answer at 1500 ms goes there, long after the caller
    // got TimedOut.
    state->waiting = false;
    if (state->result) {
        return std::move(*state->result);
    }
    return core::fail(ErrorKind::TimedOut,
                      u"no answer within %1 ms (still awaited)"_s.arg(callTimeout.count()));
}

}  // namespace

void StoreAsync(const QString& sessionFile, const QByteArray& secret, Prompting prompting,
                Reply<void> done) {
    const auto backend = keyringmodule::backend();
    if (!backend) {
        // done runs here before StoreAsync returns, so callers must be ready for an answer inside
        // the call.
        done(core::fail(backend.error()));
        return;
    }
    (*backend)->storeAsync(sessionFile, secret, prompting, std::move(done));
}

void ReadAsync(const QString& sessionFile, Prompting prompting,
               Reply<std::optional<QByteArray>> done) {
    const auto backend = keyringmodule::backend();
    if (!backend) {
        done(core::fail(backend.error()));
        return;
    }
    (*backend)->readAsync(sessionFile, prompting, std::move(done));
}

void RemoveAsync(const QString& sessionFile, Prompting prompting, Reply<void> done) {
    const auto backend = keyringmodule::backend();
    if (!backend) {
        done(core::fail(backend.error()));
        return;
    }
    (*backend)->removeAsync(sessionFile, prompting, std::move(done));
}

// Capturing by reference is enough, since waitBounded calls start before it returns and does not
// keep it.
core::Result<void> Store(const QString& sessionFile, const QByteArray& secret, Prompting prompting,
                         Reply<void> late) {
    return waitBounded<void>(
        [&](Reply<void> done) { StoreAsync(sessionFile, secret, prompting, std::move(done)); },
        std::move(late));
}

// A missing item is a success holding nullopt, so test the result first and the optional inside it
// second.
core::Result<std::optional<QByteArray>> Read(const QString& sessionFile, Prompting prompting,
                                             Reply<std::optional<QByteArray>> late) {
    return waitBounded<std::optional<QByteArray>>(
        [&](Reply<std::optional<QByteArray>> done) {
            ReadAsync(sessionFile, prompting, std::move(done));
        },
        std::move(late));
}

}  // namespace velmorand::auth::keyring
