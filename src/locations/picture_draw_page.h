#pragma once
// A full page on which the user draws freehand strokes over a picture and burns them into it:
// the result is PNG bytes at the picture's own pixel size, or nothing when the user leaves.
// Strokes are kept in picture pixels, so zoom, pan, window size and the saved PNG agree.
#include "forms/route_page.h"
#include "ui/navigator.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QTransform>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QToolButton;
class QVariantAnimation;
class QVBoxLayout;

namespace gridlark {

class PictureDrawPage : public RoutePage, public PageLeaveGuard {
    Q_OBJECT
public:
    struct Stroke {
        QList<QPointF> points;  // picture pixels, never empty
        QColor color;
        double width = 0;  // picture pixels
    };
    struct Fit {
        QPointF offset;
        double scale = 1;
    };
    static const QList<QColor>& penColors();
    static const QList<double>& penWidths();  // fractions of the picture's width

    PictureDrawPage(QByteArray picture, QString title, QWidget* parent = nullptr);
    ~PictureDrawPage() override;
    // Completes with the PNG bytes after OK, nothing otherwise.
    static Task<std::optional<QByteArray>> show(QWidget* context, QByteArray picture, QString title);

    static Fit fit(QSizeF box, QSizeF picture);
    static QPointF toPicture(QPointF canvasPoint, const Fit& fit);
    // The picture with the strokes burnt in, at its own size.
    static QImage burn(const QImage& picture, const QList<Stroke>& strokes);
    static void paintStrokes(QPainter& painter, const QList<Stroke>& strokes, const Stroke* inProgress, QPointF offset,
                             double scale);
    // Test seam: replaces the PNG encoder (an empty answer is a failure).
    static void setEncoderForTests(std::function<QByteArray(const QImage&)> encoder);
    // The largest picture drawn on: 134 megapixels, 512 MB decoded (a 108-megapixel photo fits).
    static constexpr int kDecodeLimitMegabytes = 512;
    static constexpr qint64 kMaxPixels = qint64(kDecodeLimitMegabytes) * 1024 * 1024 / 4;

    QString title() const override { return windowTitle(); }
    void requestBack() override;
    Task<bool> mayLeave() override;

    // State, for the tests.
    bool isDecoded() const { return !picture_.isNull(); }
    const QImage& picture() const { return picture_; }
    std::optional<QString> decodeError() const { return decodeError_; }
    const QList<Stroke>& strokes() const { return strokes_; }
    const std::optional<Stroke>& strokeInProgress() const { return inProgress_; }
    bool isDirty() const { return !strokes_.isEmpty(); }
    bool isSaving() const { return saving_; }
    bool moveMode() const { return moveMode_; }
    QColor penColor() const { return penColor_; }
    double penWidth() const { return penWidth_; }
    QWidget* canvas() const { return canvas_; }
    const QTransform& viewTransform() const { return view_; }
    Fit currentFit() const;

    void setPenColor(const QColor& color);
    void setPenWidth(double fraction);
    void setMoveMode(bool on);
    void undo();
    void clearStrokes();
    Task<void> save();
    void finishZoomAnimation();

private:
    friend class DrawCanvas;
    Task<void> decode(QByteArray bytes);
    void buildBody();
    void rebuild();
    void pointerDown(QPointF canvasPos, QPointF screenPos);
    void pointerMove(QPointF canvasPos, QPointF screenPos, bool mouse);
    void pointerEnd(bool cancelled);
    void toggleZoom(QPointF at);
    void showColorMenu();
    void showWidthMenu();

    QImage picture_;
    std::optional<QString> decodeError_;
    QList<Stroke> strokes_;
    std::optional<Stroke> inProgress_;
    QColor penColor_;
    double penWidth_ = 0.009;
    bool moveMode_ = false;
    bool saving_ = false;
    int pointersDown_ = 0;
    bool tracked_ = false;
    QPointF downCanvas_;
    QPointF downScreen_;
    QPointF lastPan_;
    QTransform view_;
    QVariantAnimation* zoomAnim_;
    QTransform zoomFrom_;
    QTransform zoomTo_;

    QVBoxLayout* body_;
    QWidget* content_ = nullptr;
    QWidget* canvas_ = nullptr;
    QPushButton* ok_;
    QToolButton* move_ = nullptr;
    QToolButton* color_ = nullptr;
    QToolButton* width_ = nullptr;
    QToolButton* undo_ = nullptr;
    QToolButton* clear_ = nullptr;
};

}  // namespace gridlark
