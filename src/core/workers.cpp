/*
 * Starts workers on detached threads and counts each in a registry entry, made before its thread
 * and erased after its work has returned. Ending sets a closing flag under the mutex that guards
 * the entries, so a new worker is either seen by the end or refused. Essential work has its own
 * count and flag, because the wait for it has no bound; endProcess goes through that wait first.
 */
#include "core/workers.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velmorand::core {
namespace {

struct Registry {
    struct Entry {
        std::function<void()> stop;
        WorkerEnd end = WorkerEnd::Awaited;
    };

    std::mutex mutex;
    std::condition_variable ended;
    bool closing = false;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, Entry> running;

    int awaitedLocked() const {
        int count = 0;
        for (const auto& [id, entry] : running) {
            count += entry.end == WorkerEnd::Awaited ? 1 : 0;
        }
        return count;
    }

    void finished(std::uint64_t id) {
        const std::lock_guard lock(mutex);
        running.erase(id);
        ended.notify_all();
    }
};

// Never destroyed: workers may still end while the process leaves.
Registry& registry() {
    static auto* instance = new Registry;
    return *instance;
}

std::atomic<WorkerStarter> delegate = nullptr;

struct Essentials {
    std::mutex mutex;
    std::condition_variable ended;
    bool closing = false;
    int running = 0;
};

Essentials& essentials() {
    static auto* instance = new Essentials;
    return *instance;
}

bool startHere(WorkerSpec spec) {
    Registry& r = registry();
    std::uint64_t id = 0;
    {
        const std::lock_guard lock(r.mutex);
        if (r.closing) {
            return false;
        }
        // Entered before the thread exists, so an endWorkers call that comes in between still
        // finds the worker's stop and waits for it.
        id = r.nextId++;
        r.running.emplace(id, Registry::Entry{std::move(spec.stop), spec.end});
    }
    try {
        std::thread([id, name = spec.name, work = std::move(spec.work)]() mutable {
            ::pthread_setname_np(::pthread_self(), std::string(name).substr(0, 15).c_str());
            work();
            work = nullptr;  // what it captured goes before the worker counts as ended
            registry().finished(id);
        }).detach();
    } catch (const std::system_error&) {
        // No thread came of it: left in place, the entry would make endWorkers wait out its whole
        // bound.
        r.finished(id);
        return false;
    }
    return true;
}

}  // namespace

bool startWorker(WorkerSpec spec) {
    if (const WorkerStarter starter = delegate.load()) {
        return starter(std::move(spec));
    }
    return startHere(std::move(spec));
}

void useWorkerStarter(WorkerStarter starter) {
    // As its own delegate, startWorker would call itself without end, so it is stored as null,
    // which means starting here.
    delegate.store(starter == &startWorker ? nullptr : starter);
}

int endWorkers(std::chrono::milliseconds bound) {
    Registry& r = registry();
    std::vector<std::function<void()>> stops;
    {
        const std::lock_guard lock(r.mutex);
        r.closing = true;
        for (const auto& [id, entry] : r.running) {
            if (entry.stop) {
                // Copied, to be called without the mutex: a worker that ends meanwhile takes it in
                // finished() and erases its entry.
                stops.push_back(entry.stop);
            }
        }
    }
    for (const auto& stop : stops) {
        stop();
    }
    std::unique_lock lock(r.mutex);
    r.ended.wait_for(lock, bound, [&r] { return r.awaitedLocked() == 0; });
    return r.awaitedLocked();
}

int runningWorkers() {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    return int(r.running.size());
}

JoinableWorker::JoinableWorker(WorkerSpec spec) {
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> future = ended->get_future();
    spec.work = [work = std::move(spec.work), ended] {
        work();
        // This comes before the registry drops the entry, so join() can return while
        // runningWorkers() still counts this worker.
        ended->set_value();
    };
    if (startWorker(std::move(spec))) {
        ended_ = std::move(future);
    }
}

void JoinableWorker::join() {
    if (ended_.valid()) {
        // get() also leaves the future invalid, so a second join, or the destructor's, returns at
        // once.
        ended_.get();
    }
}

EssentialWork beginEssentialWork() {
    Essentials& e = essentials();
    const std::lock_guard lock(e.mutex);
    if (e.closing) {
        return nullptr;
    }
    ++e.running;
    // The pointer is only a token for a static object: the deleter frees nothing and lowers the
    // count when the last copy goes.
    return EssentialWork(static_cast<void*>(&e), [](void* held) {
        auto* all = static_cast<Essentials*>(held);
        const std::lock_guard lock(all->mutex);
        --all->running;
        all->ended.notify_all();
    });
}

void endEssentialWork() {
    Essentials& e = essentials();
    std::unique_lock lock(e.mutex);
    e.closing = true;
    e.ended.wait(lock, [&e] { return e.running == 0; });
}

bool processEnding() {
    Essentials& e = essentials();
    const std::lock_guard lock(e.mutex);
    return e.closing;
}

void endProcess(int status) {
    // Essential work goes first because it may still start workers, which endWorkers refuses from
    // its call on.
    endEssentialWork();
    endWorkers(workerEndBound);
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace velmorand::core
