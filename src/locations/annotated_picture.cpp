#include "locations/annotated_picture.h"

#include "platform/worker.h"
#include "store/annotation_geometry.h"
#include "store/annotation_plan_renderer.h"

#include <QApplication>
#include <QBuffer>
#include <QImageReader>
#include <QMouseEvent>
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
    reader.setAutoTransform(true);
    QSize size = reader.size();
    if (size.isValid() && (reader.transformation() & QImageIOHandler::TransformationRotate90)) size.transpose();
    if (size.isValid() && std::max(size.width(), size.height()) > AnnotatedPicture::kMaxDecodedSide) {
        const double factor = double(AnnotatedPicture::kMaxDecodedSide) / std::max(size.width(), size.height());
        QSize scaled(std::max(1, int(std::lround(size.width() * factor))),
                     std::max(1, int(std::lround(size.height() * factor))));
        if (reader.transformation() & QImageIOHandler::TransformationRotate90) scaled.transpose();
        reader.setScaledSize(scaled);
    }
    QImage image = reader.read();
    // A picture whose header gives its size but that cannot be decoded here (a format without
    // scaled decoding beyond the reader's memory limit) keeps its ratio on the blank canvas, so
    // that its markers still sit where they belong.
    if (!size.isValid()) size = image.size();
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

struct AnnotatedPicture::Marker {
    AnnotationPoint point;
    QRectF rect;  // box coordinates
    QString label;
    QColor color;
    int pinIndex = -1;  // -1 for the current marker
    bool emphasized = false;
    bool selected = false;
    std::optional<QRectF> labelBox;  // box coordinates
    QString elided;
    double fontSize = 0;
};

struct AnnotatedPicture::Layout {
    QSizeF box;
    QRectF picture;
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
    : QWidget(parent), config_(std::move(config)), zoomAnim_(new QVariantAnimation(this)), tapTimer_(new QTimer(this)) {
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    zoomAnim_->setDuration(200);
    zoomAnim_->setStartValue(0.0);
    zoomAnim_->setEndValue(1.0);
    connect(zoomAnim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        view_ = geo::clampedView(geo::interpolated(zoomFrom_, zoomTo_, value.toDouble()), size());
        update();
    });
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
    const bool sameBytes = config.bytes.has_value() == config_.bytes.has_value() &&
                           (!config.bytes || (config.bytes->constData() == decodedData_ &&
                                              config.bytes->size() == decodedSize_));
    config_ = std::move(config);
    if (!sameBytes) startDecoding();
    if (!pressed_) gesturePoint_.reset();
    updateGeometry();
    update();
}

void AnnotatedPicture::startDecoding() {
    auto generation = std::make_shared<int>(0);
    decodeGeneration_ = generation;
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
    decodedData_ = config_.bytes->constData();
    decodedSize_ = config_.bytes->size();
    QPointer<AnnotatedPicture> self(this);
    QByteArray bytes = *config_.bytes;
    spawn([](QPointer<AnnotatedPicture> self, std::shared_ptr<int> generation, QByteArray bytes) -> Task<void> {
        auto work = [bytes] { return decode(bytes); };
        Decoded decoded = co_await runOnWorker(work);
        if (!self || self->decodeGeneration_ != generation) co_return;
        if (decoded.ok) {
            self->aspect_ = double(decoded.width) / decoded.height;
            self->pixelWidth_ = decoded.width;
            self->image_ = std::move(decoded.image);
        } else {
            self->aspect_ = 1.0;
            self->pixelWidth_.reset();
            self->image_ = QImage();
        }
        self->updateGeometry();
        self->update();
        emit self->ready();
    }(self, generation, bytes));
}

double AnnotatedPicture::fine() const { return geo::fineFactor(config_.fineScale, pixelWidth_); }

bool AnnotatedPicture::editing() const { return config_.current && config_.onChanged; }

QSize AnnotatedPicture::sizeHint() const {
    const double aspect = aspect_.value_or(4.0 / 3.0);
    if (maximumHeight() < QWIDGETSIZE_MAX && maximumWidth() >= QWIDGETSIZE_MAX)
        return QSize(int(std::ceil(maximumHeight() * aspect)), maximumHeight());
    return QSize(600, int(std::ceil(600 / aspect)));
}

QSize AnnotatedPicture::minimumSizeHint() const { return QSize(40, 30); }

QRectF AnnotatedPicture::pictureRect() const {
    return geo::layoutPicture(double(width()), double(height()), aspect_.value_or(4.0 / 3.0)).picture;
}

QPointF AnnotatedPicture::widgetPointOf(double x, double y) const {
    const QRectF picture = pictureRect();
    return view_.map(QPointF(picture.left() + x * picture.width(), picture.top() + y * picture.height()));
}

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
        Marker m{pin.point, geo::markerRect(pin.point, picture, config_.markerSize, f).translated(offset), pin.label,
                 style::markerColor(pin.point), i, false, false, std::nullopt, QString(), 0};
        markers.append(std::move(m));
    }
    if (config_.current) {
        Marker m{*config_.current,
                 geo::markerRect(*config_.current, picture, config_.markerSize, f).translated(offset),
                 config_.currentLabel.value_or(QString()), style::markerColor(*config_.current), -1, false, false,
                 std::nullopt, QString(), 0};
        m.selected = editing();
        m.emphasized = !editing();
        markers.append(std::move(m));
    }
    QList<QRectF> rects;
    rects.reserve(markers.size());
    for (const Marker& m : markers) rects.append(m.rect);
    const QList<int> order = geo::paintOrder(rects);
    layout.markers.reserve(markers.size());
    for (int index : order) {
        Marker m = std::move(markers[index]);
        if (config_.showLabels && !m.label.isEmpty()) {
            m.fontSize = (m.emphasized ? 16 : 13) * f;
            const QFont font = style::labelFont(m.fontSize, this);
            const QSizeF boxSize =
                AnnotationPlanRenderer::labelBoxSize(m.label, font, std::max(m.rect.width(), 160 * f), f, &m.elided);
            const auto& p = m.point;
            if (!p.labelDx() || !p.labelDy()) {
                const double gap = 2 * f + (m.selected ? config_.handleSize * f / 2 : 0);
                m.labelBox = QRectF(m.rect.center().x() - boxSize.width() / 2, m.rect.bottom() + gap, boxSize.width(),
                                    boxSize.height());
            } else {
                const QPointF centre(offset.x() + (p.x() + *p.labelDx()) * picture.width(),
                                     offset.y() + (p.y() + *p.labelDy()) * picture.height());
                m.labelBox = QRectF(centre.x() - boxSize.width() / 2, centre.y() - boxSize.height() / 2,
                                    boxSize.width(), boxSize.height());
            }
        }
        if (m.pinIndex < 0) layout.currentIndex = int(layout.markers.size());
        layout.markers.append(std::move(m));
    }
    return layout;
}

QRectF AnnotatedPicture::handleRect(QPointF centre, const Layout& layout) const {
    const double side = config_.handleSize * layout.fine;
    return QRectF(centre.x() - side / 2, centre.y() - side / 2, side, side);
}

void AnnotatedPicture::paintMarker(QPainter& painter, const Marker& m, const Layout& layout) const {
    const double f = layout.fine;
    const double strokeWidth = (m.emphasized ? 8 : 4) * f;
    if (m.point.isPolygon()) {
        QPolygonF polygon;
        const QList<double>& v = m.point.points();
        const QPointF offset = layout.picture.topLeft();
        for (int i = 0; i + 1 < v.size(); i += 2)
            polygon << QPointF(offset.x() + v[i] * layout.picture.width(), offset.y() + v[i + 1] * layout.picture.height());
        painter.setPen(QPen(m.color, strokeWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
        painter.setBrush(style::markerFill(m.color));
        painter.drawPolygon(polygon);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m.color);
        for (const QPointF& vertex : polygon) painter.drawEllipse(vertex, 3 * f, 3 * f);
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(style::markerFill(m.color));
        painter.drawRect(m.rect);
        // The border lies inside the box.
        painter.setPen(QPen(m.color, strokeWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
        painter.setBrush(Qt::NoBrush);
        const double inset = std::min(strokeWidth / 2, std::min(m.rect.width(), m.rect.height()) / 2);
        painter.drawRect(m.rect.adjusted(inset, inset, -inset, -inset));
    }
    if (m.labelBox) {
        AnnotationPlanRenderer::paintLabelBox(painter, *m.labelBox, m.elided, style::labelFont(m.fontSize, this), m.color,
                                              f);
    }
}

void AnnotatedPicture::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (!aspect_) {
        // A small spinner until the first decoding ends.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        const QRectF ring(width() / 2.0 - 9, height() / 2.0 - 9, 18, 18);
        painter.drawArc(ring, 90 * 16, -270 * 16);
        return;
    }
    const Layout layout = computeLayout();
    painter.setClipRect(rect());
    painter.setTransform(view_);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, !interacting_ && !zoomAnim_->state());
    if (!image_.isNull()) {
        // Only the part of the picture in view is drawn.
        const QRectF visible = view_.inverted().mapRect(QRectF(rect())).intersected(layout.picture);
        if (!visible.isEmpty()) {
            const double sx = image_.width() / layout.picture.width();
            const double sy = image_.height() / layout.picture.height();
            const QRectF source((visible.left() - layout.picture.left()) * sx, (visible.top() - layout.picture.top()) * sy,
                                visible.width() * sx, visible.height() * sy);
            painter.drawImage(visible, image_, source);
        }
    } else {
        painter.setPen(QPen(style::blankBorderColor(), 1));
        painter.setBrush(style::blankFillColor());
        painter.drawRect(layout.picture.adjusted(0.5, 0.5, -0.5, -0.5));
    }
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF visible = view_.inverted().mapRect(QRectF(rect()));
    for (const Marker& m : layout.markers) {
        QRectF extent = m.rect.adjusted(-8, -8, 8, 8);
        if (m.labelBox) extent = extent.united(*m.labelBox);
        if (m.point.isPolygon() || extent.intersects(visible)) paintMarker(painter, m, layout);
    }
    const double f = layout.fine;
    const QPen handlePen(withAlpha(Qt::black, 0.87), 1 * f);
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
            for (int hy = -1; hy <= 1; ++hy)
                for (int hx = -1; hx <= 1; ++hx) {
                    if (hx == 0 && hy == 0) continue;
                    const QRectF& r = current.rect;
                    painter.drawRect(handleRect(
                        QPointF(r.left() + (hx + 1) / 2.0 * r.width(), r.top() + (hy + 1) / 2.0 * r.height()), layout));
                }
        }
        if (current.labelBox) {
            painter.setBrush(QColor::fromRgb(0xFFEB3B));
            const QRectF& b = *current.labelBox;
            for (QPointF corner : {b.topLeft(), b.topRight(), b.bottomLeft(), b.bottomRight()})
                painter.drawRect(handleRect(corner, layout));
        }
    }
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
        const double radius = config_.handleSize * f;
        painter.setPen(QPen(withAlpha(Qt::black, 0.87), 2 * f));
        painter.setBrush(Qt::white);
        painter.drawEllipse(line.first(), radius, radius);
    }
}

void AnnotatedPicture::report(const AnnotationPoint& point) {
    gesturePoint_ = point;
    if (config_.onChanged) config_.onChanged(point);
}

AnnotationPoint AnnotatedPicture::gestureBase(const Layout& layout) const {
    if (gesturePoint_) return *gesturePoint_;
    return geo::sizedFor(*config_.current, layout.picture.size(), config_.markerSize, layout.fine);
}

void AnnotatedPicture::endGesture() { gesturePoint_.reset(); }

void AnnotatedPicture::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !aspect_) return;
    pressed_ = true;
    moved_ = false;
    drag_ = DragKind::none;
    pressPos_ = event->position();
    lastPos_ = pressPos_;
    const QPointF at = view_.inverted().map(pressPos_);
    // Handles answer within a few screen pixels, however small they are drawn.
    const double reach = std::max(config_.handleSize * fine() / 2, 6 / geo::zoomOf(view_));
    if (editing()) {
        const Layout layout = computeLayout();
        const Marker& current = layout.markers[layout.currentIndex];
        auto near = [&](QPointF centre) { return std::abs(centre.x() - at.x()) <= reach && std::abs(centre.y() - at.y()) <= reach; };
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
    if (drag_ == DragKind::none && config_.zoomable) drag_ = DragKind::view;
    event->accept();
}

void AnnotatedPicture::mouseMoveEvent(QMouseEvent* event) {
    if (!pressed_) return;
    const QPointF pos = event->position();
    if (!moved_ && QLineF(pos, pressPos_).length() < kMouseSlop) return;
    if (!moved_) {
        // The drag starts from the pointer-down position.
        moved_ = true;
        lastPos_ = pressPos_;
    }
    const QPointF widgetDelta = pos - lastPos_;
    lastPos_ = pos;
    const double zoom = geo::zoomOf(view_);
    const QPointF delta = widgetDelta / zoom;  // picture pixels
    if (drag_ == DragKind::view) {
        interacting_ = true;
        view_ = geo::panned(view_, widgetDelta, size());
        update();
        return;
    }
    if (drag_ == DragKind::none || !editing()) return;
    const Layout layout = computeLayout();
    const QSizeF picture = layout.picture.size();
    switch (drag_) {
    case DragKind::move:
        report(geo::moved(gestureBase(layout), delta, picture));
        break;
    case DragKind::resize:
        report(geo::resized(gestureBase(layout), dragHandle_ % 3 - 1, dragHandle_ / 3 - 1, delta, picture, layout.fine));
        break;
    case DragKind::vertex:
        report(geo::vertexDragged(gesturePoint_.value_or(*config_.current), dragHandle_, delta, picture));
        break;
    case DragKind::label: {
        AnnotationPoint base = gesturePoint_.value_or(*config_.current);
        if (!base.labelDx() || !base.labelDy()) {
            const Marker& current = layout.markers[layout.currentIndex];
            if (!current.labelBox) return;
            base = geo::labelPinned(base, current.labelBox->center() - layout.picture.topLeft(), picture);
        }
        report(geo::labelMoved(base, delta, picture));
        break;
    }
    default:
        break;
    }
}

void AnnotatedPicture::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressed_) return;
    pressed_ = false;
    const bool wasDrag = moved_;
    moved_ = false;
    drag_ = DragKind::none;
    if (interacting_) {
        interacting_ = false;
        update();
    }
    if (wasDrag) {
        endGesture();
        return;
    }
    if (config_.zoomable) {
        // A second tap may follow: the tap waits for the double-tap time first.
        pendingTap_ = event->position();
        tapTimer_->start(QApplication::doubleClickInterval());
    } else {
        handleTap(event->position());
    }
}

void AnnotatedPicture::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !config_.zoomable) return;
    tapTimer_->stop();
    pendingTap_.reset();
    pressed_ = false;
    toggleZoom(event->position());
}

void AnnotatedPicture::toggleZoom(QPointF widgetPos) {
    doubleTapAt_ = widgetPos;
    const std::optional<QTransform> target = geo::zoomTarget(view_, doubleTapAt_);
    if (!target) return;
    zoomFrom_ = view_;
    zoomTo_ = *target;
    zoomAnim_->stop();
    zoomAnim_->setCurrentTime(0);
    zoomAnim_->start();
}

void AnnotatedPicture::finishZoomAnimation() {
    if (zoomAnim_->state() == QAbstractAnimation::Running) {
        zoomAnim_->stop();
        view_ = geo::clampedView(zoomTo_, size());
        update();
    }
}

void AnnotatedPicture::setViewTransform(const QTransform& view) {
    view_ = geo::clampedView(view, size());
    update();
}

void AnnotatedPicture::wheelEvent(QWheelEvent* event) {
    if (!config_.zoomable) {
        event->ignore();
        return;
    }
    const double factor = std::pow(1.0015, event->angleDelta().y());
    view_ = geo::zoomedAbout(view_, event->position(), factor, size());
    update();
    event->accept();
}

void AnnotatedPicture::resizeEvent(QResizeEvent*) { view_ = geo::clampedView(view_, size()); }

std::optional<QRectF> AnnotatedPicture::currentLabelBox() const {
    const Layout layout = computeLayout();
    if (layout.currentIndex < 0) return std::nullopt;
    return layout.markers[layout.currentIndex].labelBox;
}

void AnnotatedPicture::handleTap(QPointF widgetPos) {
    if (!aspect_) return;
    const QPointF at = view_.inverted().map(widgetPos);
    const Layout layout = computeLayout();
    const double f = layout.fine;
    // The closing handle of the draft is on top of everything.
    if (config_.draftPolygon && config_.draftPolygon->size() >= 2 && config_.onCloseDraft) {
        const QPointF first(layout.picture.left() + (*config_.draftPolygon)[0] * layout.picture.width(),
                            layout.picture.top() + (*config_.draftPolygon)[1] * layout.picture.height());
        const double radius = std::max(config_.handleSize * f, 6 / geo::zoomOf(view_));
        if (QLineF(at, first).length() <= radius) {
            config_.onCloseDraft();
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
            config_.onPinTap(config_.pins[m.pinIndex]);
            return;
        }
        if (m.pinIndex < 0 && onLabel && !onShape && editing()) return;
        if (m.pinIndex >= 0) break;
        break;
    }
    const QPointF inPicture = at - layout.picture.topLeft();
    if (editing() && config_.current->isPolygon()) {
        const geo::PolygonTapResult result = geo::tapOnPolygon(
            *config_.current, inPicture, layout.picture.size(), geo::hitTolerance(config_.handleSize, f));
        if (result.kind == geo::PolygonTap::OnVertex) return;
        if (result.kind == geo::PolygonTap::Inserted && result.changed) {
            config_.onChanged(*result.changed);
            return;
        }
    }
    if (!config_.onPictureTap) return;
    if (const std::optional<AnnotationPoint> point = geo::pictureTap(config_.current, inPicture, layout.picture.size()))
        config_.onPictureTap(*point);
}

}  // namespace gridlark
