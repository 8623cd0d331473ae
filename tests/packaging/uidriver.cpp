// Drives a running client through its windows, as a person would, by the widgets' object
// names. Loaded into the client with LD_PRELOAD by the end-to-end update test and the
// screenshot script; it does nothing unless VELMORAND_UIDRIVER_STEPS names steps:
//   signin=LOGIN:PASS  type LOGIN and PASS on the "Connexion" tab and click "Se connecter"
//   gear               click the main window's gear (opens Options)
//   maj                click "Vérifier les mises à jour" in the Options window
//   install            click "Installer" in the update window
//   uninstall          click "Désinstaller le logiciel" in the Options window
//   confirm            answer "Oui" in the confirmation dialog
//   password=TEXT      type TEXT into the password prompt (the program velmorand-askpass)
//   key=Return|Escape  press that key in the active prompt window
//   show=NAME          write the text of the visible label NAME
//   wait-status=TEXT   wait until the update window's status line reads TEXT
//   wait-idle          wait until the update window's buttons are usable again
//   wait-window=NAME   wait until the window whose object name is NAME shows
//   wait-text=NAME:T   wait until a shown label NAME reads a text starting with T
//   type=NAME:TEXT     put TEXT in the entry NAME, as typed
//   enter=NAME         press Enter in the widget NAME
//   grab=NAME:FILE     save a picture of the window whose object name is NAME to FILE
//   quit               quit the application
// Steps are separated by commas. The window system ("platform xcb", "platform wayland"),
// progress and any message box that shows up are written on standard error behind "uidriver: ".
#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace Qt::StringLiterals;

namespace {

void say(const QString& line) {
    std::fprintf(stderr, "uidriver: %s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

QWidget* visibleWindow(const QString& objectName) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->objectName() == objectName) {
            return w;
        }
    }
    return nullptr;
}

// A widget in the visible window named `window`, or in any visible window when it is empty.
template <class T>
T* find(const QString& window, const QString& name) {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->isVisible() && (window.isEmpty() || top->objectName() == window)) {
            if (T* widget = top->findChild<T*>(name)) {
                return widget;
            }
        }
    }
    return nullptr;
}

// A step as it may be written out: what is typed into the prompt stays out.
QString shown(const QString& step) {
    if (step.startsWith(u"password="_s)) {
        return u"password=…"_s;
    }
    if (step.startsWith(u"signin="_s)) {
        return step.first(step.indexOf(u':') < 0 ? step.size() : step.indexOf(u':')) + u":…"_s;
    }
    return step;
}

QPushButton* usable(QPushButton* button) {
    return button && button->isVisible() && button->isEnabled() ? button : nullptr;
}

// Key events as a keyboard makes them; ignored ones travel up to the window (Enter reaches the
// dialog's default button).
void press(QWidget* target, Qt::Key key, const QString& text = {}) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &up);
}

// Where the keyboard of the password prompt goes.
QWidget* promptFocus() {
    QWidget* prompt = visibleWindow(u"askpassWindow"_s);
    if (!prompt) {
        return nullptr;
    }
    return prompt->focusWidget() ? prompt->focusWidget() : prompt;
}

class Driver : public QObject {
public:
    explicit Driver(QStringList steps) : steps_(std::move(steps)) {
        say(u"platform "_s + QGuiApplication::platformName());
        // Two timers: a click may block in a local event loop (a check, a dialog), and a timer
        // never fires again while its own handler runs.
        stepTimer_.setInterval(100);
        connect(&stepTimer_, &QTimer::timeout, this, &Driver::step);
        dialogTimer_.setInterval(100);
        connect(&dialogTimer_, &QTimer::timeout, this, &Driver::watchDialogs);
        stepTimer_.start();
        dialogTimer_.start();
    }

private:
    // Runs the next step once the windows are ready for it.
    void step() {
        if (steps_.isEmpty()) {
            stepTimer_.stop();
            return;
        }
        const QString current = steps_.first();
        std::function<void()> action = ready(current);
        if (!action) {
            return;  // not yet: the next tick looks again
        }
        steps_.removeFirst();
        action();
        say(u"done "_s + shown(current));
    }

    // What the step does, or nothing while the windows are not ready for it.
    std::function<void()> ready(const QString& step) {
        const auto clicking = [](QPushButton* button) -> std::function<void()> {
            if (!usable(button)) {
                return {};
            }
            return [button] { button->click(); };
        };
        if (step == u"gear"_s) {
            return clicking(find<QPushButton>({}, u"gearBtn"_s));
        }
        if (step == u"maj"_s) {
            return clicking(find<QPushButton>(u"optionsWindow"_s, u"majBtn"_s));
        }
        if (step == u"install"_s) {
            return clicking(find<QPushButton>(u"updateWindow"_s, u"installBtn"_s));
        }
        if (step == u"uninstall"_s) {
            // Later: the confirmation and the removal wait in local loops, and this step's timer
            // must go on to answer the confirmation.
            QPushButton* button = usable(find<QPushButton>(u"optionsWindow"_s, u"uninstallBtn"_s));
            if (!button) {
                return {};
            }
            return [button] { QTimer::singleShot(0, button, &QPushButton::click); };
        }
        if (step == u"confirm"_s) {
            return clicking(find<QPushButton>(u"confirmDialog"_s, u"yesButton"_s));
        }
        if (step.startsWith(u"password="_s)) {
            QWidget* field = find<QLineEdit>(u"askpassWindow"_s, u"passwordEdit"_s);
            if (!field) {
                return {};
            }
            return [field, text = step.sliced(9)] {
                for (const QChar c : text) {
                    press(field, Qt::Key_unknown, QString(c));
                }
            };
        }
        if (step.startsWith(u"key="_s)) {
            const QString name = step.sliced(4);
            QWidget* target = promptFocus();
            if (!target || (name != u"Return"_s && name != u"Escape"_s)) {
                return {};
            }
            return [target, key = name == u"Return"_s ? Qt::Key_Return : Qt::Key_Escape] {
                press(target, key);
            };
        }
        if (step.startsWith(u"show="_s)) {
            const QLabel* label = find<QLabel>({}, step.sliced(5));
            if (!label) {
                return {};
            }
            return [name = step.sliced(5), text = label->text()] {
                say(u"label "_s + name + u": "_s + text);
            };
        }
        if (step.startsWith(u"signin="_s)) {
            return signingIn(step.sliced(7));
        }
        const auto* status = find<QLabel>(u"updateWindow"_s, u"statusLbl"_s);
        if (step == u"wait-idle"_s) {
            const bool idle = status && !status->text().isEmpty() &&
                              usable(find<QPushButton>(u"updateWindow"_s, u"installBtn"_s)) &&
                              usable(find<QPushButton>(u"updateWindow"_s, u"laterBtn"_s));
            return idle ? [] {} : std::function<void()>();
        }
        if (step.startsWith(u"wait-status="_s)) {
            const bool shown = status && status->text() == step.sliced(12);
            return shown ? [] {} : std::function<void()>();
        }
        if (step.startsWith(u"wait-window="_s)) {
            return visibleWindow(step.sliced(12)) ? [] {} : std::function<void()>();
        }
        if (step.startsWith(u"wait-text="_s)) {
            const auto [name, text] = nameAndValue(step.sliced(10));
            const auto* label = find<QLabel>({}, name);
            const bool shown = label && label->isVisible() && label->text().startsWith(text);
            return shown ? [] {} : std::function<void()>();
        }
        if (step.startsWith(u"type="_s)) {
            const auto [name, text] = nameAndValue(step.sliced(5));
            auto* entry = find<QLineEdit>({}, name);
            if (!entry || !entry->isVisible()) {
                return {};
            }
            return [entry, text] { entry->setText(text); };
        }
        if (step.startsWith(u"enter="_s)) {
            auto* widget = find<QWidget>({}, step.sliced(6));
            if (!widget || !widget->isVisible()) {
                return {};
            }
            return [widget] { press(widget, Qt::Key_Return); };
        }
        if (step.startsWith(u"grab="_s)) {
            return grabbing(step.sliced(5));
        }
        if (step == u"quit"_s) {
            return [] { QCoreApplication::quit(); };
        }
        return [this, step] {
            say(u"unknown step "_s + step);
            steps_.clear();
        };
    }

    static std::function<void()> signingIn(const QString& credentials) {
        const auto [loginText, passwordText] = nameAndValue(credentials);
        auto* login = find<QLineEdit>({}, u"loginEntry"_s);
        auto* password = find<QLineEdit>({}, u"passEntry"_s);
        QPushButton* button = usable(find<QPushButton>({}, u"connBtn"_s));
        if (!login || !password || !button) {
            return {};
        }
        return [=] {
            login->setText(loginText);
            password->setText(passwordText);
            button->click();
        };
    }

    // "NAME:VALUE", split at the first colon.
    static std::pair<QString, QString> nameAndValue(const QString& spec) {
        const qsizetype colon = spec.indexOf(u':');
        return colon < 0 ? std::pair{spec, QString()}
                         : std::pair{spec.first(colon), spec.sliced(colon + 1)};
    }

    static std::function<void()> grabbing(const QString& spec) {
        const qsizetype colon = spec.indexOf(u':');
        QWidget* window = visibleWindow(spec.first(std::max<qsizetype>(colon, 0)));
        if (colon < 0 || !window) {
            return {};
        }
        return [window, file = spec.sliced(colon + 1)] {
            if (!window->grab().save(file)) {
                say(u"cannot save "_s + file);
            }
        };
    }

    // A message box is not part of any planned path, but the confirmation a "confirm" step
    // answers: say what it shows and close it.
    void watchDialogs() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        const bool planned = box && box->objectName() == u"confirmDialog"_s && !steps_.isEmpty() &&
                             steps_.first() == u"confirm"_s;
        if (box && box->isVisible() && !planned) {
            say(u"dialog \""_s + box->windowTitle() + u"\": "_s + box->text());
            box->close();
        }
    }

    QStringList steps_;
    QTimer stepTimer_;
    QTimer dialogTimer_;
};

void arm() {
    const QString steps = qEnvironmentVariable("VELMORAND_UIDRIVER_STEPS");
    // The client started after an update must run on its own.
    qunsetenv("LD_PRELOAD");
    qunsetenv("VELMORAND_UIDRIVER_STEPS");
    if (steps.isEmpty()) {
        return;
    }
    QStringList written = steps.split(u',');
    std::transform(written.begin(), written.end(), written.begin(), shown);
    say(u"steps "_s + written.join(u','));
    // Once the event loop runs, the application is complete.
    QCoreApplication* app = QCoreApplication::instance();
    QTimer::singleShot(0, app, [app, steps] { (new Driver(steps.split(u',')))->setParent(app); });
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(arm)
