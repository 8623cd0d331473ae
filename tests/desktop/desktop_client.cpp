// The client as a user runs it, but talking to the dev server named on the command line
// instead of the build's own: desktop_client BASE_URL WS_URL. It stands beside the client in
// the build tree, so that it finds the logo the same way, and runs once per user as the client.
#include "app/mainwindow.h"
#include "app/singleinstance.h"
#include "config/config.h"
#include "core/workers.h"
#include "ui/theme.h"
#include "ui/translation.h"

#include <QApplication>
#include <QMainWindow>

using namespace Qt::StringLiterals;

int main(int argc, char* argv[]) {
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
        velmorand::config::DesktopId, {}, [&app, &args]() -> std::unique_ptr<QWidget> {
            auto window = std::make_unique<QMainWindow>();
            window->setWindowTitle(u"Velmorand - Client"_s);
            velmorand::app::buildUI(app, *window, {args[1], args[2]});
            window->show();
            return window;
        });
    velmorand::core::endProcess(status);  // as the client ends
}
