/*
 * Shows a picture with markers, labels and a draft polygon, and turns mouse, touch and keys into
 * callbacks. startDecoding() decodes the bytes on a worker; until the first result aspect_ is
 * empty and a spinner is drawn. Markers are given as fractions of the picture, computeLayout()
 * turns them into box coordinates, and view_ maps the box to widget pixels for zoom and pan. The
 * widget does not change its configured markers: report() and the tap callbacks hand points to the
 * owner, who answers through setConfig(). Mouse and touch share pointerDown(), pointerMoved() and
 * pointerUp().
 */
#include "locations/annotated_picture.h"

#include "platform/picture_decoding.h"
#include "platform/worker.h"
#include "store/annotations/annotation_geometry.h"
#include "store/annotations/annotation_plan_renderer.h"

#include <QApplication>
#include <QBuffer>
#include <QFontMetricsF>
#include <QImageReader>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTouchEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QTimer>
#include <QVariantAnimation>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace gridlark {

namespace geo = annotation_geometry;
namespace style = annotation_style;

namespace {

constexpr double kMouseSlop = 4;  // widget pixels a press may move and still be a tap
// Widget pixels an arrow key moves a marker or the view; with Shift, kKeyStride times more.
constexpr double kKeyStep = 4;
constexpr double kKeyStride = 10;
constexpr double kKeyZoom = 1.5;  // the zoom factor of one + or - key

// width and height are those of the whole picture as displayed, even when image is reduced. image
// may be null while ok is true, when the size could be read but the pixels could not.
struct Decoded {
    QImage image;
    int width = 0;
    int height = 0;
    bool ok = false;
};

// Reads the picture's size from its header, then decodes it no larger than needed for display,
// so that a plan tens of thousands of pixels wide never exists whole in memory.
Decoded decode(QByteArray bytes) {
    Decoded out;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // read() then turns the picture upright by its orientation tag, but size() still gives the
    // stored sides, hence the swap below for quarter turns.
    reader.setAutoTransform(true);
    QSize size = reader.size();
    if (size.isValid() && (reader.transformation() & QImageIOHandler::TransformationRotate90)) size.transpose();
    if (size.isValid() && std::max(size.width(), size.height()) > AnnotatedPicture::kMaxDecodedSide) {
        // Halved until it fits: a JPEG decoder then scales while decoding, with no resampling
        // pass over a large intermediate picture.
        int divisor = 2;
        while (std::max(size.width(), size.height()) / divisor > AnnotatedPicture::kMaxDecodedSide) divisor *= 2;
        // A side five times the limit passes 2 and 4 and stops at 8. The division rounds up: 1001
        // by 2 gives 501.
        QSize scaled(std::max(1, (size.width() + divisor - 1) / divisor),
                     std::max(1, (size.height() + divisor - 1) / divisor));
        // The reader scales before it rotates, so the size goes back to the stored orientation.
        if (reader.transformation() & QImageIOHandler::TransformationRotate90) scaled.transpose();
        reader.setScaledSize(scaled);
    }
    // A PNG has no scaled decoding of its own: the reader would decode a large scan whole, or
    // refuse it beyond its memory limit; it is reduced row by row instead.
    QImage image = reader.scaledSize().isValid() && bytes.startsWith("\x89PNG")
                       ? decodePictureAt(bytes, reader.scaledSize())
                       : reader.read();
    // A picture whose header gives its size but that cannot be decoded here (a format without
    // scaled decoding beyond the reader's memory limit) keeps its ratio on the blank canvas, so
    // that its markers still sit where they belong.
    if (!size.isValid()) size = image.size();
    // Neither the header nor the pixels gave a size: ok stays false, and startDecoding() falls
    // back on a square blank canvas.
    if (!size.isValid() || size.width() <= 0 || size.height() <= 0) return out;
    out.width = size.width();
    out.height = size.height();
    if (!image.isNull()) out.image = image.convertToFormat(QImage::Format_RGB32);
    out.ok = true;
    return out;
}

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

}  // namespace

// One marker ready to paint and to hit-test, made by computeLayout(). Its rectangles are in box
// coordinates, before view_, so zooming and panning leave them valid.
struct AnnotatedPicture::Marker {
    AnnotationPoint point;
    QRectF rect;  // box coordinates
    QString label;
    QColor color;
    int pinIndex = -1;  // -1 for the current marker
    // Set for the current marker when it cannot be edited: thicker strokes and a larger label.
    bool emphasized = false;
    // Set for the current marker while it can be edited: its label then leaves room for the
    // handles.
    bool selected = false;
    std::optional<QRectF> labelBox;  // box coordinates
    AnnotationPlanRenderer::LabelText text;
    double fontSize = 0;
};

// What painting and hit-testing both work from, so that a tap meets the markers where they were
// drawn. It depends on the configuration, the widget's size and the decoded picture, not on view_.
struct AnnotatedPicture::Layout {
    QSizeF box;
    QRectF picture;
    // Factor on strokes, handles, fonts and gaps, from geo::fineFactor; 1 leaves them at their
    // nominal sizes.
    double fine = 1;
    QList<Marker> markers;  // in paint order
    int currentIndex = -1;  // position of the current marker in `markers`
};

AnnotatedPicture::Config AnnotatedPicture::thumbnail() {
    Config config;
    config.markerSize = 14;
    config.handleSize = 5;
    return config;
}

// zoomable also lets the view take the keyboard focus and delays taps until a double tap is ruled
// out; fineScale goes to geo::fineFactor together with the picture's pixel width.
AnnotatedPicture::Config AnnotatedPicture::fullSize() {
    Config config;
    config.zoomable = true;
    config.markerSize = 22;
    config.handleSize = 10;
    config.showLabels = true;
    config.fineScale = true;
    return config;
}

AnnotatedPicture::AnnotatedPicture(Config config, QWidget* parent)
    : QWidget(parent),
      config_(std::move(config)),
      zoomAnim_(new QVariantAnimation(this)),
      tapTimer_(new QTimer(this)),
      settleTimer_(new QTimer(this)) {
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    zoomAnim_->setDuration(200);
    zoomAnim_->setStartValue(0.0);
    zoomAnim_->setEndValue(1.0);
    connect(zoomAnim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        // Clamped at each step against the present size, since the widget may be resized while the
        // animation runs.
        view_ = geo::clampedView(geo::interpolated(zoomFrom_, zoomTo_, value.toDouble()), size());
        update();
    });
    settleTimer_->setSingleShot(true);
    // moving() restarts this timer, so the smooth repaint comes 150 ms after the last movement.
    settleTimer_->setInterval(150);
    connect(settleTimer_, &QTimer::timeout, this, [this] { settle(); });
    setAttribute(Qt::WA_AcceptTouchEvents);
    // Reached with Tab, the zoomable view takes the keys that its mouse gestures have; a click
    // leaves the focus where it was (the label being typed, say).
    setFocusPolicy(config_.zoomable ? Qt::TabFocus : Qt::NoFocus);
    // Fires when no second tap came in time. The pending tap is cleared before it is handled,
    // because the callbacks it runs may re-enter this widget.
    tapTimer_->setSingleShot(true);
    connect(tapTimer_, &QTimer::timeout, this, [this] {
        if (!pendingTap_) return;
        const QPointF at = *pendingTap_;
        pendingTap_.reset();
        handleTap(at);
    });
    startDecoding();
}

AnnotatedPicture::~AnnotatedPicture() = default;

void AnnotatedPicture::setConfig(Config config) {
    // Bytes count as the same by address and length, not by content: a QByteArray that shares the
    // decoded buffer is not decoded twice, while an equal copy in another buffer is decoded anew.
    // This must be worked out before config_ is overwritten.
    const bool sameBytes =
        config.bytes.has_value() == config_.bytes.has_value() &&
        (!config.bytes || (config.bytes->constData() == decodedData_ && config.bytes->size() == decodedSize_));
    config_ = std::move(config);
    // selectNeighbour() compares this count to learn whether its callback was answered.
    ++configCount_;
    setFocusPolicy(config_.zoomable ? Qt::TabFocus : Qt::NoFocus);
    invalidateLayout();
    if (!sameBytes) startDecoding();
    // During a drag the owner may call this after a report; gesturePoint_ must survive then, as
    // the next movement builds on it.
    if (!pressed_) gesturePoint_.reset();
    updateGeometry();
    update();
}

void AnnotatedPicture::startDecoding() {
    // The address of this token identifies the decoding. The coroutine below holds its own
    // reference, so the address cannot be reused while it runs, and a late result no longer
    // matches decodeGeneration_.
    auto generation = std::make_shared<int>(0);
    decodeGeneration_ = generation;
    // Without bytes there is nothing to wait for: a blank 4:3 canvas is ready at once.
    if (!config_.bytes) {
        decodedData_ = nullptr;
        decodedSize_ = -1;
        aspect_ = 4.0 / 3.0;
        pixelWidth_.reset();
        image_ = QImage();
        updateGeometry();
        emit ready();
        return;
    }
    // The former picture and its ratio stay in place until the new decoding ends, so the spinner
    // does not come back.
    decodedData_ = config_.bytes->constData();
    decodedSize_ = config_.bytes->size();
    QPointer<AnnotatedPicture> self(this);
    QByteArray bytes = *config_.bytes;
    // The lambda takes parameters instead of captures: they are copied into the coroutine's frame,
    // whereas captures would die with the temporary lambda at the end of this statement.
    spawn([](QPointer<AnnotatedPicture> self, std::shared_ptr<int> generation, QByteArray bytes) -> Task<void> {
        auto work = [bytes] { return decode(bytes); };
        Decoded decoded = co_await runOnWorker(work);
        // After the wait the widget may be destroyed or a newer decoding begun; either way the
        // result is dropped.
        if (!self || self->decodeGeneration_ != generation) co_return;
        if (decoded.ok) {
            self->aspect_ = double(decoded.width) / decoded.height;
            // The full width, not that of the reduced image: fine() works from the picture's own
            // resolution.
            self->pixelWidth_ = decoded.width;
            self->image_ = std::move(decoded.image);
        } else {
            self->aspect_ = 1.0;
            self->pixelWidth_.reset();
            self->image_ = QImage();
        }
        self->invalidateLayout();
        self->updateGeometry();
        self->update();
        emit self->ready();
    }(self, generation, bytes));
}

double AnnotatedPicture::fine() const { return geo::fineFactor(config_.fineScale, pixelWidth_); }

// Needs both a current marker and onChanged. With a marker but no callback, the marker is shown
// emphasized and cannot be dragged.
bool AnnotatedPicture::editing() const { return config_.current && config_.onChanged; }

QSize AnnotatedPicture::sizeHint() const {
    const double aspect = aspect_.value_or(4.0 / 3.0);
    // With only the height limited, the width follows it: a picture twice as wide as high under a
    // maximum of 150 asks for 300 by 150. Otherwise it asks for a width of 600, here 600 by 300.
    if (maximumHeight() < QWIDGETSIZE_MAX && maximumWidth() >= QWIDGETSIZE_MAX)
        return QSize(int(std::ceil(maximumHeight() * aspect)), maximumHeight());
    return QSize(600, int(std::ceil(600 / aspect)));
}

QSize AnnotatedPicture::minimumSizeHint() const { return QSize(40, 30); }

// The part of the widget that the picture fills, before zoom and pan. A ratio of 4:3 serves until
// the first decoding ends.
QRectF AnnotatedPicture::pictureRect() const {
    return geo::layoutPicture(double(width()), double(height()), aspect_.value_or(4.0 / 3.0)).picture;
}

// Takes fractions of the picture through the box to widget pixels: x 0.5 in a picture that starts
// at 100 and is 400 wide gives 300 in the box, and 600 when view_ doubles without an offset.
QPointF AnnotatedPicture::widgetPointOf(double x, double y) const {
    const QRectF picture = pictureRect();
    return view_.map(QPointF(picture.left() + x * picture.width(), picture.top() + y * picture.height()));
}

// Builds the pins in configuration order, then the current marker, and puts them into paint order
// at the end. Labels are measured in the same pass, as their boxes serve hit-testing as well as
// painting.
AnnotatedPicture::Layout AnnotatedPicture::computeLayout() const {
    Layout layout;
    layout.box = QSizeF(size());
    layout.picture = pictureRect();
    layout.fine = fine();
    const QSizeF picture = layout.picture.size();
    const QPointF offset = layout.picture.topLeft();
    const double f = layout.fine;
    QList<Marker> markers;
    markers.reserve(config_.pins.size() + 1);
    for (int i = 0; i < config_.pins.size(); ++i) {
        const MapPin& pin = config_.pins[i];
        Marker m{pin.point, geo::markerRect(pin.point, picture, config_.markerSize, f).translated(offset),
                 pin.label, style::markerColor(pin.point),
                 i,         false,
                 false,     std::nullopt,
                 {},        0};
        markers.append(std::move(m));
    }
    if (config_.current) {
        Marker m{*config_.current,
                 geo::markerRect(*config_.current, picture, config_.markerSize, f).translated(offset),
                 config_.currentLabel.value_or(QString()),
                 style::markerColor(*config_.current),
                 -1,
                 false,
                 false,
                 std::nullopt,
                 {},
                 0};
        // Exactly one of the two holds, so the current marker is drawn either with handles or
        // emphasized.
        m.selected = editing();
        m.emphasized = !editing();
        markers.append(std::move(m));
    }
    QList<QRectF> rects;
    rects.reserve(markers.size());
    for (const Marker& m : markers) rects.append(m.rect);
    // paintOrder works on rectangles listed in the same order as markers and returns indices into
    // them. The loop below moves each marker out by its index, so an index must not occur twice.
    const QList<int> order = geo::paintOrder(rects);
    layout.markers.reserve(markers.size());
    // Two label sizes at most: their fonts and metrics are made once.
    const QFont plainFont = style::labelFont(13 * f, this);
    const QFont emphasizedFont = style::labelFont(16 * f, this);
    const QFontMetricsF plainMetrics(plainFont);
    const QFontMetricsF emphasizedMetrics(emphasizedFont);
    for (int index : order) {
        Marker m = std::move(markers[index]);
        if (config_.showLabels && !m.label.isEmpty()) {
            m.fontSize = (m.emphasized ? 16 : 13) * f;
            const QFontMetricsF& metrics = m.emphasized ? emphasizedMetrics : plainMetrics;
            // The width given to the label is that of its marker, but at least 160 times the fine
            // factor, so that a small marker does not squeeze its text.
            m.text = AnnotationPlanRenderer::layoutLabel(m.label, m.emphasized ? emphasizedFont : plainFont,
                                                         std::max(m.rect.width(), 160 * f));
            const QSizeF boxSize = AnnotationPlanRenderer::labelBoxSize(m.text, metrics, f);
            const auto& p = m.point;
            // Without a pinned place the label sits centred below its marker. At a fine factor of
            // 1 the gap is 2, and with handles of 10 on a selected marker 2 + 5 = 7, which clears
            // the lower handles.
            if (!p.labelDx() || !p.labelDy()) {
                const double gap = 2 * f + (m.selected ? config_.handleSize * f / 2 : 0);
                m.labelBox = QRectF(m.rect.center().x() - boxSize.width() / 2, m.rect.bottom() + gap, boxSize.width(),
                                    boxSize.height());
            } else {
                // The pinned offset runs from the marker's centre to the label's centre, in
                // fractions of the picture: 0.4 + 0.1 in a picture 800 wide puts the label's
                // centre 400 right of the picture's left edge.
                const QPointF centre(offset.x() + (p.x() + *p.labelDx()) * picture.width(),
                                     offset.y() + (p.y() + *p.labelDy()) * picture.height());
                m.labelBox = QRectF(centre.x() - boxSize.width() / 2, centre.y() - boxSize.height() / 2,
                                    boxSize.width(), boxSize.height());
            }
        }
        // Taken before the append, when the list's size is the index this marker is about to get.
        if (m.pinIndex < 0) layout.currentIndex = int(layout.markers.size());
        layout.markers.append(std::move(m));
    }
    return layout;
}

// Built on first use and kept until a new configuration, a resize or a finished decoding
// invalidates it. A callback may bring a new configuration, so code must not use this reference
// after running one.
const AnnotatedPicture::Layout& AnnotatedPicture::layout() const {
    if (!layoutCache_) layoutCache_ = std::make_shared<const Layout>(computeLayout());
    return *layoutCache_;
}

// Sized in box coordinates, so handles grow with the zoom; pointerDown() makes up for handles that
// come out small on screen.
QRectF AnnotatedPicture::handleRect(QPointF centre, const Layout& layout) const {
    const double side = config_.handleSize * layout.fine;
    return QRectF(centre.x() - side / 2, centre.y() - side / 2, side, side);
}

void AnnotatedPicture::paintMarker(QPainter& painter, const Marker& m, const Layout& layout) const {
    const double f = layout.fine;
    // paintEvent() widens its visibility test by 8 fine units to match the larger of these; a
    // thicker stroke needs a larger margin there.
    const double strokeWidth = (m.emphasized ? 8 : 4) * f;
    if (m.point.isPolygon()) {
        QPolygonF polygon;
        const QList<double>& v = m.point.points();
        const QPointF offset = layout.picture.topLeft();
        // The list holds x and y in turn, as fractions of the picture; the bound on i + 1 ignores
        // a last x without its y.
        for (int i = 0; i + 1 < v.size(); i += 2)
            polygon << QPointF(offset.x() + v[i] * layout.picture.width(),
                               offset.y() + v[i + 1] * layout.picture.height());
        painter.setPen(QPen(m.color, strokeWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
        painter.setBrush(style::markerFill(m.color));
        painter.drawPolygon(polygon);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m.color);
        for (const QPointF& vertex : polygon) painter.drawEllipse(vertex, 3 * f, 3 * f);
    } else {
        painter.fillRect(m.rect, style::markerFill(m.color));
        // The border lies inside the box.
        AnnotationPlanRenderer::paintFrame(painter, m.rect, strokeWidth, m.color);
    }
    if (m.labelBox) {
        AnnotationPlanRenderer::paintLabelBox(painter, *m.labelBox, m.text, m.color, f);
    }
}

void AnnotatedPicture::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (!aspect_) {
        // A small spinner until the first decoding ends.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        const QRectF ring(width() / 2.0 - 9, height() / 2.0 - 9, 18, 18);
        // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock: this one
        // starts at the top and runs 270 degrees clockwise.
        painter.drawArc(ring, 90 * 16, -270 * 16);
        return;
    }
    const Layout& layout = this->layout();
    // Set before the transform, so the clip is the widget's rectangle in its own pixels.
    painter.setClipRect(rect());
    painter.setTransform(view_);
    // Smoothing is left out while a gesture or the zoom animation runs, when frames must come
    // quickly; state() is zero once the animation has stopped.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, !interacting_ && !zoomAnim_->state());
    if (!image_.isNull()) {
        // Only the part of the picture in view is drawn.
        const QRectF visible = view_.inverted().mapRect(QRectF(rect())).intersected(layout.picture);
        if (!visible.isEmpty()) {
            // Measured on the decoded image, which may be smaller than the original: 1600 image
            // pixels across a picture 400 wide give 4, so a view that starts 100 into the picture
            // reads from column 400.
            const double sx = image_.width() / layout.picture.width();
            const double sy = image_.height() / layout.picture.height();
            const QRectF source((visible.left() - layout.picture.left()) * sx,
                                (visible.top() - layout.picture.top()) * sy, visible.width() * sx,
                                visible.height() * sy);
            painter.drawImage(visible, image_, source);
        }
    } else {
        painter.setPen(QPen(style::blankBorderColor(), 1));
        painter.setBrush(style::blankFillColor());
        painter.drawRect(layout.picture.adjusted(0.5, 0.5, -0.5, -0.5));
    }
    painter.setRenderHint(QPainter::Antialiasing);
    // Not cut to the picture this time, as labels may lie outside it.
    const QRectF visible = view_.inverted().mapRect(QRectF(rect()));
    // Markers out of view are skipped: their rectangle and their vertices (a flat polygon is
    // drawn as a square that does not hold them) grown by the widest stroke, and their label.
    const double margin = 8 * layout.fine;
    for (const Marker& m : layout.markers) {
        QRectF extent = m.rect;
        if (m.point.isPolygon()) {
            const QRectF& picture = layout.picture;
            const AnnotationPoint& p = m.point;
            // x and y are the polygon's centre, w and h its extent; normalized() puts the corners
            // in order should an extent be negative.
            extent |= QRectF(picture.left() + (p.x() - p.w() / 2) * picture.width(),
                             picture.top() + (p.y() - p.h() / 2) * picture.height(), p.w() * picture.width(),
                             p.h() * picture.height())
                          .normalized();
        }
        extent.adjust(-margin, -margin, margin, margin);
        if (m.labelBox) extent = extent.united(*m.labelBox);
        if (extent.intersects(visible)) paintMarker(painter, m, layout);
    }
    const double f = layout.fine;
    const QPen handlePen(withAlpha(Qt::black, 0.87), 1 * f);
    // Handles are painted after the markers, so that no marker covers them.
    if (editing() && layout.currentIndex >= 0) {
        const Marker& current = layout.markers[layout.currentIndex];
        painter.setPen(handlePen);
        painter.setBrush(Qt::white);
        if (current.point.isPolygon()) {
            const QList<double>& v = current.point.points();
            for (int i = 0; i + 1 < v.size(); i += 2)
                painter.drawRect(handleRect(QPointF(layout.picture.left() + v[i] * layout.picture.width(),
                                                    layout.picture.top() + v[i + 1] * layout.picture.height()),
                                            layout));
        } else {
            // Eight handles: (hx + 1) / 2 turns -1, 0 and 1 into the left edge, the middle and the
            // right edge, likewise for hy, and the centre is skipped.
            for (int hy = -1; hy <= 1; ++hy)
                for (int hx = -1; hx <= 1; ++hx) {
                    if (hx == 0 && hy == 0) continue;
                    const QRectF& r = current.rect;
                    painter.drawRect(handleRect(
                        QPointF(r.left() + (hx + 1) / 2.0 * r.width(), r.top() + (hy + 1) / 2.0 * r.height()), layout));
                }
        }
        // These corners mark the label as movable; they do not resize it, since pointerDown()
        // treats a press in the label's box as a drag of the whole label.
        if (current.labelBox) {
            painter.setBrush(QColor::fromRgb(0xFFEB3B));
            const QRectF& b = *current.labelBox;
            for (QPointF corner : {b.topLeft(), b.topRight(), b.bottomLeft(), b.bottomRight()})
                painter.drawRect(handleRect(corner, layout));
        }
    }
    // Two numbers are one vertex, enough for the dot and the closing handle; the line needs two
    // vertices and stays open.
    if (config_.draftPolygon && config_.draftPolygon->size() >= 2) {
        const QList<double>& v = *config_.draftPolygon;
        QPolygonF line;
        for (int i = 0; i + 1 < v.size(); i += 2)
            line << QPointF(layout.picture.left() + v[i] * layout.picture.width(),
                            layout.picture.top() + v[i + 1] * layout.picture.height());
        const QColor colour = style::defaultMarkerColor();
        if (line.size() >= 2) {
            painter.setPen(QPen(colour, 4 * f, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
            painter.setBrush(Qt::NoBrush);
            painter.drawPolyline(line);
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        for (const QPointF& vertex : line) painter.drawEllipse(vertex, 3 * f, 3 * f);
        // handleTap() uses this same radius, with a minimum on screen, to recognise the tap that
        // closes the draft.
        const double radius = config_.handleSize * f;
        painter.setPen(QPen(withAlpha(Qt::black, 0.87), 2 * f));
        painter.setBrush(Qt::white);
        painter.drawEllipse(line.first(), radius, radius);
    }
    if (hasFocus()) {
        // The keyboard's focus: a frame round the view and, where Enter places a marker, a cross
        // at the centre, the spot it takes.
        painter.resetTransform();
        painter.setRenderHint(QPainter::Antialiasing, false);
        const QColor highlight = palette().color(QPalette::Highlight);
        painter.setPen(QPen(highlight, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
        if (config_.onPictureTap) {
            // The same point that keyPressEvent() passes to handleTap(). It is in widget pixels,
            // so it stays put while the picture zooms and pans beneath it.
            const QPointF c = QRectF(rect()).center();
            // A wide white stroke under a narrow black one keeps the cross visible on light and
            // dark pictures.
            for (const auto& [colour, width] : {std::pair{QColor(Qt::white), 4.0}, std::pair{QColor(Qt::black), 2.0}}) {
                painter.setPen(QPen(colour, width, Qt::SolidLine, Qt::FlatCap));
                painter.drawLine(c - QPointF(9, 0), c + QPointF(9, 0));
                painter.drawLine(c - QPointF(0, 9), c + QPointF(0, 9));
            }
        }
    }
}

void AnnotatedPicture::report(const AnnotationPoint& point) {
    // Stored before the callback runs, so that during a drag the next movement goes on from this
    // point whatever the owner hands back.
    gesturePoint_ = point;
    // The caller rebuilds this component from inside the callback: a copy of it runs.
    if (auto onChanged = config_.onChanged) onChanged(point);
}

// The base of a resize: the point last reported in this gesture or, at first, the current marker
// passed through geo::sizedFor. Requires a current marker.
AnnotationPoint AnnotatedPicture::gestureBase(const Layout& layout) const {
    if (gesturePoint_) return *gesturePoint_;
    return geo::sizedFor(*config_.current, layout.picture.size(), config_.markerSize, layout.fine);
}

void AnnotatedPicture::endGesture() { gesturePoint_.reset(); }

void AnnotatedPicture::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !aspect_) return;
    pointerDown(event->position());
    event->accept();
}

// Decides at once what a drag would move, in this order: handles or vertices, the label, the
// shape, then the view. Whether the press is a drag at all is settled in pointerMoved().
void AnnotatedPicture::pointerDown(QPointF position) {
    pressed_ = true;
    moved_ = false;
    drag_ = DragKind::none;
    pressPos_ = position;
    lastPos_ = pressPos_;
    // Kept so that cancelPress() can give it back if a second finger interrupts the drag.
    pressedCurrent_ = config_.current;
    const QPointF at = view_.inverted().map(pressPos_);
    // Handles answer within a few screen pixels, however small they are drawn.
    const double reach = std::max(config_.handleSize * fine() / 2, 6 / geo::zoomOf(view_));
    if (editing()) {
        const Layout& layout = this->layout();
        // editing() implies a current marker, and computeLayout() gives it an index, so
        // currentIndex is not -1 here.
        const Marker& current = layout.markers[layout.currentIndex];
        // A square test in box units. With handles of 10 and a fine factor of 1, reach is 6 at
        // zoom 1 and 5 at zoom 3, where 6 screen pixels are just 2 units.
        auto near = [&](QPointF centre) {
            return std::abs(centre.x() - at.x()) <= reach && std::abs(centre.y() - at.y()) <= reach;
        };
        if (current.point.isPolygon()) {
            const QList<double>& v = current.point.points();
            for (int i = 0; i + 1 < v.size() && drag_ == DragKind::none; i += 2) {
                if (near(QPointF(layout.picture.left() + v[i] * layout.picture.width(),
                                 layout.picture.top() + v[i + 1] * layout.picture.height()))) {
                    drag_ = DragKind::vertex;
                    dragHandle_ = i / 2;
                }
            }
        } else {
            const QRectF& r = current.rect;
            for (int hy = -1; hy <= 1 && drag_ == DragKind::none; ++hy)
                for (int hx = -1; hx <= 1 && drag_ == DragKind::none; ++hx) {
                    if (hx == 0 && hy == 0) continue;
                    if (near(QPointF(r.left() + (hx + 1) / 2.0 * r.width(), r.top() + (hy + 1) / 2.0 * r.height()))) {
                        drag_ = DragKind::resize;
                        // Packs both directions into one number, which pointerMoved() unpacks: the
                        // upper right handle, hx 1 and hy -1, is 2, and then 2 % 3 - 1 = 1 and 2 /
                        // 3 - 1 = -1.
                        dragHandle_ = (hy + 1) * 3 + hx + 1;
                    }
                }
        }
        if (drag_ == DragKind::none && current.labelBox && current.labelBox->contains(at)) drag_ = DragKind::label;
        if (drag_ == DragKind::none) {
            bool onShape = current.rect.contains(at);
            if (current.point.isPolygon()) {
                // Inside the polygon itself, so that a tap near an edge still adds a vertex.
                QPolygonF polygon;
                const QList<double>& v = current.point.points();
                for (int i = 0; i + 1 < v.size(); i += 2)
                    polygon << QPointF(layout.picture.left() + v[i] * layout.picture.width(),
                                       layout.picture.top() + v[i + 1] * layout.picture.height());
                onShape = polygon.containsPoint(at, Qt::OddEvenFill);
            }
            if (onShape) drag_ = DragKind::move;
        }
    }
    // Without zoom the kind stays none: movement then changes nothing, but it still keeps the
    // release from being a tap.
    if (drag_ == DragKind::none && config_.zoomable) drag_ = DragKind::view;
}

void AnnotatedPicture::mouseMoveEvent(QMouseEvent* event) {
    if (pressed_) pointerMoved(event->position());
}

void AnnotatedPicture::pointerMoved(QPointF pos) {
    // Closer than 4 pixels to the press it may still be a tap; once past, it stays a drag even if
    // the pointer returns. After a press at 100, 102 is ignored and 105 gives a step of 5.
    if (!moved_ && QLineF(pos, pressPos_).length() < kMouseSlop) return;
    if (!moved_) {
        // The drag starts from the pointer-down position.
        moved_ = true;
        lastPos_ = pressPos_;
    }
    const QPointF widgetDelta = pos - lastPos_;
    lastPos_ = pos;
    const double zoom = geo::zoomOf(view_);
    // Markers move in box units: 30 screen pixels at zoom 3 are 10. The view itself pans by the
    // undivided distance.
    const QPointF delta = widgetDelta / zoom;  // picture pixels
    if (drag_ == DragKind::view) {
        interacting_ = true;
        view_ = geo::panned(view_, widgetDelta, size());
        update();
        return;
    }
    // A callback during the drag may have taken the current marker or onChanged away.
    if (drag_ == DragKind::none || !editing()) return;
    const Layout& layout = this->layout();
    const QSizeF picture = layout.picture.size();
    switch (drag_) {
    case DragKind::move:
        // A moved point stays a point: given the size of its square on this screen, it became a
        // rectangle a few picture pixels wide that every smaller view (the form's thumbnail, the
        // printed plan) drew as a dot beside the other points' squares.
        report(geo::moved(gesturePoint_.value_or(*config_.current), delta, picture));
        break;
    case DragKind::resize:
        report(
            geo::resized(gestureBase(layout), dragHandle_ % 3 - 1, dragHandle_ / 3 - 1, delta, picture, layout.fine));
        break;
    case DragKind::vertex:
        report(geo::vertexDragged(gesturePoint_.value_or(*config_.current), dragHandle_, delta, picture));
        break;
    case DragKind::label: {
        AnnotationPoint base = gesturePoint_.value_or(*config_.current);
        // A label still in its automatic place is first pinned where it is drawn, so that it moves
        // from there instead of jumping. report() keeps the pinned point, so the following
        // movements skip this step.
        if (!base.labelDx() || !base.labelDy()) {
            const Marker& current = layout.markers[layout.currentIndex];
            if (!current.labelBox) return;
            base = geo::labelPinned(base, current.labelBox->center() - layout.picture.topLeft(), picture);
        }
        report(geo::labelMoved(base, delta, picture));
        break;
    }
    default: break;
    }
}

void AnnotatedPicture::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressed_) return;
    pointerUp(event->position());
}

void AnnotatedPicture::pointerUp(QPointF position) {
    pressed_ = false;
    // The press state is cleared before a tap is handled, because setConfig(), which a callback
    // may call, reads pressed_ to decide whether a gesture is still going on.
    const bool wasDrag = moved_;
    moved_ = false;
    drag_ = DragKind::none;
    if (interacting_) {
        interacting_ = false;
        update();
    }
    // The last movement already reported the final point, so the release just ends the gesture.
    if (wasDrag) {
        endGesture();
        return;
    }
    if (config_.zoomable) {
        // A second tap may follow: the tap waits for the double-tap time first.
        pendingTap_ = position;
        // handleTap() runs when this timer fires, unless a second tap, a second finger or a
        // cancelled touch stops it.
        tapTimer_->start(QApplication::doubleClickInterval());
    } else {
        handleTap(position);
    }
}

// Calls off the press and also a tap still waiting for the double-tap time, so that neither has an
// effect afterwards.
void AnnotatedPicture::cancelPress() {
    tapTimer_->stop();
    pendingTap_.reset();
    // gesturePoint_ is set once the drag has reported something; without it the owner's marker is
    // unchanged and there is nothing to give back.
    if (pressed_ && moved_ && gesturePoint_ && pressedCurrent_ && config_.onChanged) {
        // The marker goes back where it was before the finger moved it.
        auto onChanged = config_.onChanged;
        onChanged(*pressedCurrent_);
    }
    endGesture();
    pressed_ = false;
    moved_ = false;
    drag_ = DragKind::none;
    pressedCurrent_.reset();
}

bool AnnotatedPicture::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    // The touch is accepted and reported as handled, so Qt makes no mouse events of it, which
    // would run the same tap a second time.
    case QEvent::TouchEnd: touchEvent(static_cast<QTouchEvent*>(event)); return true;
    case QEvent::TouchCancel:
        // No TouchEnd follows a cancelled touch, so the press, the pinch and the coarse drawing
        // must all end here.
        cancelPress();
        touch_ = TouchState{};
        settle();
        return true;
    default: return QWidget::event(event);
    }
}

// One finger taps and drags as the mouse does. A second finger turns the touch into a pinch:
// the tap or drag of the first is called off (no marker is placed, a dragged marker goes back)
// and the two fingers zoom and pan the view; what is left of the touch does nothing.
void AnnotatedPicture::touchEvent(QTouchEvent* event) {
    event->accept();
    QList<QPointF> down;
    std::optional<QPointF> primary;
    // A lifted finger no longer counts as down, but its position is still wanted as primary, since
    // pointerUp() taps there.
    for (const QEventPoint& point : event->points()) {
        if (point.state() != QEventPoint::Released) down.append(point.position());
        if (point.id() == touch_.primaryId) primary = point.position();
    }
    if (event->type() == QEvent::TouchBegin) {
        touch_ = TouchState{};
        if (event->points().isEmpty() || !aspect_) {
            // spent makes the rest of this touch do nothing until the next TouchBegin resets it.
            touch_.spent = true;
            return;
        }
        const QEventPoint& first = event->points().first();
        touch_.primaryId = first.id();
        primary = first.position();
        // The second tap may land a little away from the first: with a start-drag distance of 10,
        // up to 40 pixels.
        if (config_.zoomable && pendingTap_ && down.size() == 1 &&
            QLineF(*pendingTap_, first.position()).length() <= QApplication::startDragDistance() * 4) {
            // The second tap of a double tap.
            tapTimer_->stop();
            pendingTap_.reset();
            toggleZoom(first.position());
            touch_.spent = true;
            return;
        }
        if (down.size() == 1) {
            pointerDown(first.position());
            return;
        }
    }
    if (down.size() >= 2 && !touch_.pinching && !touch_.spent) {
        cancelPress();
        // Stays set after the pinch, so that the finger left down neither drags nor taps.
        touch_.spent = true;
        if (config_.zoomable) {
            touch_.pinching = true;
            // Later updates are reckoned from this start rather than from the previous frame, so
            // clamping and rounding do not add up.
            touch_.from = {down[0], down[1]};
            touch_.viewFrom = view_;
            // A running zoom animation would overwrite view_ at its next step.
            zoomAnim_->stop();
        }
    }
    if (touch_.pinching) {
        if (down.size() >= 2) {
            const QLineF from(touch_.from[0], touch_.from[1]);
            const QLineF to(down[0], down[1]);
            // Fingers 100 apart that spread to 150 give 1.5; two that start at the same point give
            // 1, which avoids a division by zero.
            const double factor = from.length() > 0 ? to.length() / from.length() : 1.0;
            // The picture point under the fingers' first midpoint follows their midpoint.
            const QPointF content = touch_.viewFrom.inverted().map(from.center());
            // Limited before the offsets are worked out, so that they match the scale really used
            // when the zoom stops at a limit.
            const double scale = std::clamp(geo::zoomOf(touch_.viewFrom) * factor, geo::kMinZoom, geo::kMaxZoom);
            // Each offset puts content under the midpoint: content at 200, scaled by 2, with the
            // midpoint at 300, needs 300 - 400 = -100.
            view_ = geo::clampedView(QTransform(scale, 0, 0, scale, to.center().x() - content.x() * scale,
                                                to.center().y() - content.y() * scale),
                                     size());
            interacting_ = true;
            update();
        } else {
            touch_.pinching = false;
            settle();
        }
        return;
    }
    if (touch_.spent || !pressed_ || !primary) return;
    if (event->type() == QEvent::TouchEnd)
        pointerUp(*primary);
    else
        pointerMoved(*primary);
}

void AnnotatedPicture::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !config_.zoomable) return;
    // Qt sends press, release, double click, release. The first release left a pending tap, which
    // is dropped here, and with pressed_ false the last release is ignored.
    tapTimer_->stop();
    pendingTap_.reset();
    pressed_ = false;
    toggleZoom(event->position());
}

void AnnotatedPicture::toggleZoom(QPointF widgetPos) {
    doubleTapAt_ = widgetPos;
    const std::optional<QTransform> target = geo::zoomTarget(view_, doubleTapAt_);
    if (!target) return;
    // Starts from the view as it is now, so a double tap during the animation goes on without a
    // jump.
    zoomFrom_ = view_;
    zoomTo_ = *target;
    zoomAnim_->stop();
    zoomAnim_->setCurrentTime(0);
    zoomAnim_->start();
}

// Jumps to the animation's end; stopping alone would leave the view halfway.
void AnnotatedPicture::finishZoomAnimation() {
    if (zoomAnim_->state() == QAbstractAnimation::Running) {
        zoomAnim_->stop();
        view_ = geo::clampedView(zoomTo_, size());
        update();
    }
}

void AnnotatedPicture::setViewTransform(const QTransform& view) {
    view_ = geo::clampedView(view, size());
    moving();
}

void AnnotatedPicture::moving() {
    // Frames while the view moves skip the picture's smoothing; the view is drawn smooth once
    // it has been still for a moment.
    interacting_ = true;
    settleTimer_->start();
    update();
}

void AnnotatedPicture::settle() {
    settleTimer_->stop();
    // Also called where nothing has moved, as after a cancelled tap; there is nothing to redraw
    // then.
    if (!interacting_) return;
    interacting_ = false;
    update();
}

void AnnotatedPicture::wheelEvent(QWheelEvent* event) {
    if (!config_.zoomable) {
        // An ignored wheel event goes on to the parent, so a scroll area around the widget can
        // still scroll.
        event->ignore();
        return;
    }
    // A usual wheel notch is 120 units: 1.0015 to the 120th power is about 1.2, and -120 gives the
    // inverse.
    const double factor = std::pow(1.0015, event->angleDelta().y());
    view_ = geo::zoomedAbout(view_, event->position(), factor, size());
    moving();
    event->accept();
}

void AnnotatedPicture::resizeEvent(QResizeEvent*) {
    invalidateLayout();
    // The limits of the view depend on the widget's size, so an offset that fitted before may not
    // fit now.
    view_ = geo::clampedView(view_, size());
}

// In box coordinates, without zoom or pan; empty when there is no current marker or its label is
// not shown.
std::optional<QRectF> AnnotatedPicture::currentLabelBox() const {
    const Layout& layout = this->layout();
    if (layout.currentIndex < 0) return std::nullopt;
    return layout.markers[layout.currentIndex].labelBox;
}

// An index of -1 finds the current marker, which carries that index in the layout.
std::optional<QRectF> AnnotatedPicture::markerBox(int pinIndex) const {
    for (const Marker& m : layout().markers)
        if (m.pinIndex == pinIndex) return m.rect;
    return std::nullopt;
}

// Offers a tap to the draft's closing handle, the markers, the polygon being edited and then the
// picture, and stops at the first that takes it. Callbacks are copied before they run, since the
// owner may replace config_ from inside them.
void AnnotatedPicture::handleTap(QPointF widgetPos) {
    if (!aspect_) return;
    const QPointF at = view_.inverted().map(widgetPos);
    const Layout& layout = this->layout();
    const double f = layout.fine;
    // The closing handle of the draft is on top of everything.
    if (config_.draftPolygon && config_.draftPolygon->size() >= 2 && config_.onCloseDraft) {
        const QPointF first(layout.picture.left() + (*config_.draftPolygon)[0] * layout.picture.width(),
                            layout.picture.top() + (*config_.draftPolygon)[1] * layout.picture.height());
        // At least 6 screen pixels at any zoom, so that the handle can still be hit when it is
        // drawn small.
        const double radius = std::max(config_.handleSize * f, 6 / geo::zoomOf(view_));
        if (QLineF(at, first).length() <= radius) {
            auto onCloseDraft = config_.onCloseDraft;
            onCloseDraft();
            return;
        }
    }
    // Markers from the top down: a pin that takes taps gets it; the current label while
    // editing swallows it; anything else lets it through to the picture.
    for (auto it = layout.markers.crbegin(); it != layout.markers.crend(); ++it) {
        const Marker& m = *it;
        const bool onShape = m.rect.contains(at);
        const bool onLabel = m.labelBox && m.labelBox->contains(at);
        if (!onShape && !onLabel) continue;
        if (m.pinIndex >= 0 && config_.onPinTap) {
            auto onPinTap = config_.onPinTap;
            onPinTap(config_.pins[m.pinIndex]);
            return;
        }
        if (m.pinIndex < 0 && onLabel && !onShape && editing()) return;
        if (m.pinIndex >= 0) break;
        break;
    }
    const QPointF inPicture = at - layout.picture.topLeft();
    // A tap on a vertex is swallowed, one that inserts a vertex is reported as a change, and any
    // other goes on to the picture. onChanged runs without report(), since a tap leaves no gesture
    // to continue.
    if (editing() && config_.current->isPolygon()) {
        const geo::PolygonTapResult result = geo::tapOnPolygon(*config_.current, inPicture, layout.picture.size(),
                                                               geo::hitTolerance(config_.handleSize, f));
        if (result.kind == geo::PolygonTap::OnVertex) return;
        if (result.kind == geo::PolygonTap::Inserted && result.changed) {
            auto onChanged = config_.onChanged;
            onChanged(*result.changed);
            return;
        }
    }
    if (!config_.onPictureTap) return;
    if (const std::optional<AnnotationPoint> point =
            geo::pictureTap(config_.current, inPicture, layout.picture.size())) {
        auto onPictureTap = config_.onPictureTap;
        onPictureTap(*point);
    }
}

// The keys mirror the gestures: arrows move the chosen marker (or pan the view), Enter and
// Space tap the centre of the view, Page Down and Page Up tap the next and previous marker, and
// + - 0 zoom. What a key sets going is what the same gesture would have set going.
void AnnotatedPicture::keyPressEvent(QKeyEvent* event) {
    if (!aspect_) {
        QWidget::keyPressEvent(event);
        return;
    }
    // Keypad arrows carry the keypad flag, and Shift sets the step and may be needed to type +, so
    // neither counts as a modifier here.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
    const double step = kKeyStep * ((event->modifiers() & Qt::ShiftModifier) ? kKeyStride : 1);
    const QPointF centre = QRectF(rect()).center();
    QPointF arrow;
    switch (event->key()) {
    case Qt::Key_Left: arrow = QPointF(-step, 0); break;
    case Qt::Key_Right: arrow = QPointF(step, 0); break;
    case Qt::Key_Up: arrow = QPointF(0, -step); break;
    case Qt::Key_Down: arrow = QPointF(0, step); break;
    default: break;
    }
    if (!arrow.isNull() && mods == Qt::NoModifier) {
        if (editing()) {
            const Layout& layout = this->layout();
            // Divided by the zoom, a step looks the same at any zoom: 4 pixels at zoom 2 move the
            // marker 2 box units. A key press is a whole gesture, so it starts from the configured
            // marker and ends at once.
            report(geo::moved(*config_.current, arrow / geo::zoomOf(view_), layout.picture.size()));
            endGesture();
            revealCurrent();
        } else if (config_.zoomable) {
            // The content moves against the arrow, so Right shows what lies to the right; a press
            // pans 40 pixels, or 400 with Shift.
            view_ = geo::panned(view_, -arrow * kKeyStride, size());
            moving();
        }
        event->accept();
        return;
    }
    // Control passes, so that Ctrl with + or - zooms too; with Alt or Meta the key goes to the
    // base class.
    if (mods & ~Qt::ControlModifier) {
        QWidget::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (mods != Qt::NoModifier) break;
        // Six numbers are three vertices, the fewest that enclose an area. Space is left out, so
        // it still taps the centre while Enter closes the draft.
        if (config_.draftPolygon && config_.draftPolygon->size() >= 6 && config_.onCloseDraft &&
            event->key() != Qt::Key_Space) {
            auto onCloseDraft = config_.onCloseDraft;
            onCloseDraft();
        } else {
            handleTap(centre);
        }
        event->accept();
        return;
    case Qt::Key_PageDown:
    case Qt::Key_PageUp:
        if (mods != Qt::NoModifier || !config_.onPinTap) break;
        // The view follows only when a pin's callback was answered; the key is used up either way.
        if (selectNeighbour(event->key() == Qt::Key_PageDown)) revealCurrent();
        event->accept();
        return;
    case Qt::Key_Plus:
    case Qt::Key_Equal:
    case Qt::Key_Minus:
    case Qt::Key_0:
        if (!config_.zoomable) break;
        // Otherwise the animation's next step would undo the key.
        zoomAnim_->stop();
        if (event->key() == Qt::Key_0)
            view_ = QTransform();
        else
            view_ = geo::zoomedAbout(view_, centre, event->key() == Qt::Key_Minus ? 1 / kKeyZoom : kKeyZoom, size());
        moving();
        event->accept();
        return;
    default: break;
    }
    QWidget::keyPressEvent(event);
}

// Taps the pins that follow the current marker in turn until one is taken, wrapping round at the
// end. Returns false when there are no pins or none is taken. Requires onPinTap, which the caller
// checks.
bool AnnotatedPicture::selectNeighbour(bool forward) {
    const Layout& layout = this->layout();
    // Reading order: by the centre's row, then its column.
    auto before = [](QPointF a, QPointF b) { return a.y() < b.y() || (a.y() == b.y() && a.x() < b.x()); };
    QList<std::pair<QPointF, int>> pins;
    pins.reserve(config_.pins.size());
    for (const Marker& m : layout.markers)
        if (m.pinIndex >= 0) pins.append({m.rect.center(), m.pinIndex});
    // Pins with the very same centre fall back on their index, so that their order does not change
    // from one press to the next.
    std::sort(pins.begin(), pins.end(), [&](const auto& a, const auto& b) {
        return before(a.first, b.first) || (!before(b.first, a.first) && a.second < b.second);
    });
    if (!forward) std::reverse(pins.begin(), pins.end());
    // start becomes the first pin strictly past the current marker in the chosen direction, or 0
    // without a current marker. Past the last of 3 pins it is 3, and 3 % 3 starts over at the
    // first.
    qsizetype start = 0;
    if (layout.currentIndex >= 0) {
        const QPointF from = layout.markers[layout.currentIndex].rect.center();
        while (start < pins.size() && !(forward ? before(from, pins[start].first) : before(pins[start].first, from)))
            ++start;
    }
    // The caller takes a tap by handing a new configuration back; one it ignores (a marker of
    // another sheet) passes the turn to the next.
    const QList<MapPin> candidates = config_.pins;
    // The loop reads pins and candidates, both copies, because a callback may replace config_ and
    // with it the layout.
    for (qsizetype i = 0; i < pins.size(); ++i) {
        const int count = configCount_;
        auto onPinTap = config_.onPinTap;
        onPinTap(candidates[pins[(start + i) % pins.size()].second]);
        if (configCount_ != count) return true;
    }
    return false;
}

void AnnotatedPicture::revealCurrent() {
    const Layout& layout = this->layout();
    if (layout.currentIndex < 0) return;
    const QRectF shown = view_.mapRect(layout.markers[layout.currentIndex].rect);
    const QRectF box = QRectF(rect()).adjusted(8, 8, -8, -8);
    // A marker fully inside the widget, less a border of 8 pixels, leaves the view alone, so that
    // the picture does not shift with each arrow key.
    if (box.contains(shown)) return;
    view_ = geo::panned(view_, box.center() - shown.center(), size());
    moving();
}

void AnnotatedPicture::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // paintEvent() draws the focus frame and the cross from hasFocus(), so a change of focus needs
    // a repaint.
    update();
}

void AnnotatedPicture::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

}  // namespace gridlark
