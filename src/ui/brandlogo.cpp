#include "ui/brandlogo.h"

#include "core/files.h"
#include "ui/access.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QPainter>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace velmorand::ui {
namespace {

const QString relativeLogo = u"assets/logo_velmorand.png"_s;

// The logo is a small picture installed with the program (root's) or the user's own. The path
// may be in any working directory, where someone else could have put a FIFO (reading it would wait
// for a writer for ever), a device or a huge file: only a regular file of at most this size is
// read, and it may decode to no more than a few megabytes. A link is followed: an installed asset
// may be one.
constexpr qint64 maxLogoFileSize = 1 << 20;
constexpr int maxLogoDecodedMiB = 16;

// The logo files are PNGs. Naming the format and turning detection off keeps Qt from loading
// every image-format plugin it has to ask whether one of them reads the file.
QPixmap readPng(const QString& path) {
    auto bytes = core::files::readFile(
        path,
        {.limit = maxLogoFileSize, .owner = core::files::Owner::UserOrRoot, .followLink = true});
    if (!bytes) {
        return {};
    }
    QBuffer buffer(&*bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    reader.setAutoDetectImageFormat(false);
    reader.setAllocationLimit(maxLogoDecodedMiB);
    return QPixmap::fromImageReader(&reader);
}

}  // namespace

QString logoPath(const std::optional<QString>& invocationPath) {
    struct stat info {};
    if (::stat(QFile::encodeName(relativeLogo).constData(), &info) == 0) {
        return relativeLogo;
    }
    const QString directory =
        invocationPath ? QFileInfo(*invocationPath).path() : QCoreApplication::applicationDirPath();
    return QDir::cleanPath(directory + u'/' + relativeLogo);
}

QString twiceDensityPath(const QString& path) {
    const QFileInfo info(path);
    const QString name = info.completeBaseName() + u"@2x."_s + info.suffix();
    return path.left(path.size() - info.fileName().size()) + name;
}

ContainImage::ContainImage(const QString& path, QSize minimum, QWidget* parent)
    : QWidget(parent), path_(path), pixmap_(readPng(path)), minimum_(minimum) {
    setMinimumSize(minimum);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

const QPixmap& ContainImage::pixmapFor(qreal devicePixelRatio) {
    if (devicePixelRatio <= 1.0 || pixmap_.isNull()) {
        return pixmap_;
    }
    if (!twice_) {
        twice_ = readPng(twiceDensityPath(path_));
        twice_->setDevicePixelRatio(2.0);
    }
    return twice_->isNull() ? pixmap_ : *twice_;
}

void ContainImage::paintEvent(QPaintEvent*) {
    const QPixmap& picture = pixmapFor(devicePixelRatioF());
    if (picture.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Fitted in units: a 2x picture covers the same area as the 1x one.
    const QSize fitted =
        picture.deviceIndependentSize().toSize().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                       fitted);
    painter.drawPixmap(target, picture);
}

QWidget* BrandLogo() {
    const QStringList args = QCoreApplication::arguments();
    const std::optional<QString> invocation =
        args.isEmpty() ? std::nullopt : std::optional<QString>(args.first());
    auto* row = new QWidget;
    row->setObjectName(u"brandLogo"_s);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    registerAccessibleRoles();
    auto* image = new ContainImage(logoPath(invocation), QSize(240, 56));
    image->setObjectName(u"logoImage"_s);
    image->setAccessibleName(u"Velmorand"_s);
    layout->addStretch(1);
    layout->addWidget(image);
    layout->addStretch(1);
    return row;
}

}  // namespace velmorand::ui
