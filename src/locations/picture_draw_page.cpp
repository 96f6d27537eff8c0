/*
 * Lets the user draw over a decoded picture and gives back a PNG with the strokes painted in.
 * Decoding and encoding run on a worker, and the page's coroutines resume afterwards to update the
 * widgets. DrawCanvas turns mouse, wheel and touch input into pointerDown, pointerMove and
 * pointerEnd calls or into changes of view_, and paints from the page's state. A point goes
 * through two mappings: the inverse of view_ gives canvas coordinates, then toPicture gives
 * picture pixels. After a change of strokes, pen or mode, rebuild() brings the buttons, the cursor
 * and the canvas into line.
 */
#include "locations/picture_draw_page.h"

#include "l10n/app_localizations.h"
#include "locations/locations_widgets.h"
#include "platform/worker.h"
#include "store/annotations/annotation_geometry.h"
#include "ui/confirm_dialog.h"
#include "ui/icons.h"
#include "ui/snack_bar_host.h"
#include "ui/theme.h"
#include "errors/app_exception.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFrame>
#include <QHBoxLayout>
#include <QHash>
#include <QImageReader>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QStyleHints>
#include <QToolButton>
#include <QTouchEvent>
#include <QVariantAnimation>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <cmath>

namespace gridlark {

namespace geo = annotation_geometry;

namespace {

// Accepts a null widget. The English fallback is static, so the returned reference stays valid.
const AppLocalizations& drawLocOf(const QWidget* widget) {
    if (const AppLocalizations* found = widget ? AppLocalizations::of(widget) : nullptr) return *found;
    static const AppLocalizationsEn english;
    return english;
}

// One encoder slot for the whole process, empty by default. While it is filled, encodePng uses it
// and save() does not go to the worker.
std::function<QByteArray(const QImage&)>& encoderOverride() {
    static std::function<QByteArray(const QImage&)> encoder;
    return encoder;
}

// Failure is reported as empty bytes, not as an exception; save() turns them into one.
QByteArray encodePng(const QImage& image) {
    if (encoderOverride()) return encoderOverride()(image);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return {};
    return png;
}

}  // namespace

// The drawing surface: the picture fitted into it, the strokes over it, and the pointer.
class DrawCanvas : public QWidget {
public:
    explicit DrawCanvas(PictureDrawPage* page) : QWidget(page), page_(page) {
        setObjectName(QStringLiteral("drawCanvas"));
        setMouseTracking(false);
        setCursor(Qt::CrossCursor);
        // Fingers come as touch points: the mouse events the toolkit would make instead carry
        // the first finger alone, so a second finger would go unseen and a pinch would draw.
        setAttribute(Qt::WA_AcceptTouchEvents);
    }

protected:
    // The picture is placed by the fit in canvas coordinates, and the painter's transform adds
    // zoom and pan on top. Strokes go through the same two steps, so they stay on the spot of the
    // picture where they were drawn.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setClipRect(rect());
        painter.setTransform(page_->view_);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setRenderHint(QPainter::Antialiasing);
        const PictureDrawPage::Fit fit = page_->currentFit();
        const QSizeF size = QSizeF(page_->picture_.size()) * fit.scale;
        const QRectF target(fit.offset, size);
        painter.drawImage(target, page_->picture_);
        painter.save();
        // Strokes may run past the picture's edge. Cutting them off here shows what the saved
        // image will hold, since burn() has no pixels out there.
        painter.setClipRect(target, Qt::IntersectClip);
        PictureDrawPage::paintStrokes(painter, page_->strokes_, page_->inProgress_ ? &*page_->inProgress_ : nullptr,
                                      fit.offset, fit.scale);
        painter.restore();
    }
    // Undoes zoom and pan. With a view that doubles and then shifts by -100, widget x 300 becomes
    // canvas x (300 + 100) / 2 = 200.
    QPointF canvasPos(QMouseEvent* event) const { return page_->view_.inverted().map(event->position()); }
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
        page_->pointerDown(canvasPos(event), event->globalPosition());
        // Panning measures in widget coordinates, not canvas ones: the view changes with each
        // step, and positions taken through it would shift as well.
        page_->lastPan_ = event->position();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!(event->buttons() & Qt::LeftButton)) return;
        if (page_->moveMode_) {
            page_->view_ = geo::panned(page_->view_, event->position() - page_->lastPan_, size());
            page_->lastPan_ = event->position();
            update();
            return;
        }
        // Selects the start distance in pointerMove: a pen or other non-mouse device gets the
        // longer one, an event without a device counts as a mouse.
        const bool mouse =
            event->pointingDevice() == nullptr || event->pointingDevice()->type() == QInputDevice::DeviceType::Mouse;
        page_->pointerMove(canvasPos(event), event->globalPosition(), mouse);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) page_->pointerEnd(false);
    }
    // Qt sends this event in place of the second press, so no pointerDown came before it. Both
    // this pointerEnd and the one from the release that follows are harmless, as the pointer count
    // stops at zero.
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
        page_->pointerEnd(true);
        page_->toggleZoom(event->position());
    }
    void wheelEvent(QWheelEvent* event) override {
        // The factor grows by powers, so turns multiply: a usual wheel notch of 120 gives
        // 1.0015^120, about 1.20, and a notch back about 0.84.
        page_->view_ =
            geo::zoomedAbout(page_->view_, event->position(), std::pow(1.0015, event->angleDelta().y()), size());
        update();
    }
    // Only the view needs adjusting to the new size: the fit is computed afresh when asked for,
    // and strokes are kept in picture pixels.
    void resizeEvent(QResizeEvent*) override { page_->view_ = geo::clampedView(page_->view_, size()); }

    bool event(QEvent* event) override {
        switch (event->type()) {
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel: touch(static_cast<QTouchEvent*>(event)); return true;
        default: return QWidget::event(event);
        }
    }

private:
    // Every finger counts as a pointer of its own; only the one that went down alone draws.
    void touch(QTouchEvent* event) {
        // An unaccepted TouchBegin would bring no further touch events for the gesture.
        event->accept();
        if (event->type() == QEvent::TouchCancel) {
            // One pointerEnd for each finger still down brings the page's count back to where it
            // was. Left too high, it would make the next single finger look like a second pointer,
            // and nothing could be drawn.
            for (qsizetype i = 0; i < fingers_.size(); ++i) page_->pointerEnd(true);
            fingers_.clear();
            return;
        }
        for (const QEventPoint& point : event->points()) {
            const QPointF canvas = page_->view_.inverted().map(point.position());
            switch (point.state()) {
            case QEventPoint::Pressed: {
                // Must be read before the insert below, which makes the map non-empty.
                const bool alone = fingers_.isEmpty();
                fingers_.insert(point.id(), point.position());
                page_->pointerDown(canvas, point.globalPosition());
                if (alone) {
                    drawingFinger_ = point.id();
                    page_->lastPan_ = point.position();
                    // The second tap is used up here: pointerEnd(true) takes back the pointerDown
                    // above, and removing the finger makes its later moves and release fall
                    // through the checks on fingers_.
                    if (isSecondTap(point)) {
                        page_->pointerEnd(true);
                        fingers_.remove(point.id());
                        page_->toggleZoom(point.position());
                    }
                }
                break;
            }
            case QEventPoint::Updated:
                if (!fingers_.contains(point.id())) break;
                fingers_[point.id()] = point.position();
                // With two fingers down nothing pans or draws. If the first one lifts, the other
                // fails the id check. If the first one stays, it may pan again, but it draws
                // nothing, since the second finger cleared tracked_.
                if (fingers_.size() != 1 || point.id() != drawingFinger_) break;
                if (page_->moveMode_) {
                    page_->view_ = geo::panned(page_->view_, point.position() - page_->lastPan_, size());
                    page_->lastPan_ = point.position();
                    update();
                } else {
                    page_->pointerMove(canvas, point.globalPosition(), false);
                }
                break;
            case QEventPoint::Released:
                // False for a finger already used up as a second tap, whose pointerEnd has been
                // called.
                if (!fingers_.remove(point.id())) break;
                page_->pointerEnd(false);
                if (fingers_.isEmpty()) {
                    lastTapAt_ = point.position();
                    lastTapTime_.start();
                }
                break;
            default: break;
            }
        }
    }
    // A finger that comes down alone soon after the last one left, near it, zooms like a
    // double click.
    bool isSecondTap(const QEventPoint& point) {
        const bool second = lastTapTime_.isValid() &&
                            lastTapTime_.elapsed() <= QGuiApplication::styleHints()->mouseDoubleClickInterval() &&
                            QLineF(point.position(), lastTapAt_).length() <= 40;
        // Forgetting the earlier tap keeps a third quick tap from pairing up again and zooming
        // straight back.
        if (second) lastTapTime_.invalidate();
        return second;
    }

    PictureDrawPage* page_;
    // Fingers now down, by touch point id, with their latest widget position. Each entry stands
    // for one pointerDown that still needs its pointerEnd.
    QHash<int, QPointF> fingers_;
    // The last finger that came down alone. It keeps its value after that finger lifts, so it
    // means something only together with fingers_.
    int drawingFinger_ = -1;
    QPointF lastTapAt_;
    QElapsedTimer lastTapTime_;
};

// The first colour is the pen a new page starts with, and the colour menu shows them in this
// order.
const QList<QColor>& PictureDrawPage::penColors() {
    static const QList<QColor> colors = {
        QColor::fromRgb(0xF44336), QColor::fromRgb(0xFF9800), QColor::fromRgb(0xFFEB3B), QColor::fromRgb(0x4CAF50),
        QColor::fromRgb(0x2196F3), QColor::fromRgb(0x9C27B0), QColor::fromRgb(0x000000), QColor::fromRgb(0xFFFFFF)};
    return colors;
}

// showWidthMenu pairs these by index with three names, so there must be three, thin to thick. On a
// picture 4000 pixels wide they give lines of 16, 36 and 72 pixels. The initial penWidth_ has to
// equal one of them for the menu to mark it.
const QList<double>& PictureDrawPage::penWidths() {
    static const QList<double> widths = {0.004, 0.009, 0.018};
    return widths;
}

// Stays in force for later pages too, until an empty function is set, which brings back the PNG
// encoder.
void PictureDrawPage::setEncoderForTests(std::function<QByteArray(const QImage&)> encoder) {
    encoderOverride() = std::move(encoder);
}

PictureDrawPage::PictureDrawPage(QByteArray picture, QString title, QWidget* parent)
    : RoutePage(parent), penColor_(penColors().first()), zoomAnim_(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("pictureDrawPage"));
    const AppLocalizations& loc = drawLocOf(parent);
    setWindowTitle(title.isEmpty() ? loc.drawOnPicture() : title);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, theme::scaffoldBackgroundColor());
    setPalette(pal);
    zoomAnim_->setDuration(200);
    zoomAnim_->setStartValue(0.0);
    zoomAnim_->setEndValue(1.0);
    // Runs from 0 to 1 between the two views that toggleZoom stores.
    connect(zoomAnim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        view_ = geo::interpolated(zoomFrom_, zoomTo_, value.toDouble());
        if (canvas_) canvas_->update();
    });

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QWidget* bar = topBar(this);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(10, 0, 10, 1);
    QPushButton* help = helpBadge(bar, loc.locationsHelp());
    connect(help, &QPushButton::clicked, this,
            [this] { openHelpDialog(this, QString(), {drawLocOf(this).drawHelp()}); });
    barRow->addWidget(help);
    barRow->addStretch();
    ok_ = pillButton(bar, loc.ok(), "okButton");
    connect(ok_, &QPushButton::clicked, this, [this] { spawn(save()); });
    barRow->addWidget(ok_);
    column->addWidget(bar);
    body_ = new QVBoxLayout;
    body_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(body_, 1);
    content_ = busyIndicator(this);
    body_->addWidget(content_, 0, Qt::AlignCenter);
    // The tool buttons and the canvas do not exist yet; this call serves to disable OK until there
    // is a picture and a stroke.
    rebuild();
    spawn(decode(std::move(picture)));
}

PictureDrawPage::~PictureDrawPage() = default;

Task<std::optional<QByteArray>> PictureDrawPage::show(QWidget* context, QByteArray picture, QString title) {
    auto* page = new PictureDrawPage(std::move(picture), std::move(title), context);
    // The context is the parent only during construction, where the localizations are looked up
    // through it. The page is then detached before it is pushed as a route.
    page->setParent(nullptr);
    const QVariant result = co_await pushRoute(context, page);
    // Leaving calls pop() without a value, so only the bytes that save() passes count as a result.
    if (result.typeId() != QMetaType::QByteArray) co_return std::nullopt;
    co_return result.toByteArray();
}

Task<void> PictureDrawPage::decode(QByteArray bytes) {
    // The page may be destroyed while the worker runs. After the co_await no member may be touched
    // until self has been checked.
    QPointer<PictureDrawPage> self(this);
    // The toolkit refuses to decode a picture of more than 128 MB (some 33 megapixels), so a
    // photo of a phone's higher resolutions could not be drawn on. The strokes are burnt into the
    // picture at its own size: the limit is raised to what such photos need, and a picture beyond
    // it is said to be too large rather than unreadable.
    if (QImageReader::allocationLimit() < kDecodeLimitMegabytes)
        QImageReader::setAllocationLimit(kDecodeLimitMegabytes);
    // A picture over the limit comes back with a null image, an empty error and a valid size; the
    // code after the wait tells it from an unreadable one by that size.
    struct Outcome {
        QImage image;
        QString error;
        QSize size;  // from the header, when it could be read
    };
    // The bytes are captured by value and no page member is used, so the work can outlive the
    // page.
    auto work = [bytes] {
        QByteArray data = bytes;
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        // Has to be set before read(): it turns the picture upright as its metadata asks. The size
        // from the header is the unturned one, but the pixel count is the same either way.
        reader.setAutoTransform(true);
        Outcome out;
        out.size = reader.size();
        // Checked before the pixels are decoded, so an oversized picture never takes up the
        // memory. 12000 x 9000 is 108,000,000 and passes, 12000 x 12000 is 144,000,000 and does
        // not. The qint64 keeps the product from overflowing an int.
        if (out.size.isValid() && qint64(out.size.width()) * out.size.height() > kMaxPixels) return out;
        out.image = reader.read();
        if (out.image.isNull()) out.error = reader.errorString();
        return out;
    };
    Outcome outcome = co_await runOnWorker(work);
    if (!self) co_return;
    if (outcome.image.isNull()) {
        const AppLocalizations& loc = drawLocOf(this);
        const bool tooLarge =
            outcome.size.isValid() && qint64(outcome.size.width()) * outcome.size.height() > kMaxPixels;
        // The decoder's own text is English only: it follows the sentence in the user's language.
        const QString text = tooLarge ? loc.drawPictureTooLarge(outcome.size.width(), outcome.size.height())
                                      : loc.drawPictureUnreadable() + QLatin1Char('\n') + outcome.error;
        decodeError_ = text;
        auto* label = new QLabel(text, this);
        label->setObjectName(QStringLiteral("decodeError"));
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        content_->hide();
        content_->deleteLater();
        content_ = label;
        body_->addWidget(label, 1);
    } else {
        // From here on isDecoded() is true. It has to come before buildBody(), whose canvas fits
        // and paints this image.
        picture_ = outcome.image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        buildBody();
    }
    rebuild();
}

// Swaps the busy indicator for the tools and the canvas. Until this has run the tool and canvas
// pointers are null, which is why rebuild() tests them.
void PictureDrawPage::buildBody() {
    const AppLocalizations& loc = drawLocOf(this);
    content_->hide();
    content_->deleteLater();
    content_ = new QWidget(this);
    auto* layout = new QVBoxLayout(content_);
    layout->setContentsMargins(0, 4, 0, 0);
    layout->setSpacing(0);
    auto* tools = new QHBoxLayout;
    tools->addStretch();
    move_ = toolButton(content_, IconRole::panHand, loc.drawMovePicture(), "moveButton");
    move_->setCheckable(true);
    // A click already flips the checkable button by itself. The handler flips moveMode_, and
    // rebuild() then sets the check mark from it, so the two cannot drift apart.
    connect(move_, &QToolButton::clicked, this, [this] { setMoveMode(!moveMode_); });
    color_ = toolButton(content_, IconRole::palette, loc.drawPenColour(), "penColorButton");
    connect(color_, &QToolButton::clicked, this, [this] { showColorMenu(); });
    width_ = toolButton(content_, IconRole::lineWeight, loc.drawLineWidth(), "penWidthButton");
    connect(width_, &QToolButton::clicked, this, [this] { showWidthMenu(); });
    undo_ = toolButton(content_, IconRole::undo, loc.drawUndo(), "undoButton");
    connect(undo_, &QToolButton::clicked, this, [this] { undo(); });
    // The key every editor undoes with, while the page is shown.
    undo_->setShortcut(QKeySequence::Undo);
    clear_ = toolButton(content_, IconRole::deleteOutline, loc.drawClear(), "clearButton");
    connect(clear_, &QToolButton::clicked, this, [this] { clearStrokes(); });
    for (QToolButton* b : {move_, color_, width_, undo_, clear_}) tools->addWidget(b);
    layout->addLayout(tools);
    auto* divider = new QFrame(content_);
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(QStringLiteral("color: #BDBDBD; margin: 4px 0;"));
    layout->addWidget(divider);
    canvas_ = new DrawCanvas(this);
    // The canvas becomes a child of the content for layout and deletion but keeps its own pointer
    // to the page.
    canvas_->setParent(content_);
    layout->addWidget(canvas_, 1);
    body_->addWidget(content_, 1);
}

// Derives what the controls show from the current state, so it may be called at any time, also
// before the tools exist. Every setter ends here instead of touching buttons itself.
void PictureDrawPage::rebuild() {
    const bool any = !strokes_.isEmpty();
    ok_->setEnabled(isDecoded() && any && !saving_);
    if (undo_) undo_->setEnabled(any);
    if (clear_) clear_->setEnabled(any);
    if (move_) {
        move_->setChecked(moveMode_);
        move_->setIcon(Icons::icon(IconRole::panHand, moveMode_ ? theme::appbarColor() : QColor::fromRgb(0x616161)));
    }
    if (color_) {
        // A white icon would hardly show on a light background, so the white pen gets the icon's
        // default colour.
        const bool white = penColor_ == QColor(Qt::white);
        color_->setIcon(white ? Icons::icon(IconRole::palette) : Icons::icon(IconRole::palette, penColor_));
    }
    if (canvas_) {
        canvas_->setCursor(moveMode_ ? Qt::OpenHandCursor : Qt::CrossCursor);
        canvas_->update();
    }
}

// The smaller ratio lets the whole picture fit, and the rest is split evenly. A 4000 x 2000
// picture in an 800 x 600 box has ratios 0.2 and 0.3: scale 0.2, drawn 800 x 400, offset (0, 100).
// Small pictures are enlarged. An empty picture gives offset 0 and scale 1.
PictureDrawPage::Fit PictureDrawPage::fit(QSizeF box, QSizeF picture) {
    if (picture.isEmpty()) return {};
    const double scale = std::min(box.width() / picture.width(), box.height() / picture.height());
    return {QPointF((box.width() - picture.width() * scale) / 2, (box.height() - picture.height() * scale) / 2), scale};
}

// Reverses fit(): with offset (0, 100) and scale 0.2, canvas point (400, 300) becomes picture
// point (2000, 1000). A canvas without width or height has scale 0, and dividing by 1 then avoids
// infinite coordinates.
QPointF PictureDrawPage::toPicture(QPointF canvasPoint, const Fit& fit) {
    return (canvasPoint - fit.offset) / (fit.scale > 0 ? fit.scale : 1);
}

PictureDrawPage::Fit PictureDrawPage::currentFit() const {
    return canvas_ ? fit(QSizeF(canvas_->size()), QSizeF(picture_.size())) : Fit{};
}

// Serves both the screen and burn(), so the saved lines look like the drawn ones; only offset and
// scale differ. The stroke in progress comes last, on top, where it will also lie once finished.
void PictureDrawPage::paintStrokes(QPainter& painter, const QList<Stroke>& strokes, const Stroke* inProgress,
                                   QPointF offset, double scale) {
    auto paint = [&](const Stroke& stroke) {
        if (stroke.points.isEmpty()) return;
        const double width = stroke.width * scale;
        // A path with a start and no line paints nothing, so a single point becomes a dot as wide
        // as the line.
        if (stroke.points.size() == 1) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(stroke.color);
            painter.drawEllipse(offset + stroke.points.first() * scale, width / 2, width / 2);
            return;
        }
        painter.setPen(QPen(stroke.color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        QPainterPath path(offset + stroke.points.first() * scale);
        // One path for the whole stroke lets the pen round the corners where its pieces meet.
        for (qsizetype i = 1; i < stroke.points.size(); ++i) path.lineTo(offset + stroke.points[i] * scale);
        painter.drawPath(path);
    };
    for (const Stroke& stroke : strokes) paint(stroke);
    if (inProgress) paint(*inProgress);
}

// Strokes are already in picture pixels, hence offset 0 and scale 1. The argument is left
// unchanged: painting detaches the result from any pixels they share.
QImage PictureDrawPage::burn(const QImage& picture, const QList<Stroke>& strokes) {
    QImage out = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    paintStrokes(painter, strokes, nullptr, QPointF(0, 0), 1);
    painter.end();
    return out;
}

// Only notes where the pointer went down; the stroke itself begins in pointerMove. The count goes
// up in move mode as well, because pointerEnd lowers it for every pointer.
void PictureDrawPage::pointerDown(QPointF canvasPos, QPointF screenPos) {
    ++pointersDown_;
    if (pointersDown_ > 1) {
        // A second pointer always ends drawing, so that a pinch never draws.
        inProgress_.reset();
        tracked_ = false;
        return;
    }
    if (moveMode_) return;
    tracked_ = true;
    downCanvas_ = canvasPos;
    downScreen_ = screenPos;
}

void PictureDrawPage::pointerMove(QPointF canvasPos, QPointF screenPos, bool mouse) {
    if (!tracked_ || picture_.isNull()) return;
    const Fit f = currentFit();
    if (!inProgress_) {
        // The distance is measured on the screen, so zoom does not alter it. Below it a tap or the
        // start of a pinch leaves no mark; fingers shake more than a mouse and need the longer
        // way.
        const double threshold = mouse ? 2 : 36;
        if (QLineF(screenPos, downScreen_).length() < threshold) return;
        // The stroke starts at the point of the press, so the way to the threshold is not lost.
        // Colour and width are fixed now, and later pen changes leave it as it is: 0.009 on a
        // picture 4000 wide is 36 pixels.
        inProgress_ = Stroke{{toPicture(downCanvas_, f)}, penColor_, penWidth_ * picture_.width()};
    }
    inProgress_->points.append(toPicture(canvasPos, f));
    if (canvas_) canvas_->update();
}

// Expected once for each pointer that lifts. Extra calls do no harm, as the count stops at 0 and
// an untracked pointer returns early. A cancelled stroke is dropped, a finished one joins
// strokes_.
void PictureDrawPage::pointerEnd(bool cancelled) {
    pointersDown_ = std::max(0, pointersDown_ - 1);
    if (!tracked_) return;
    tracked_ = false;
    if (!cancelled && inProgress_) strokes_.append(*inProgress_);
    inProgress_.reset();
    rebuild();
}

void PictureDrawPage::toggleZoom(QPointF at) {
    const std::optional<QTransform> target = geo::zoomTarget(view_, at);
    if (!target) return;
    // Starting from the present view lets a zoom that interrupts another go on without a jump.
    // Both ends are set before the animation is touched, because changing its time can run the
    // handler that reads them.
    zoomFrom_ = view_;
    zoomTo_ = *target;
    zoomAnim_->stop();
    zoomAnim_->setCurrentTime(0);
    zoomAnim_->start();
}

void PictureDrawPage::finishZoomAnimation() {
    if (zoomAnim_->state() != QAbstractAnimation::Running) return;
    zoomAnim_->stop();
    // Stopping leaves the view somewhere between the two ends, so the end is set by hand.
    view_ = zoomTo_;
    if (canvas_) canvas_->update();
}

void PictureDrawPage::setPenColor(const QColor& color) {
    penColor_ = color;
    rebuild();
}

void PictureDrawPage::setPenWidth(double fraction) {
    penWidth_ = fraction;
    rebuild();
}

void PictureDrawPage::setMoveMode(bool on) {
    moveMode_ = on;
    rebuild();
}

void PictureDrawPage::undo() {
    if (!strokes_.isEmpty()) strokes_.removeLast();
    rebuild();
}

// The strokes are not kept anywhere, so undo() cannot bring them back. The page then also counts
// as unchanged and can be left without a question.
void PictureDrawPage::clearStrokes() {
    strokes_.clear();
    rebuild();
}

void PictureDrawPage::showColorMenu() {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("penColorMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const QColor& color : penColors()) {
        QAction* action = menu->addAction(swatchIcon(color, color == penColor_), QString());
        action->setData(color);
        // The colour is captured by value, since the action fires after this loop and function
        // have ended.
        connect(action, &QAction::triggered, this, [this, color] { setPenColor(color); });
    }
    menu->popup(color_->mapToGlobal(QPoint(0, color_->height())));
}

void PictureDrawPage::showWidthMenu() {
    const AppLocalizations& loc = drawLocOf(this);
    const QStringList names = {loc.drawThin(), loc.drawMedium(), loc.drawThick()};
    const int bars[] = {2, 5, 8};
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("penWidthMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (int i = 0; i < 3; ++i) {
        QPixmap sample(40, 12);
        sample.fill(Qt::transparent);
        QPainter painter(&sample);
        // Centres the sample in the 12 high pixmap: a bar of 5 starts at (12 - 5) / 2 = 3.5.
        painter.fillRect(QRectF(0, (12 - bars[i]) / 2.0, 40, bars[i]), Qt::black);
        painter.end();
        QAction* action = menu->addAction(QIcon(sample), names[i]);
        QFont font = action->font();
        // Comparing doubles exactly works here because the menu sets penWidth_ from this same
        // list.
        font.setBold(penWidths()[i] == penWidth_);
        action->setFont(font);
        const double fraction = penWidths()[i];
        connect(action, &QAction::triggered, this, [this, fraction] { setPenWidth(fraction); });
    }
    menu->popup(width_->mapToGlobal(QPoint(0, width_->height())));
}

Task<void> PictureDrawPage::save() {
    if (picture_.isNull() || saving_) co_return;
    QPointer<PictureDrawPage> self(this);
    // Set before the first wait, so a second call while the encoder runs returns at the top.
    saving_ = true;
    rebuild();
    std::exception_ptr failure;
    QByteArray png;
    try {
        // The worker gets its own copies; strokes changed while it runs neither disturb it nor
        // reach this PNG.
        const QImage picture = picture_;
        const QList<Stroke> strokes = strokes_;
        const bool overridden = bool(encoderOverride());
        if (overridden) {
            png = encodePng(burn(picture, strokes));
        } else {
            auto work = [picture, strokes] { return encodePng(burn(picture, strokes)); };
            png = co_await runOnWorker(work);
        }
        if (png.isEmpty()) throw AppException(QStringLiteral("PNG encoding failed"));
    } catch (...) {
        // Kept instead of handled here, so that success and failure both pass the check that the
        // page still exists.
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        // The strokes stay and the page stays open: the user may try again or leave.
        saving_ = false;
        rebuild();
        if (SnackBarHost* host = SnackBarHost::of(this)) host->showFailure(errorText(failure));
        co_return;
    }
    // saving_ stays true after success, which keeps OK disabled while the page closes.
    pop(png);
}

void PictureDrawPage::requestBack() {
    if (!isDirty()) {
        pop();
        return;
    }
    QPointer<PictureDrawPage> self(this);
    // The pointer is a parameter, so it lives in the coroutine's frame. It is tested again after
    // the question, as the page may have gone while the dialog was open.
    spawn([](QPointer<PictureDrawPage> self) -> Task<void> {
        const bool leave = co_await self->mayLeave();
        if (self && leave) self->pop();
    }(self));
}

Task<bool> PictureDrawPage::mayLeave() {
    if (!isDirty()) co_return true;
    const AppLocalizations& loc = drawLocOf(this);
    ConfirmRequest request{loc.formUnsavedChanges(), loc.formUnsavedChangesText(), loc.formDiscard(), loc.cancelLabel(),
                           true};
    // After this wait only the local answer is used and no member, so the page may be gone by
    // then.
    const bool discard = co_await confirm(this, request);
    co_return discard;
}

}  // namespace gridlark
