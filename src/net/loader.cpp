/*
 * Loads the network module's shared library and hands out the net::Network it supplies. open()
 * keeps the outcome of the first attempt, and one mutex guards both that outcome and the chosen
 * path, so threads racing to open the module wait for a single load.
 */
#include "net/loader.h"

#include "core/program.h"
#include "core/workers.h"
#include "debug/stdstream.h"

#include <QFile>

#include <dlfcn.h>

#include <mutex>
#include <optional>

using namespace Qt::StringLiterals;

namespace velmorand::netmodule {
namespace {

struct ModuleState {
    std::mutex mutex;
    QString file;
    // Empty until the first open(); afterwards a success or an error, neither of which is tried
    // again.
    std::optional<core::Result<net::Network*>> opened;
};

ModuleState& state() {
    static ModuleState instance;
    return instance;
}

core::Result<net::Network*> openFile(const QString& file) {
    if (file.isEmpty()) {
        return core::fail(core::ErrorKind::Absent,
                          u"module réseau introuvable : le chemin du programme est illisible"_s);
    }
    // Every symbol is bound now: a module that does not fit this system fails here, not at a
    // later call. Its own symbols stay out of the program's sight.
    void* handle = ::dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror() describes the latest failure, so it is read before another dl call can replace
        // it.
        return core::fail(core::ErrorKind::Invalid, u"module réseau inutilisable : %1"_s.arg(
                                                        QString::fromLocal8Bit(::dlerror())));
    }
    const auto entry = reinterpret_cast<EntryPoint>(::dlsym(handle, entryPointName));
    net::Network* network =
        entry ? entry(apiRevision, buildId, &debug::WriteToStandardStream, &core::startWorker)
              : nullptr;
    // Reached both when the entry point is missing and when it returns null for the revision and
    // build passed to it.
    if (network == nullptr) {
        ::dlclose(handle);
        return core::fail(core::ErrorKind::Invalid,
                          u"module réseau %1 d'une autre compilation du programme"_s.arg(file));
    }
    // The handle is deliberately not closed on success: unloading would leave this pointer aimed
    // at unmapped code.
    return network;
}

}  // namespace

QString moduleBesideProgram() {
    return core::besideProgram(QString::fromLatin1(moduleFileName));
}

void useModuleFile(const QString& path) {
    ModuleState& s = state();
    const std::lock_guard lock(s.mutex);
    s.file = path;
}

core::Result<net::Network*> open() {
    ModuleState& s = state();
    const std::lock_guard lock(s.mutex);
    // The lock stays held throughout the load; an empty path selects the module beside the
    // program.
    if (!s.opened) {
        s.opened = openFile(s.file.isEmpty() ? moduleBesideProgram() : s.file);
    }
    return *s.opened;
}

}  // namespace velmorand::netmodule
