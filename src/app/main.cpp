#include "app/mainwindow.h"
#include "debug/stdstream.h"
#include "ui/fontwarmup.h"
#include "ui/theme.h"
#include "ui/translation.h"

#include <QApplication>
#include <QMainWindow>

using namespace Qt::StringLiterals;

int main(int argc, char* argv[]) {
    velmorand::debug::GuardQtMessages();
    velmorand::ui::FontConfigWarmUp fonts;
    QApplication app(argc, argv);
    QApplication::setApplicationName(u"velmorand-client"_s);
    QApplication::setDesktopFileName(u"velmorand-client"_s);
    velmorand::ui::installFrenchTranslation(app);
    velmorand::ui::installTheme(app, velmorand::ui::LightTheme());

    fonts.wait();
    QMainWindow window;
    window.setWindowTitle(u"Velmorand - Client"_s);
    velmorand::app::buildUI(app, window);
    window.show();
    return app.exec();
}
