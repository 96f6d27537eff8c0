#pragma once
// The one component that shows a plan with its location markers: a picture (or a blank canvas
// when the map row has none yet), the markers of other locations, one highlighted marker that
// the user may move, resize, reshape and relabel, and a pan-and-zoom view. It stores nothing:
// every change goes to the caller's callbacks, and the caller hands the changed marker back.
#include "store/annotations/annotation_loader.h"
#include "store/annotations/annotation_style.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QTransform>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>

class QTimer;
class QTouchEvent;
class QVariantAnimation;

namespace gridlark {

class AnnotatedPicture : public QWidget {
    Q_OBJECT
public:
    struct Config {
        std::optional<QByteArray> bytes;  // encoded picture; none draws the blank canvas
        QList<MapPin> pins;               // the other markers
        std::optional<AnnotationPoint> current;
        std::optional<QString> currentLabel;
        std::function<void(AnnotationPoint)> onPictureTap;
        std::function<void(AnnotationPoint)> onChanged;  // with `current`: editing is on
        std::function<void(MapPin)> onPinTap;
        bool zoomable = false;
        double markerSize = 22;
        bool showLabels = false;
        double handleSize = 10;
        std::optional<QList<double>> draftPolygon;  // x1, y1, x2, y2, ... of an open polygon
        std::function<void()> onCloseDraft;
        bool fineScale = false;
    };
    // The read-only thumbnail of forms and the full-size view of the location pages.
    static Config thumbnail();
    static Config fullSize();

    explicit AnnotatedPicture(Config config, QWidget* parent = nullptr);
    ~AnnotatedPicture() override;

    // A rebuild with new arguments: decoding restarts only for another byte array.
    void setConfig(Config config);
    const Config& config() const { return config_; }

    // Shared with the plan renderer.
    static double labelScaleFor(double width) { return annotation_style::labelScaleFor(width); }
    static QString labelFontFamily() { return annotation_style::labelFontFamily(); }
    static QColor blankFillColor() { return annotation_style::blankFillColor(); }
    static QColor blankBorderColor() { return annotation_style::blankBorderColor(); }

    // Longest side of the decoded picture kept for display: larger plans are decoded scaled.
    static constexpr int kMaxDecodedSide = 4096;

    // What is laid out, for the pages and the tests.
    bool isReady() const { return aspect_.has_value(); }
    std::optional<double> aspect() const { return aspect_; }
    std::optional<int> pixelWidth() const { return pixelWidth_; }
    double fine() const;
    // The picture rectangle in the component's box, before the zoom.
    QRectF pictureRect() const;
    // Box coordinates before the zoom -> widget coordinates.
    const QTransform& viewTransform() const { return view_; }
    QPointF toWidget(QPointF boxPoint) const { return view_.map(boxPoint); }
    // A relative picture position in widget coordinates.
    QPointF widgetPointOf(double x, double y) const;
    // The label box of the current marker in box coordinates, when one is drawn.
    std::optional<QRectF> currentLabelBox() const;
    // The box a marker is drawn in, in box coordinates: a pin's by its index in `pins`, the
    // current marker's with -1; none without that marker.
    std::optional<QRectF> markerBox(int pinIndex) const;
    // The size of the image decoded for display.
    QSize displayedImageSize() const { return image_.size(); }
    // Runs the zoom toggle's animation to its end at once (tests, benchmarks).
    void finishZoomAnimation();
    // Sets the view directly (benchmarks): limited as the user's gestures are.
    void setViewTransform(const QTransform& view);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // Decoding ended and the picture is laid out.
    void ready();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    struct Marker;
    struct Layout;
    enum class DragKind { none, view, move, resize, vertex, label };

    void startDecoding();
    // The markers laid out for the current arguments and size; panning and zooming reuse it.
    const Layout& layout() const;
    Layout computeLayout() const;
    void invalidateLayout() { layoutCache_.reset(); }
    bool editing() const;
    QRectF handleRect(QPointF centre, const Layout& layout) const;
    void report(const AnnotationPoint& point);
    // What a resize starts from: the marker, a point sized as its square on screen.
    AnnotationPoint gestureBase(const Layout& layout) const;
    void endGesture();
    void handleTap(QPointF widgetPos);
    // One pointer (the mouse, or the only finger of a touch) in widget coordinates.
    void pointerDown(QPointF position);
    void pointerMoved(QPointF position);
    void pointerUp(QPointF position);
    // Calls off the press under way: no tap follows, a dragged marker goes back.
    void cancelPress();
    void touchEvent(QTouchEvent* event);
    void moving();
    void settle();
    void toggleZoom(QPointF widgetPos);
    void paintMarker(QPainter& painter, const Marker& marker, const Layout& layout) const;
    // The keyboard's marker choice: the next (or previous) marker that takes taps in reading order
    // from the current one, wrapping around; false when none took it.
    bool selectNeighbour(bool forward);
    // Pans so that the current marker is in view after the keyboard chose or moved it.
    void revealCurrent();

    Config config_;
    std::optional<double> aspect_;
    std::optional<int> pixelWidth_;
    QImage image_;
    const char* decodedData_ = nullptr;  // identity of the byte array decoded or being decoded
    qsizetype decodedSize_ = -1;
    std::shared_ptr<int> decodeGeneration_;

    QTransform view_;
    QVariantAnimation* zoomAnim_;
    QTransform zoomFrom_;
    QTransform zoomTo_;
    std::optional<QPointF> doubleTapAt_;
    QTimer* tapTimer_;
    QTimer* settleTimer_;
    std::optional<QPointF> pendingTap_;

    struct TouchState {
        int primaryId = -1;
        bool spent = false;  // the touch can no longer tap or drag
        bool pinching = false;
        std::array<QPointF, 2> from;
        QTransform viewFrom;
    };
    TouchState touch_;
    std::optional<AnnotationPoint> pressedCurrent_;  // the current marker when the press began

    mutable std::shared_ptr<const Layout> layoutCache_;
    std::optional<AnnotationPoint> gesturePoint_;
    DragKind drag_ = DragKind::none;
    int dragHandle_ = -1;  // vertex index, or (hy + 1) * 3 + hx + 1 of a resize handle
    QPointF pressPos_;
    QPointF lastPos_;
    bool pressed_ = false;
    bool moved_ = false;
    bool interacting_ = false;  // fast painting while the view moves
    int configCount_ = 0;       // setConfig calls: tells whether a callback took a tap
};

}  // namespace gridlark
