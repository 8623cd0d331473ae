#include "ui/brandlogo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace velmorand::ui {
namespace {

const QString relativeLogo = u"assets/logo_velmorand.png"_s;

}  // namespace

QString logoPath(const std::optional<QString>& invocationPath) {
    struct stat info {};
    if (::stat(QFile::encodeName(relativeLogo).constData(), &info) == 0) {
        return relativeLogo;
    }
    const QString directory = invocationPath ? QFileInfo(*invocationPath).path()
                                             : QCoreApplication::applicationDirPath();
    return QDir::cleanPath(directory + u'/' + relativeLogo);
}

ContainImage::ContainImage(const QString& path, QSize minimum, QWidget* parent)
    : QWidget(parent), path_(path), pixmap_(path), minimum_(minimum) {
    setMinimumSize(minimum);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void ContainImage::paintEvent(QPaintEvent*) {
    if (pixmap_.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QSize fitted = pixmap_.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                       fitted);
    painter.drawPixmap(target, pixmap_);
}

QWidget* BrandLogo() {
    const QStringList args = QCoreApplication::arguments();
    const std::optional<QString> invocation =
        args.isEmpty() ? std::nullopt : std::optional<QString>(args.first());
    auto* row = new QWidget;
    row->setObjectName(u"brandLogo"_s);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* image = new ContainImage(logoPath(invocation), QSize(240, 56));
    image->setObjectName(u"logoImage"_s);
    layout->addStretch(1);
    layout->addWidget(image);
    layout->addStretch(1);
    return row;
}

}  // namespace velmorand::ui
