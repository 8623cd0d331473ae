// The client as a user runs it, but talking to the dev server named on the command line
// instead of the build's own: desktop_client BASE_URL WS_URL. It stands beside the client in
// the build tree, so that it finds the logo the same way, and runs once per user as the client.
// DESKTOP_CLIENT_BUSY_BEFORE_MS holds its UI thread up before the window is shown,
// DESKTOP_CLIENT_BUSY_AFTER_MS once it is.
#include "app/instancebus.h"
#include "app/mainwindow.h"
#include "app/singleinstance.h"
#include "config/settings.h"
#include "core/workers.h"
#include "ui/theme.h"
#include "ui/translation.h"

#include <QApplication>
#include <QMainWindow>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

// A UI thread held up for the milliseconds named in the environment variable `name` (a cold font
// cache, a slow first paint), said on standard error as it begins.
void busyUiThread(const char* name) {
    const int ms = qEnvironmentVariableIntValue(name);
    if (ms <= 0) {
        return;
    }
    std::fprintf(stderr, "desktop_client: UI thread busy for %d ms\n", ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int main(int argc, char* argv[]) {
    velmorand::app::avoidSilentSessionBus();
    QApplication app(argc, argv);
    QApplication::setApplicationName(u"velmorand-client"_s);
    QApplication::setDesktopFileName(velmorand::config::DesktopId);
    velmorand::ui::installFrenchTranslation(app);
    velmorand::ui::installTheme(app, velmorand::ui::LightTheme());
    const QStringList args = QApplication::arguments();
    if (args.size() != 3) {
        qCritical("usage: desktop_client BASE_URL WS_URL");
        return 2;
    }

    const int status = velmorand::app::runSingleClient(
        velmorand::config::DesktopId, {}, [&app, &args]() -> velmorand::app::PendingWindow {
            auto window = std::make_unique<QMainWindow>();
            window->setWindowTitle(u"Velmorand - Client"_s);
            auto start = velmorand::app::composeUI(app, *window, {args[1], args[2]});
            busyUiThread("DESKTOP_CLIENT_BUSY_BEFORE_MS");
            return {std::move(window), [start] {
                        start();
                        QTimer::singleShot(0, [] { busyUiThread("DESKTOP_CLIENT_BUSY_AFTER_MS"); });
                    }};
        });
    velmorand::core::endProcess(status);  // as the client ends
}
