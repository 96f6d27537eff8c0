/*
 * Shows a picture value and lets the user pick, drop, photograph, draw on, clear and view it.
 * value_ is the state the rest follows: a change made by the user goes through setValue(), which
 * stores it and has rebuildContent() make the widgets anew. When rebuildContent() meets a stored
 * value without bytes, it schedules loadStored(), which fills in the bytes and rebuilds once more.
 * The coroutines take a QPointer to the field before they wait and test it afterwards, because the
 * form may be closed in the meantime.
 */
#include "forms/custom_image_form_field.h"

#include "forms/custom_file_widget.h"
#include "forms/fitted_picture.h"
#include "forms/forms_support.h"
#include "forms/image_drop_zone.h"
#include "l10n/app_localizations.h"
#include "platform/wait.h"

#include <QBuffer>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace gridlark {

namespace {

// The picture sits in a box this high; the drop zone around it is taller when it holds one.
constexpr int kPictureBoxHeight = 120;
// Used both for the room the picture is scaled to and for the height of the zone itself, so the
// two cannot drift apart.
constexpr int kZoneHeightWithPicture = 160;
constexpr int kZoneHeightEmpty = 130;

// A label that reports clicks.
class ClickableLabel : public FittedPictureLabel {
public:
    std::function<void()> onClick;
    using FittedPictureLabel::FittedPictureLabel;

protected:
    // A release counts only while the pointer is still over the label, so dragging off it cancels
    // the click. The base handler runs after onClick, therefore onClick must not delete the label
    // at once; rebuildContent() uses deleteLater() for its widgets.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick) onClick();
        QLabel::mouseReleaseEvent(event);
    }
};

}  // namespace

// Draws the placeholder on the first call and hands out the same bytes from then on. It is encoded
// as PNG so that it takes the same decoding path in rebuildContent() as a stored picture.
QByteArray imageNotFoundBytes() {
    static const QByteArray bytes = [] {
        QImage image(120, 120, QImage::Format_ARGB32);
        image.fill(QColor(0xEE, 0xEE, 0xEE));
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(0x9E, 0x9E, 0x9E), 6));
        p.drawRect(20, 30, 80, 60);
        p.drawLine(30, 40, 90, 80);
        p.drawLine(90, 40, 30, 80);
        // The painter has to be finished before the image is encoded, as painting may still be
        // pending until then.
        p.end();
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return out;
    }();
    return bytes;
}

// The base class is initialised before the members, so options.showIcons is read before options is
// moved into options_.
CustomImageFormField::CustomImageFormField(std::function<void(std::optional<CustomFileState>)> onSaved,
                                           std::shared_ptr<FrontStore> store,
                                           std::optional<CustomFileState> initialValue, const QString& label,
                                           Options options, QWidget* parent)
    : FormFieldFrame(label, options.showIcons, parent),
      onSaved_(std::move(onSaved)),
      store_(std::move(store)),
      value_(std::move(initialValue)),
      options_(std::move(options)) {
    holder_ = new QWidget(this);
    holderLayout_ = new QVBoxLayout(holder_);
    holderLayout_->setContentsMargins(0, 0, 0, 0);
    setContent(holder_);
    // Both hooks read value_ when they are called, so they see the current value and not the
    // initial one. Without a validator in the options each value is accepted.
    validator = [this]() -> std::optional<QString> {
        return options_.validator ? options_.validator(value_) : std::nullopt;
    };
    onSave = [this] {
        if (onSaved_) onSaved_(value_);
    };
    if (options_.hideDecoration) setLabelShown(false);
    rebuildContent();
}

bool CustomImageFormField::hasPicture() const { return holdsFile(value_); }

void CustomImageFormField::setPendingSpots(QList<SpotChange> spots) {
    options_.pendingSpots = std::move(spots);
    rebuildContent();
}

// Throws the old widgets away and builds new ones from value_ and options_. A stored value without
// bytes shows a progress mark and starts a load, bytes show the picture, and anything else shows
// an empty area, with the drop hint if the field is interactive.
void CustomImageFormField::rebuildContent() {
    // takeAt() passes the layout item to the caller, who must delete it. The widget goes later,
    // because the rebuild may have been started by a click on that very widget.
    while (QLayoutItem* item = holderLayout_->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    // The strip of the framed layout is rebuilt with the content.
    clearButtons();
    const AppLocalizations& l = catalogueOf(this);
    // A field with hideDecoration is interactive even if showIcons is off. Only with both off is
    // it read only, without a drop zone.
    const bool interactive = options_.hideDecoration || options_.showIcons;
    QWidget* area = nullptr;
    bool shownPicture = false;
    if (value_ && !value_->bytes && value_->value && !value_->value->isEmpty()) {
        // The load waits for the next turn of the event loop, as this also runs inside the
        // constructor. Several rebuilds may queue several loads; loading_ lets one run at a time.
        // With the field as context, the timer does not fire after the field is gone.
        QTimer::singleShot(0, this, [this] { spawn(loadStored()); });
        auto* progress = new QLabel(QStringLiteral("…"), holder_);
        progress->setFixedSize(20, 20);
        area = progress;
    } else if (value_ && value_->bytes) {
        auto* label = new ClickableLabel(holder_);
        label->setObjectName(QStringLiteral("pictureImage"));
        QImage image;
        // Bytes that cannot be decoded leave the image null, and the label then shows no picture.
        image.loadFromData(*value_->bytes);
        // Inside the drop zone the picture keeps its proportions within the zone's room: a wide
        // picture scaled to the box's height alone was cut off at the zone's right edge.
        // Read only, it is as high as its box and no wider than the form's width allows.
        if (interactive)
            label->setPixmap(QPixmap::fromImage(image.scaled(ImageDropZone::childRoom(kZoneHeightWithPicture),
                                                             Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        else
            label->setImage(image, kPictureBoxHeight);
        label->setAlignment(Qt::AlignCenter);
        label->setFixedHeight(kPictureBoxHeight);
        label->setCursor(Qt::PointingHandCursor);
        label->onClick = [this] { openViewer(); };
        // picture_ is not reset in the other branches: being a QPointer, it turns null when the
        // old label is really deleted.
        picture_ = label;
        area = label;
        shownPicture = true;
    }
    if (!area) {
        auto* drop = new QLabel(interactive ? l.formDropFileHere() : QString(), holder_);
        drop->setAlignment(Qt::AlignCenter);
        drop->setWordWrap(true);
        area = drop;
    }
    if (interactive) {
        dropZone_ = new ImageDropZone(
            area, [this](QByteArray bytes) { dropBytes(std::move(bytes)); },
            shownPicture ? kZoneHeightWithPicture : kZoneHeightEmpty, holder_);
        holderLayout_->addWidget(dropZone_, 0, options_.hideDecoration ? Qt::AlignHCenter : Qt::AlignLeft);
    } else {
        dropZone_ = nullptr;
        holderLayout_->addWidget(area, 0, Qt::AlignLeft);
    }
    // This layout has its own row of buttons and returns early, so the frame's strip stays empty.
    // The row sits in holderLayout_ and is removed by the next rebuild along with the picture.
    if (options_.hideDecoration) {
        auto* buttons = new QWidget(holder_);
        auto* row = new QHBoxLayout(buttons);
        row->setContentsMargins(0, 8, 0, 0);
        row->addStretch(1);
        auto* select = new QPushButton(hasPicture() ? l.formSelectAnotherImage() : l.formSelectImage(), buttons);
        select->setObjectName(QStringLiteral("picturePick"));
        connect(select, &QPushButton::clicked, this, [this] { spawn(pick()); });
        row->addWidget(select);
        if (options_.onEditLocations) {
            auto* loc = new QPushButton(materialIcon(QStringLiteral("place")), QString(), buttons);
            loc->setToolTip(l.formEditLocations());
            connect(loc, &QPushButton::clicked, this, [this] { options_.onEditLocations(); });
            row->addWidget(loc);
        }
        if (hasPicture()) {
            // The drawing function is optional, and the button is offered only while one is set.
            if (locationSeams().drawOnPicture) {
                auto* draw = new QPushButton(materialIcon(QStringLiteral("brush")), QString(), buttons);
                draw->setToolTip(l.formDrawOnPicture());
                connect(draw, &QPushButton::clicked, this, [this] { spawn(_drawOnPicture()); });
                row->addWidget(draw);
            }
            auto* clear = new QPushButton(l.formClear(), buttons);
            clear->setObjectName(QStringLiteral("pictureClear"));
            clear->setStyleSheet(QStringLiteral("color: #C62828;"));
            connect(clear, &QPushButton::clicked, this, [this] { clearPicture(); });
            row->addWidget(clear);
        }
        row->addStretch(1);
        holderLayout_->addWidget(buttons);
        return;
    }
    // The width grows by 48 for each optional button, while pick and clear add nothing. With
    // locations and camera but no drawing it is 100 + 48 + 48 = 196.
    int strip = 100;
    if (options_.showIcons) {
        QToolButton* b =
            addButton(QStringLiteral("picturePick"), l.formSelectImage(), materialIcon(QStringLiteral("image")));
        connect(b, &QToolButton::clicked, this, [this] { spawn(pick()); });
    }
    if (options_.onEditLocations) {
        QToolButton* b =
            addButton(QStringLiteral("pictureLocations"), l.formEditLocations(), materialIcon(QStringLiteral("place")));
        connect(b, &QToolButton::clicked, this, [this] { options_.onEditLocations(); });
        strip += 48;
    }
    if (options_.showIcons && locationSeams().takePhoto) {
        QToolButton* b =
            addButton(QStringLiteral("pictureCamera"), l.cameraShutter(), materialIcon(QStringLiteral("photo_camera")));
        // The inner lambda captures nothing and receives the field as a parameter: parameters are
        // kept in the coroutine's frame, whereas captures would be lost with the temporary lambda
        // at the first wait. The photo passes through dropBytes() and so meets the same size limit
        // as a dropped file.
        connect(b, &QToolButton::clicked, this, [this] {
            spawn([](QPointer<CustomImageFormField> self) -> Task<void> {
                std::optional<QByteArray> photo = co_await locationSeams().takePhoto(self);
                if (self && photo) self->dropBytes(*photo);
            }(QPointer<CustomImageFormField>(this)));
        });
        strip += 48;
    }
    if (options_.showIcons && hasPicture() && locationSeams().drawOnPicture) {
        drawButton_ =
            addButton(QStringLiteral("pictureDraw"), l.formDrawOnPicture(), materialIcon(QStringLiteral("brush")));
        connect(drawButton_, &QToolButton::clicked, this, [this] { spawn(_drawOnPicture()); });
        strip += 48;
    }
    if (options_.showIcons) {
        QToolButton* b =
            addButton(QStringLiteral("pictureClear"), l.formClear(), materialIcon(QStringLiteral("clear")));
        connect(b, &QToolButton::clicked, this, [this] { clearPicture(); });
    }
    setStripWidth(strip);
}

// Fetches the bytes of the stored value for display. A failure is treated like a missing file and
// ends with the placeholder.
Task<void> CustomImageFormField::loadStored() {
    if (loading_) co_return;
    loading_ = true;
    QPointer<CustomImageFormField> self(this);
    // Copied before the wait, since value_ may be replaced while the bytes are on their way.
    const QString stored = value_ && value_->value ? *value_->value : QString();
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await loadStoredFile(store_, stored, true, true);
    } catch (...) {
        bytes.reset();
    }
    if (!self) co_return;
    // Cleared before the early return below, so that a later rebuild can start another load.
    loading_ = false;
    // Waiters look again on a later turn, once the picture below is in place.
    pictureChanged_.notifyAll();
    // If the user picked or cleared a picture during the wait, the newer value wins and the loaded
    // bytes are dropped.
    if (!value_ || value_->modified || value_->bytes) co_return;
    // An unloadable picture shows the placeholder but keeps its stored value, so leaving the
    // form does not report a change the user never made.
    value_ = CustomFileState(false, stored, bytes ? *bytes : imageNotFoundBytes());
    // Called directly and not through setValue(), so a load neither emits changed() nor submits
    // the form.
    rebuildContent();
}

// Completes at once when there is nothing to load. The condition is tested again after each
// wake-up, since a notification alone does not say that the bytes have arrived, and the field
// itself may be gone.
Task<void> CustomImageFormField::pictureLoaded() {
    QPointer<CustomImageFormField> self(this);
    // Every stored value without its bytes starts a load when shown (rebuildContent), and each
    // load's end or a new value wakes this.
    while (self && self->value_ && !self->value_->bytes && self->value_->value && !self->value_->value->isEmpty())
        co_await self->pictureChanged_.next();
}

// The widgets are rebuilt before changed() is emitted, so listeners find the field up to date.
// options_ is read after the signal, so a listener must not delete the field directly. Without
// autoSubmit the value reaches onSaved_ only through the onSave hook.
void CustomImageFormField::setValue(std::optional<CustomFileState> value) {
    value_ = std::move(value);
    pictureChanged_.notifyAll();
    rebuildContent();
    emit changed();
    if (options_.autoSubmit && onSaved_) onSaved_(value_);
}

Task<void> CustomImageFormField::pick() {
    QPointer<CustomImageFormField> self(this);
    std::optional<QByteArray> bytes = co_await pickFileForField(this, PickKind::image);
    // A cancelled choice brings no bytes and leaves the value as it was.
    if (!self || !bytes) co_return;
    self->setValue(CustomFileState(true, std::nullopt, *bytes));
}

// A file of exactly maxSizeInBytes is accepted; a larger one brings up the dialog and leaves the
// current value alone.
void CustomImageFormField::dropBytes(QByteArray bytes) {
    if (bytes.size() > maxSizeInBytes) {
        showFileSizeDialog(this);
        return;
    }
    setValue(CustomFileState(true, std::nullopt, std::move(bytes)));
}

// The result is a modified state without value or bytes, not an empty optional. The modified flag
// keeps a load still under way from putting the old picture back.
void CustomImageFormField::clearPicture() { setValue(CustomFileState(true, std::nullopt, std::nullopt)); }

// Draws on the user's own bytes if the value was modified, otherwise on the stored file fetched
// again. The result replaces the value as a new modification.
Task<void> CustomImageFormField::_drawOnPicture() {
    QPointer<CustomImageFormField> self(this);
    if (!locationSeams().drawOnPicture || !value_) co_return;
    std::optional<QByteArray> base;
    if (value_->modified) {
        base = value_->bytes;
    } else if (value_->value && !value_->value->isEmpty()) {
        base = co_await loadStoredFile(store_, *value_->value, true, false);
        if (!self) co_return;
        if (!base) base = value_->bytes;
    }
    // A cleared picture ends here, as its state is modified but has no bytes to draw on.
    if (!self || !base) co_return;
    const QString title = labelText().isEmpty() ? catalogueOf(this).formDrawOnPicture() : labelText();
    std::optional<QByteArray> drawn = co_await locationSeams().drawOnPicture(self, *base, title);
    if (self && drawn) self->setValue(CustomFileState(true, std::nullopt, *drawn));
}

// A modified picture is passed to the viewer as bytes, since it has no stored value yet. An
// unmodified one is passed by its stored value alone, along with the store.
void CustomImageFormField::openViewer() {
    if (!value_) return;
    CustomFileState state = value_->modified ? CustomFileState(false, std::nullopt, value_->bytes)
                                             : CustomFileState(false, value_->value, std::nullopt);
    spawn(CustomFileViewerState::loadPage(QPointer<QWidget>(this), state, store_, options_.picture, options_.mapPin,
                                          options_.pendingSpots.value_or(QList<SpotChange>{})));
}

}  // namespace gridlark
