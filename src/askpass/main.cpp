// velmorand-askpass: the program sudo runs (SUDO_ASKPASS) to ask for the user's password in a
// window. sudo passes its prompt line as the first argument; the client names the reason in
// VELMORAND_ASKPASS_REASON. The password goes to standard output, followed by a newline, and
// nowhere else; cancelling or closing the window ends with status 1 and writes nothing.
#include "config/settings.h"
#include "core/nodump.h"
#include "ui/fontwarmup.h"
#include "ui/passwordprompt.h"
#include "ui/theme.h"

#include <QApplication>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

using namespace Qt::StringLiterals;

namespace {

// The client gives sudo an empty DISPLAY under a Wayland session without X11 (sudo wants one
// set before it runs askpass): draw on Wayland then.
void preferWaylandWithoutX11() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "wayland");
    }
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The password must not reach the disk: no core dump, no reading of this process's memory by
// other programs of the user (ptrace, /proc/PID/mem), whatever the build, and, where the
// memory-lock limit allows the whole process, no swap. A partial lock (MCL_FUTURE under a finite
// limit) would make later allocations fail, so under a limit only the answer's own buffer is
// locked.
void protectMemory() {
    velmorand::core::forbidCoreDumps();
    rlimit limit{};
    if (::getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY) {
        // Pages are locked as they are touched, not every page of every library mapped.
        ::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT);
    }
}

void lockAnswer(const QByteArray& answer) {
    ::mlock(answer.constData(), size_t(answer.capacity()));
}

}  // namespace

int main(int argc, char* argv[]) {
    protectMemory();
    // sudo waits on this prompt; when sudo goes (stopped by the client's bound), so does it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    preferWaylandWithoutX11();
    velmorand::ui::FontConfigWarmUp fonts;
    QApplication app(argc, argv);
    QApplication::setApplicationName(u"velmorand-askpass"_s);
    QApplication::setDesktopFileName(velmorand::config::DesktopId);
    velmorand::ui::installTheme(app, velmorand::ui::LightTheme());

    fonts.wait();
    const QString sudoPrompt = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    velmorand::ui::PasswordPrompt prompt(qEnvironmentVariable("VELMORAND_ASKPASS_REASON"),
                                         sudoPrompt);
    if (prompt.exec() != QDialog::Accepted) {
        return 1;
    }
    QByteArray answer = prompt.takePassword();
    answer.append('\n');
    lockAnswer(answer);
    const bool written = writeAll(STDOUT_FILENO, answer.constData(), size_t(answer.size()));
    ::explicit_bzero(answer.data(), size_t(answer.size()));
    return written ? 0 : 1;
}
