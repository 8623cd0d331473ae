/*
 * Holds a piece of work back until a widget has been painted, then runs it once. A gate object
 * filters the widget's events and starts a timer at the first paint; for RunAnyway two further
 * timers cover a widget that stays hidden or unpainted. Whichever timer fires first empties the
 * stored work, and later ones find nothing to do.
 */
#include "ui/firstpaint.h"

#include <QEvent>
#include <QTimer>

#include <utility>

namespace velmorand::ui {

namespace {

constexpr auto unpaintedLimit = std::chrono::seconds(1);

class FirstPaintGate : public QObject {
public:
    FirstPaintGate(QWidget& widget, std::chrono::milliseconds delay, IfNotPainted notPainted,
                   std::function<void()> work)
        : QObject(&widget), delay_(delay), work_(std::move(work)) {
        widget.installEventFilter(this);
        if (notPainted == IfNotPainted::Skip) {
            return;
        }
        // A zero timer waits for the event loop, so the caller can still show the widget after
        // this call.
        QTimer::singleShot(0, this, [this, &widget] {
            if (!widget.isVisible()) {
                open();
            }
        });
        QTimer::singleShot(unpaintedLimit, this, &FirstPaintGate::open);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !painted_) {
            painted_ = true;
            // The filter sees the event before the widget paints, so even a zero delay must go
            // through a timer.
            QTimer::singleShot(delay_, Qt::PreciseTimer, this, &FirstPaintGate::open);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void open() {
        if (!work_) {
            return;
        }
        parent()->removeEventFilter(this);
        // Emptied before the call: if the work runs an event loop of its own, another timer cannot
        // start it again.
        std::exchange(work_, nullptr)();
        deleteLater();
    }

    std::chrono::milliseconds delay_;
    std::function<void()> work_;
    bool painted_ = false;
};

}  // namespace

void afterFirstPaint(QWidget& widget, std::chrono::milliseconds delay, IfNotPainted notPainted,
                     std::function<void()> work) {
    new FirstPaintGate(widget, delay, notPainted, std::move(work));
}

}  // namespace velmorand::ui
