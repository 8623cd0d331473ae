/*
 * Draws the program's own icons as vector shapes, rendered on demand. Each public function wraps a
 * drawing lambda in an engine that the returned QIcon owns. Whether Qt paints the icon or asks for
 * a pixmap, the engine's scaledPixmap() runs the lambda again on a fresh transparent pixmap.
 */
#include "ui/icons.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>

#include <cmath>
#include <functional>
#include <numbers>

namespace velmorand::ui {
namespace {

const QColor ink{0x16, 0x18, 0x1D};

// Paints the drawing afresh for every size and device pixel ratio asked, so that the icon is as
// sharp on a 2x screen as on a 1x one; `paint` draws on a 24 x 24 canvas.
class DrawnIconEngine : public QIconEngine {
public:
    explicit DrawnIconEngine(std::function<void(QPainter&)> paint) : paint_(std::move(paint)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        // A 24 x 24 rect on a 2x screen asks for 48 x 48 pixels, drawn back into the same rect. A
        // painter without a device counts as 1x.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(
            rect, scaledPixmap((QSizeF(rect.size()) * ratio).toSize(), mode, state, ratio));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    // Qt asks with `size` already in device pixels.
    QPixmap scaledPixmap(const QSize& pixels, QIcon::Mode mode, QIcon::State,
                         qreal scale) override {
        QPixmap pixmap(pixels);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // Width and height scale separately, so a size that is not square stretches the drawing.
        painter.scale(pixels.width() / 24.0, pixels.height() / 24.0);
        paint_(painter);
        // Painting must end before the pixmap is handed to the style and replaced.
        painter.end();
        if (mode == QIcon::Disabled && qApp) {
            QStyleOption option;
            option.palette = QApplication::palette();
            pixmap = QApplication::style()->generatedIconPixmap(mode, pixmap, &option);
        }
        // Set last: the style may return a new pixmap, and the drawing above counts in raw pixels.
        pixmap.setDevicePixelRatio(scale);
        return pixmap;
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
    QIconEngine* clone() const override { return new DrawnIconEngine(paint_); }
    QString key() const override { return QStringLiteral("velmorand-drawn"); }

private:
    std::function<void(QPainter&)> paint_;
};

QIcon drawn(std::function<void(QPainter&)> paint) {
    return QIcon(new DrawnIconEngine(std::move(paint)));
}

}  // namespace

QIcon gearIcon() {
    return drawn([](QPainter& p) {
        QPainterPath gear;
        constexpr int teeth = 8;
        // Sixteen steps of 22.5 degrees alternate tooth tips (even, radius 10.5) and gaps (odd,
        // radius 8). Each flat spans about 20.5 degrees, which leaves about 2 for the flank to the
        // next.
        for (int i = 0; i < teeth * 2; ++i) {
            const double angle = i * std::numbers::pi / teeth;
            const double radius = (i % 2 == 0) ? 10.5 : 8.0;
            const double spread = std::numbers::pi / teeth / 2.2;
            const QPointF a(12 + radius * std::cos(angle - spread),
                            12 + radius * std::sin(angle - spread));
            const QPointF b(12 + radius * std::cos(angle + spread),
                            12 + radius * std::sin(angle + spread));
            i == 0 ? gear.moveTo(a) : gear.lineTo(a);
            gear.lineTo(b);
        }
        gear.closeSubpath();
        gear.addEllipse(QPointF(12, 12), 3.5, 3.5);
        // With odd-even filling the inner circle, enclosed twice, becomes a hole whatever
        // direction the paths run.
        gear.setFillRule(Qt::OddEvenFill);
        p.fillPath(gear, ink);
    });
}

QIcon downloadIcon() {
    return drawn([](QPainter& p) {
        QPainterPath arrow;
        arrow.moveTo(10, 3);
        arrow.lineTo(14, 3);
        arrow.lineTo(14, 11);
        arrow.lineTo(18, 11);
        arrow.lineTo(12, 17);
        arrow.lineTo(6, 11);
        arrow.lineTo(10, 11);
        arrow.closeSubpath();
        p.fillPath(arrow, ink);
        // The bar starts at y = 19, two units below the arrow's tip.
        p.fillRect(QRectF(4, 19, 16, 2.5), ink);
    });
}

}  // namespace velmorand::ui
