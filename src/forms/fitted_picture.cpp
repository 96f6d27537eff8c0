/*
 * Scales a picture to a given height and shrinks it further when the label is too narrow, working
 * from the kept original so that repeated resizing does not blur it.
 */
#include "forms/fitted_picture.h"

namespace gridlark {

FittedPictureLabel::FittedPictureLabel(QWidget* parent) : QLabel(parent) {}

void FittedPictureLabel::setImage(const QImage& image, int height) {
    image_ = image;
    height_ = height;
    if (image_.isNull()) {
        setPixmap(QPixmap());
    } else {
        refit();
    }
    updateGeometry();
}

QSize FittedPictureLabel::sizeHint() const {
    if (image_.isNull() || image_.height() <= 0) return QLabel::sizeHint();
    // A picture of 800 by 400 at height 120 asks for 240 by 120. The lower limit of 1 saves very
    // narrow pictures from a width of zero.
    return {qMax(1, image_.width() * height_ / image_.height()), height_};
}

QSize FittedPictureLabel::minimumSizeHint() const {
    if (image_.isNull()) return QLabel::minimumSizeHint();
    return {1, height_};
}

void FittedPictureLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    if (!image_.isNull()) refit();
}

void FittedPictureLabel::refit() {
    // Before the first layout the label may have no width, and the preferred width stands in.
    const QSize room(qMax(1, contentsRect().width() > 0 ? contentsRect().width() : sizeHint().width()), height_);
    const QSize fitted = image_.size().scaled(room, Qt::KeepAspectRatio);
    // Setting a pixmap can cause another layout pass and resize, so an unchanged size stops here.
    if (!pixmap().isNull() && pixmap().size() == fitted) return;
    setPixmap(QPixmap::fromImage(image_.scaled(fitted, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

}  // namespace gridlark
