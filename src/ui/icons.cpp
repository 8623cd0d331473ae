#include "ui/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>
#include <functional>
#include <numbers>

namespace velmorand::ui {
namespace {

const QColor ink{0x16, 0x18, 0x1D};

// Draws the icon at the usual sizes; `paint` draws on a 24 x 24 canvas.
QIcon drawn(const std::function<void(QPainter&)>& paint) {
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(size / 24.0, size / 24.0);
        paint(painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace

QIcon gearIcon() {
    return drawn([](QPainter& p) {
        QPainterPath gear;
        constexpr int teeth = 8;
        for (int i = 0; i < teeth * 2; ++i) {
            const double angle = i * std::numbers::pi / teeth;
            const double radius = (i % 2 == 0) ? 10.5 : 8.0;
            const double spread = std::numbers::pi / teeth / 2.2;
            const QPointF a(12 + radius * std::cos(angle - spread), 12 + radius * std::sin(angle - spread));
            const QPointF b(12 + radius * std::cos(angle + spread), 12 + radius * std::sin(angle + spread));
            i == 0 ? gear.moveTo(a) : gear.lineTo(a);
            gear.lineTo(b);
        }
        gear.closeSubpath();
        gear.addEllipse(QPointF(12, 12), 3.5, 3.5);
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
        p.fillRect(QRectF(4, 19, 16, 2.5), ink);
    });
}

}  // namespace velmorand::ui
