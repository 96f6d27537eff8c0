#pragma once
// A picture shown at a fixed height in its own proportions, made smaller still when the width
// it is given cannot hold it: a wide picture never makes its form wider than the window.
#include <QImage>
#include <QLabel>

namespace gridlark {

class FittedPictureLabel : public QLabel {
    Q_OBJECT
public:
    explicit FittedPictureLabel(QWidget* parent = nullptr);

    // Shows `image` at most `height` pixels high; a null image shows nothing (or the label's text).
    void setImage(const QImage& image, int height);
    const QImage& image() const { return image_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refit();

    QImage image_;
    int height_ = 0;
};

}  // namespace gridlark
