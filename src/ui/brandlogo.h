#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

#include <optional>

namespace velmorand::ui {

// Where the logo is taken from: "assets/logo_velmorand.png" in the working directory when the
// file system knows that path, else the same relative path beside the invocation path (its
// directory part, lexically cleaned). Without an invocation path, beside the executable.
QString logoPath(const std::optional<QString>& invocationPath);

// The picture drawn for screens of twice the pixel density, beside `path`: "name@2x.png".
QString twiceDensityPath(const QString& path);

// An image scaled to fit inside its area with its aspect ratio kept ("contain"), centred. On a
// screen of more than one device pixel per unit it draws the "@2x" picture beside `path` when
// there is one (read on first need), so that it is not an enlarged copy.
class ContainImage : public QWidget {
    Q_OBJECT
public:
    explicit ContainImage(const QString& path, QSize minimum, QWidget* parent = nullptr);
    QSize minimumSizeHint() const override { return minimum_; }
    QSize sizeHint() const override { return minimum_; }
    const QPixmap& pixmap() const { return pixmap_; }
    // The picture drawn at `devicePixelRatio`.
    const QPixmap& pixmapFor(qreal devicePixelRatio);
    const QString& path() const { return path_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString path_;
    QPixmap pixmap_;
    std::optional<QPixmap> twice_;
    QSize minimum_;
};

// The logo row of the main window's header: the logo centred between two expanding spacers.
QWidget* BrandLogo();

}  // namespace velmorand::ui
