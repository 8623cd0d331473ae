// The client as desktop_client runs it, closing its own window after DELAY_MS the way Alt+F4
// does: quit_probe BASE_URL WS_URL DELAY_MS [signin|download]. With "signin" it presses
// "Se connecter" as soon as the window is shown, so that the close comes while the sign-in request
// waits; with "download" it starts a download of BASE_URL/pkg on a thread of its own, as the
// install task does. It writes "closing" on standard output just before it closes the window.
#include "app/mainwindow.h"
#include "app/singleinstance.h"
#include "config/settings.h"
#include "core/workers.h"
#include "net/net.h"

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

void signIn(QWidget* window) {
    window->findChild<QLineEdit*>(u"loginEntry"_s)->setText(u"demo"_s);
    window->findChild<QLineEdit*>(u"passEntry"_s)->setText(u"pw"_s);
    window->findChild<QPushButton*>(u"connBtn"_s)->click();
}

// A download that the close interrupts, on a thread of its own as the install task's.
void startDownload(const QString& baseUrl) {
    // A QString, not the string builder, which would keep a reference to `baseUrl`.
    auto download = [url = QString(baseUrl + u"/pkg"_s)] {
        velmorand::net::Request request;
        request.url = url;
        request.timeout = std::chrono::minutes(1);
        const auto ignored = velmorand::net::stream(
            request, 64 * 1024,
            {[](int, qint64, std::optional<std::chrono::seconds>) -> velmorand::core::Result<void> {
                 return {};
             },
             [](QByteArrayView) -> velmorand::core::Result<void> { return {}; }});
        Q_UNUSED(ignored);
    };
    velmorand::core::startWorker({"velmorand-probe", std::move(download), {}});
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(u"velmorand-client"_s);
    const QStringList args = QApplication::arguments();
    if (args.size() < 4) {
        qCritical("usage: quit_probe BASE_URL WS_URL DELAY_MS [signin]");
        return 2;
    }
    const int delay = args[3].toInt();
    const QString mode = args.value(4);
    const int status = velmorand::app::runSingleClient(
        velmorand::config::DesktopId, {}, [&]() -> velmorand::app::PendingWindow {
            auto window = std::make_unique<QMainWindow>();
            window->setWindowTitle(u"Velmorand - Client"_s);
            auto start = velmorand::app::composeUI(app, *window, {args[1], args[2]});
            QMainWindow* shown = window.get();
            return {std::move(window), [start, shown, delay, mode, base = args[1]] {
                        start();
                        if (mode == u"signin"_s) {
                            QTimer::singleShot(0, shown, [shown] { signIn(shown); });
                        } else if (mode == u"download"_s) {
                            startDownload(base);
                        }
                        QTimer::singleShot(delay, shown, [shown] {
                            std::fputs("closing\n", stdout);
                            std::fflush(stdout);
                            shown->close();
                        });
                    }};
        });
    velmorand::core::endProcess(status);
}
