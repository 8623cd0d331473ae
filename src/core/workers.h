#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>

// Every background thread of the process starts here, named and counted, so that the end of the
// process can ask each to stop and know which ones still run: a thread still inside libcurl or
// OpenSSL while exit handlers tear those libraries down crashes the process on its way out.
namespace velmorand::core {

// What the end of the process does about a worker that still runs.
enum class WorkerEnd {
    // It may be inside libcurl or OpenSSL: it is asked to stop and awaited, within the bound.
    Awaited,
    // It can neither be stopped nor be hurt by the end (a proxy lookup blocked in libproxy's own
    // socket): it is left to the kernel.
    Abandoned,
};

struct WorkerSpec {
    // The thread's name, a string literal; the kernel keeps 15 characters.
    const char* name = "velmorand-work";
    std::function<void()> work;
    // Asks `work` to end soon; called from any thread, possibly after `work` returned, so it owns
    // (shares) what it touches.
    std::function<void()> stop;
    WorkerEnd end = WorkerEnd::Awaited;
};

// Runs `work` on a thread of its own. Its captures are destroyed on that thread before it counts
// as ended. Returns false, running nothing, once the process has begun to end or when no thread
// can be made.
bool startWorker(WorkerSpec spec);

// Refuses new workers, asks every running one to stop and waits until the awaited ones have ended
// or `bound` has passed. Returns how many awaited ones still run.
int endWorkers(std::chrono::milliseconds bound);

// How many workers run, awaited or not.
int runningWorkers();

// A worker its owner waits for, as it would join a thread: join() returns once `work` has
// returned, so `work` may use what the owner holds until then.
class JoinableWorker {
public:
    JoinableWorker() = default;
    // Starts `spec`; started() says whether it runs.
    explicit JoinableWorker(WorkerSpec spec);
    JoinableWorker(JoinableWorker&&) = default;
    // Waits for the worker it held first.
    JoinableWorker& operator=(JoinableWorker&& other) noexcept {
        join();
        ended_ = std::move(other.ended_);
        return *this;
    }
    // Waits for it, unless it was never started or already joined.
    ~JoinableWorker() { join(); }

    bool started() const { return ended_.valid(); }
    void join();

private:
    std::future<void> ended_;
};

// A shared library that carries its own copy of this file hands its workers to the program's
// count through the program's startWorker.
using WorkerStarter = bool (*)(WorkerSpec spec);
void useWorkerStarter(WorkerStarter starter);

// Work that the end of the process lets finish however long it takes (it has a bound of its own):
// a package transaction under way must end as the package manager ends it, not with the client.
// Held for as long as the returned value lives; null once the process has begun to end, and the
// work is then refused.
using EssentialWork = std::shared_ptr<void>;
EssentialWork beginEssentialWork();

// Refuses new essential work and waits until the running work has ended.
void endEssentialWork();

// Whether the process has begun to end (endEssentialWork was called): the person closed the
// client, and work that ends now must not bring it back.
bool processEnding();

// How long the end of the process waits for workers to stop.
inline constexpr std::chrono::milliseconds workerEndBound{300};

// Ends the process with `status` once the window and what it owns are gone: essential work
// finishes, the workers are stopped within workerEndBound, standard streams flushed, and the
// process leaves without running exit handlers or static destructors, which would tear libcurl and
// OpenSSL down under a worker that did not stop in time. Everything of the user's is written by
// then: the session file and the update log are written at once when they change.
[[noreturn]] void endProcess(int status);

}  // namespace velmorand::core
