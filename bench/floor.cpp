// The floor of the start-up benchmark: the least a Qt Widgets program does to show a window
// (an application, the Fusion style, a main window holding one label). Its size can be given so
// that it paints as many pixels as the window it is compared with.
//
//   velmorand-bench-floor [WIDTH HEIGHT]

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QStyleFactory>

using namespace Qt::StringLiterals;

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    app.setStyle(QStyleFactory::create(u"Fusion"_s));

    QMainWindow window;
    window.setWindowTitle(u"Floor"_s);
    auto* label = new QLabel(u"Velmorand"_s);
    label->setAlignment(Qt::AlignCenter);
    window.setCentralWidget(label);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 3) {
        window.resize(args[1].toInt(), args[2].toInt());
    }
    window.show();
    return app.exec();
}
