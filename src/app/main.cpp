#include "app/commandline.h"
#include "app/instancebus.h"
#include "app/mainwindow.h"
#include "app/singleinstance.h"
#include "config/settings.h"
#include "core/nodump.h"
#include "core/workers.h"
#include "debug/stdstream.h"
#include "ui/fontwarmup.h"
#include "ui/theme.h"
#include "ui/translation.h"

#include <QApplication>
#include <QMainWindow>

using namespace Qt::StringLiterals;

int main(int argc, char* argv[]) {
    velmorand::core::protectClientMemory();
    if (const auto status = velmorand::app::HandleCommandLine(argc, argv)) {
        return *status;
    }
    velmorand::debug::GuardQtMessages();
    velmorand::app::avoidSilentSessionBus();
    velmorand::ui::FontConfigWarmUp fonts;
    QApplication app(argc, argv);
    QApplication::setApplicationName(u"velmorand-client"_s);
    QApplication::setDesktopFileName(velmorand::config::DesktopId);
    velmorand::ui::installFrenchTranslation(app);
    velmorand::ui::installTheme(app, velmorand::ui::LightTheme());

    // A start while the user's client runs brings that one forward and ends here, before its
    // window is shown or any channel or update check starts.
    const int status = velmorand::app::runSingleClient(
        velmorand::config::DesktopId, [&fonts] { fonts.wait(); },
        [&app]() -> velmorand::app::PendingWindow {
            auto window = std::make_unique<QMainWindow>();
            window->setWindowTitle(u"Velmorand - Client"_s);
            auto start = velmorand::app::composeUI(app, *window);
            return {std::move(window), [start] { start(); }};
        });
    // Background work may still be inside libcurl or OpenSSL: the process ends without the exit
    // handlers that would tear those down under it.
    velmorand::core::endProcess(status);
}
