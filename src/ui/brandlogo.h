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

// An image scaled to fit inside its area with its aspect ratio kept ("contain"), centred.
class ContainImage : public QWidget {
    Q_OBJECT
public:
    explicit ContainImage(const QString& path, QSize minimum, QWidget* parent = nullptr);
    QSize minimumSizeHint() const override { return minimum_; }
    QSize sizeHint() const override { return minimum_; }
    const QPixmap& pixmap() const { return pixmap_; }
    const QString& path() const { return path_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString path_;
    QPixmap pixmap_;
    QSize minimum_;
};

// The logo row of the main window's header: the logo centred between two expanding spacers.
QWidget* BrandLogo();

}  // namespace velmorand::ui
