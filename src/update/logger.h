#pragma once

#include "debug/log.h"

#include <QString>

#include <atomic>
#include <memory>

namespace velmorand::update {

// The update log's directory: $HOME/.local/share/velmorand-client, or /tmp/velmorand-client
// when HOME is unset or empty (core/datadirs.h says why the session's differs).
QString dataDir();

// The update log: time-stamped lines appended to update.log and echoed on standard output
// behind "[MAJ] " (debug::WriteToStandardStream: a reader that stops reading holds nothing).
// Usable from any thread; nothing it does is ever reported.
class Logger {
public:
    // `fd` is an open, append-only descriptor, or -1 to write to standard output only.
    explicit Logger(int fd) : fd_(fd) {}
    ~Logger() = default;  // the file stays open until the process ends
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // printf-style: "%s" a text, "%d" a whole number, "%v" an error's text.
    template <class... A>
    void Log(const char* format, const A&... args) const {
        writeEntry(debug::format(format, {debug::Arg(args)...}));
    }
    void Close();

    bool hasFile() const { return fd_.load() >= 0; }

private:
    void writeEntry(const QString& message) const;

    std::atomic<int> fd_;
};

// Opens <dataDir()>/update.log for appending (directory made when missing, mode 0755). Never
// fails and never waits: a log that cannot be opened, or that is not a regular file of this user
// in a directory of this user (not a link), writes to standard output only.
std::shared_ptr<Logger> NewLogger();
// The same in another directory (tests).
std::shared_ptr<Logger> NewLoggerIn(const QString& dir);

}  // namespace velmorand::update
