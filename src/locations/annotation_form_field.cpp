/*
 * Two form fields that show a marker on a plan, and the small map preview that both embed. A field
 * turns what its display depends on into a key string (the second field into two, for its dot and
 * its preview), starts a coroutine when a string changes, and drops the result if that string is
 * no longer current when the data arrives. The first field holds the marker itself as text and
 * edits it on a picker page; the second holds the key and label of a row and opens pages to view
 * or choose it. These coroutines watch the field through a QPointer, because the form can close
 * while they wait.
 */
#include "locations/annotation_form_field.h"

#include "forms/elided_label.h"
#include "l10n/app_localizations.h"
#include "locations/annotated_picture.h"
#include "locations/annotation_picker_page.h"
#include "locations/annotation_reference_actions.h"
#include "store/files/abstract_files_store.h"
#include "store/front/front_store.h"
#include "model/sheet_datas.h"
#include "ui/icons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace gridlark {

namespace {

// Falls back to the English texts when the widget is null or no localization is found for it. The
// fallback is static, so the returned reference stays valid after the call.
const AppLocalizations& locOf(const QWidget* widget) {
    if (const AppLocalizations* found = widget ? AppLocalizations::of(widget) : nullptr) return *found;
    static const AppLocalizationsEn english;
    return english;
}

// The text is shown as plain text, so a label containing markup characters appears literally.
// Despite its name, pointSize is applied in pixels; 0 keeps the inherited font size.
QLabel* hintLabel(QWidget* parent, const char* name, int pointSize = 0) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, QColor::fromRgb(0x757575));
    label->setPalette(pal);
    if (pointSize > 0) {
        QFont font = label->font();
        font.setPixelSize(pointSize);
        label->setFont(font);
    }
    return label;
}

// Gives none both for a missing picture name and for a load that throws, so the caller can still
// show the markers, on a blank canvas. The store is taken by value, which keeps it alive in the
// coroutine frame during the wait.
Task<std::optional<QByteArray>> thumbnailOf(std::shared_ptr<FrontStore> store, std::optional<QString> picture) {
    if (!picture) co_return std::nullopt;
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await store->loadFile(picture, true, PictureFormat::thumbnail);
    } catch (...) {
        bytes = std::nullopt;
    }
    co_return bytes;
}

// A small filled circle in the marker's colour.
class DotWidget : public QWidget {
public:
    // The circle is 12 wide in a widget of 18, which leaves a gap of 6 before the text that
    // follows it.
    explicit DotWidget(QWidget* parent) : QWidget(parent) { setFixedSize(18, 12); }
    std::optional<QColor> color;

protected:
    void paintEvent(QPaintEvent*) override {
        if (!color) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(*color);
        painter.drawEllipse(QRectF(0, 0, 12, 12));
    }
};

}  // namespace

// ---- thumbnail --------------------------------------------------------------------------------

MapThumbnail::MapThumbnail(int height, QWidget* parent) : QWidget(parent), height_(height) {
    setObjectName(QStringLiteral("mapThumbnail"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    // showMap inserts the picture at index 0, in front of this stretch, so spare width collects on
    // the right and the map stays at the left edge.
    layout->addStretch();
    setCursor(Qt::PointingHandCursor);
    // Stays hidden until showMap has something to display; the picture widget does not exist
    // before that either.
    hide();
}

// The first call creates the picture, and later calls hand the same widget a new configuration.
// Either way the width is fitted again, because another plan can have another aspect.
void MapThumbnail::showMap(std::optional<QByteArray> bytes, QList<MapPin> pins, std::optional<AnnotationPoint> current,
                           std::optional<QString> currentLabel) {
    AnnotatedPicture::Config config = AnnotatedPicture::thumbnail();
    config.bytes = std::move(bytes);
    config.pins = std::move(pins);
    config.current = std::move(current);
    config.currentLabel = std::move(currentLabel);
    if (!picture_) {
        picture_ = new AnnotatedPicture(std::move(config), this);
        picture_->setObjectName(QStringLiteral("thumbnailPicture"));
        picture_->setFixedHeight(height_);
        picture_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        picture_->setMinimumWidth(0);
        // Routes the picture's mouse events through eventFilter below, which turns them into
        // onTap.
        picture_->installEventFilter(this);
        static_cast<QHBoxLayout*>(layout())->insertWidget(0, picture_);
        // The aspect is known once decoding has ended, after showMap has returned, so the width
        // set there is provisional and is corrected here.
        connect(picture_, &AnnotatedPicture::ready, this, [this] { fitWidth(); });
    } else {
        picture_->setConfig(std::move(config));
    }
    fitWidth();
    show();
}

void MapThumbnail::fitWidth() {
    if (!picture_) return;
    // The picture proposes its height times its aspect only while its width is free: fixed at
    // the first guess, it proposed its full-page width once decoded, and the map sat far from
    // the left edge in a wide blank box. It takes that width at most, and less in a field too
    // narrow for it (a long strip of a plan, 10 to 1, would have made the form 1400 wide): it
    // then fits the picture to the width, as the picture's own layout does.
    picture_->setMinimumWidth(0);
    picture_->setMaximumWidth(QWIDGETSIZE_MAX);
    picture_->setMaximumWidth(picture_->sizeHint().width());
}

// Hides the preview but keeps the picture and its last configuration; the next showMap replaces
// that configuration and shows the widget again.
void MapThumbnail::clear() { hide(); }

// Makes the whole picture act as one button. A left release calls onTap when it is set; releases
// of other buttons are swallowed without effect.
bool MapThumbnail::eventFilter(QObject* watched, QEvent* event) {
    if (watched == picture_ && event->type() == QEvent::MouseButtonRelease) {
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && onTap) onTap();
        return true;
    }
    // Presses and moves are consumed as well, so the picture's own press and drag handling does
    // not start from them.
    if (watched == picture_ && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseMove))
        return true;
    return QWidget::eventFilter(watched, event);
}

// ---- the ANNOTATION field -----------------------------------------------------------------

AnnotationFormField::AnnotationFormField(AnnotationFieldArgs args, QWidget* parent)
    : FormFieldFrame(args.label, args.editable, parent), args_(std::move(args)), value_(args_.initialValue) {
    // From here on the arguments must be read from args_: the base class took the label and the
    // editable flag from args before the member initializer moved it away.
    setObjectName(QStringLiteral("field_") + args_.column);
    validator = args_.validator;
    body_ = new QWidget(this);
    bodyLayout_ = new QVBoxLayout(body_);
    bodyLayout_->setContentsMargins(0, 0, 0, 0);
    bodyLayout_->setSpacing(2);
    hint_ = hintLabel(body_, "annotationHint");
    bodyLayout_->addWidget(hint_);
    thumbnail_ = new MapThumbnail(140, body_);
    // The callback and the coroutine it starts outlive this constructor, so they hold a guarded
    // pointer that turns null when the field is destroyed.
    QPointer<AnnotationFormField> self(this);
    thumbnail_->onTap = [self] {
        if (self) spawn(self->open());
    };
    bodyLayout_->addWidget(thumbnail_);
    notLocated_ = hintLabel(body_, "notLocatedHint", 12);
    notLocated_->setText(locOf(parent).notLocated());
    notLocated_->hide();
    bodyLayout_->addWidget(notLocated_);
    setContent(body_);
    // Has to come after the widgets are built, because it changes hint_, thumbnail_ and
    // notLocated_ at once.
    ensureLoaded();
}

// isVisible is also false while a parent is hidden, so the result is empty until the form itself
// is on screen, even if a hint is set.
QString AnnotationFormField::hintText() const { return hint_->isVisible() ? hint_->text() : QString(); }

// May be called repeatedly: it does nothing while the key stays the same. Reference "7", row "12"
// and refresh count 0 give "7|12|0"; a null row key gives "7||0". Raising refreshCount therefore
// forces a reload for the same row.
void AnnotationFormField::ensureLoaded() {
    const QString key = args_.referenceKey.value_or(QString()) + QLatin1Char('|') + args_.rowKey.value_or(QString()) +
                        QLatin1Char('|') + QString::number(args_.refreshCount);
    if (hasLoadKey_ && key == loadKey_) return;
    hasLoadKey_ = true;
    // Stored before the branch below, so that clearing the reference also outdates a load still
    // under way, although no new one starts.
    loadKey_ = key;
    const AppLocalizations& loc = locOf(this);
    // A null and an empty reference key both count as not attached, and lead to the hint to select
    // a reference first.
    const bool attached = args_.referenceKey && !args_.referenceKey->isEmpty();
    thumbnail_->clear();
    notLocated_->hide();
    if (!attached) {
        state_ = QStringLiteral("hint");
        hint_->setText(loc.locationsSelectFirst(args_.referenceLabel.value_or(QString())));
        hint_->show();
        return;
    }
    state_ = QStringLiteral("loading");
    hint_->setText(QStringLiteral("…"));
    hint_->show();
    spawn(load(key));
}

// Collects everything in a local view and touches the widgets only after the last wait. The key is
// passed by value because the coroutine has to compare the one it started with, not the field's
// current one.
Task<void> AnnotationFormField::load(QString loadKey) {
    QPointer<AnnotationFormField> self(this);
    std::optional<MapView> view;
    try {
        std::optional<LoadedMap> map =
            co_await AnnotationLoader::loadFor(args_.store, args_.column, args_.referenceKey, args_.sheet);
        if (map) {
            std::optional<QByteArray> bytes = co_await thumbnailOf(args_.store, map->picture);
            std::optional<QString> label;
            // The label comes from the row's own pin on the map if there is one, otherwise from
            // the store. Without a row key it stays empty.
            if (args_.rowKey) {
                for (const MapPin& pin : map->pins)
                    if (pin.isRow(args_.sheet, *args_.rowKey)) {
                        label = pin.label;
                        break;
                    }
                if (!label) {
                    // Has its own try block so that a failed label lookup costs just the label; in
                    // the outer one it would discard the whole map.
                    try {
                        QString found = co_await args_.store->getReferenceLabel(args_.sheet, *args_.rowKey);
                        label = found;
                    } catch (...) {
                        label = std::nullopt;
                    }
                }
            }
            view = MapView{std::move(*map), std::move(bytes), std::move(label)};
        }
    } catch (...) {
        view = std::nullopt;
    }
    // If the reference changes from "3" to "5" during a load for row "9", that load holds "3|9|0"
    // while loadKey_ is "5|9|0", so its late result is dropped instead of covering the newer map.
    if (!self || loadKey_ != loadKey) co_return;
    view_ = view;
    // Reached when no map was found or loading it threw. A map whose picture file could not be
    // loaded still has a view, with empty bytes, and is shown below.
    if (!view_) {
        state_ = QStringLiteral("noPicture");
        hint_->setText(locOf(this).locationsNoPicture());
        hint_->show();
        co_return;
    }
    state_ = QStringLiteral("map");
    hint_->hide();
    // A value that does not parse as a point gives none: the map then appears without a current
    // marker, and the not-located hint becomes visible.
    const std::optional<AnnotationPoint> point = AnnotationPoint::tryParse(value_);
    // This row's sheet and key go to pinsExcept because its marker is passed separately, as the
    // current one that the picture highlights.
    thumbnail_->showMap(view_->bytes, view_->map.pinsExcept(args_.sheet, args_.rowKey.value_or(QString())), point,
                        view_->currentLabel);
    notLocated_->setVisible(!point);
}

Task<void> AnnotationFormField::open() {
    QPointer<AnnotationFormField> self(this);
    // The picker works on the map already loaded, so there is nothing to open without one.
    if (!view_) co_return;
    AnnotationPickerPage::Args args;
    args.map = view_->map;
    args.pins = view_->map.pinsExcept(args_.sheet, args_.rowKey.value_or(QString()));
    args.store = args_.store;
    args.title = args_.label + QStringLiteral(" · ") + view_->map.title;
    args.initial = AnnotationPoint::tryParse(value_);
    args.currentLabel = view_->currentLabel;
    std::optional<QString> result = co_await AnnotationPickerPage::show(this, std::move(args));
    // Closing the picker without a result, or with the text the field already has, reports no
    // change to the form.
    if (!self || !result || *result == value_) co_return;
    setChanged(*result);
}

void AnnotationFormField::setChanged(const QString& text) {
    // Updated before the callback runs, so code called from there that reads the field finds the
    // new text.
    value_ = text;
    if (args_.onChanged) args_.onChanged(text);
}

// ---- the location reference field ---------------------------------------------------------

AnnotationReferenceField::AnnotationReferenceField(AnnotationReferenceFieldArgs args, QWidget* parent)
    : FormFieldFrame(args.label, args.editable, parent), args_(std::move(args)) {
    setObjectName(QStringLiteral("field_") + args_.column);
    setErrorText(args_.errorText);
    const AppLocalizations& loc = locOf(parent);
    auto* body = new QWidget(this);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    dotWidget_ = new DotWidget(body);
    dotWidget_->setObjectName(QStringLiteral("locationDot"));
    line->addWidget(dotWidget_);
    // Shortened to the width the line really gets, again at every resize: at construction the
    // field has no width yet, and cutting the text then left it short for good.
    label_ = new ElidedLabel(QString(), body);
    label_->setObjectName(QStringLiteral("locationLabel"));
    line->addWidget(label_, 1);
    column->addLayout(line);
    thumbnail_ = new MapThumbnail(120, body);
    QPointer<AnnotationReferenceField> self(this);
    // A tap on the preview opens the location for viewing, even in an editable field; choosing
    // another one starts from the place button, which passes true.
    thumbnail_->onTap = [self] {
        if (self) spawn(self->open(false));
    };
    column->addWidget(thumbnail_);
    setContent(body);
    // A field that is not editable gets neither button, which is why refresh tests clear_ before
    // using it.
    if (args_.editable) {
        place_ =
            addButton(QStringLiteral("placeButton"), loc.locationsPlaceOnPicture(), Icons::icon(IconRole::location));
        connect(place_, &QToolButton::clicked, this, [self] {
            if (self) spawn(self->open(true));
        });
        clear_ = addButton(QStringLiteral("clearButton"), loc.gridClear(), Icons::icon(IconRole::close));
        connect(clear_, &QToolButton::clicked, this, [self] {
            if (!self) return;
            // The form is told first, then the local key and label are emptied. The refresh that
            // follows sees a changed key, so it hides the preview and outdates loads still running
            // for the old row.
            if (self->args_.onCleared) self->args_.onCleared();
            self->args_.key.clear();
            self->args_.keyLabel.clear();
            self->refresh();
        });
    }
    refresh();
}

// Brings dot, label and clear button in line with args_, then starts the loads this makes
// necessary. It must run after each change of the key or the label.
void AnnotationReferenceField::refresh() {
    const bool value = hasValue();
    // Until a point has loaded, dot_ is empty and the colour for a missing point stands in.
    // Without a value the dot gets no colour and is hidden.
    static_cast<DotWidget*>(dotWidget_)->color =
        value ? std::optional<QColor>(dot_.value_or(AnnotationReferenceActions::dotColor(std::nullopt))) : std::nullopt;
    dotWidget_->setVisible(value);
    dotWidget_->update();
    label_->setFullText(value ? args_.keyLabel : QString());
    if (clear_) clear_->setEnabled(value);
    ensureLoaded();
}

// The dot and the preview load independently, so the dot need not wait for the picture. With key
// "8", refreshCount 2 and localGeneration_ 1, the point key is "8|2|1", and the preview key is the
// target sheet followed by "|8|3", where the two counters are added.
void AnnotationReferenceField::ensureLoaded() {
    const QString pointKey = args_.key + QLatin1Char('|') + QString::number(args_.refreshCount) + QLatin1Char('|') +
                             QString::number(localGeneration_);
    if (!hasPointKey_ || pointKey != pointKey_) {
        hasPointKey_ = true;
        pointKey_ = pointKey;
        // Forgets the colour of the previous point, so that a refresh during the load uses the
        // default instead.
        dot_.reset();
        spawn(loadPoint(pointKey));
    }
    const QString thumbKey = args_.targetSheet + QLatin1Char('|') + args_.key + QLatin1Char('|') +
                             QString::number(args_.refreshCount + localGeneration_);
    if (!hasThumbKey_ || thumbKey != thumbKey_) {
        hasThumbKey_ = true;
        thumbKey_ = thumbKey;
        thumbnail_->clear();
        spawn(loadThumbnail(thumbKey));
    }
}

Task<void> AnnotationReferenceField::loadPoint(QString loadKey) {
    QPointer<AnnotationReferenceField> self(this);
    std::optional<AnnotationPoint> point =
        co_await AnnotationReferenceActions::pointOf(args_.store, args_.targetSheet, args_.key);
    // Either the field is gone or a newer load owns the dot; in both cases this result is dropped.
    if (!self || pointKey_ != loadKey) co_return;
    dot_ = AnnotationReferenceActions::dotColor(point);
    static_cast<DotWidget*>(dotWidget_)->color = hasValue() ? dot_ : std::nullopt;
    dotWidget_->update();
}

Task<void> AnnotationReferenceField::loadThumbnail(QString loadKey) {
    QPointer<AnnotationReferenceField> self(this);
    // ensureLoaded has already hidden the preview, so an empty key needs no further work.
    if (args_.key.isEmpty()) co_return;
    std::optional<RowOnMap> onMap = co_await AnnotationLoader::mapOfRow(args_.store, args_.targetSheet, args_.key);
    // A row that is on no map leaves the preview hidden, without a hint.
    if (!self || thumbKey_ != loadKey || !onMap) co_return;
    std::optional<QByteArray> bytes = co_await thumbnailOf(args_.store, onMap->map.picture);
    // Checked a second time because loading the picture is another wait, during which the field
    // can close or its key can change.
    if (!self || thumbKey_ != loadKey) co_return;
    // Prefers the label of the row's pin on this map and falls back to the label the field shows
    // beside the dot.
    std::optional<QString> label;
    for (const MapPin& pin : onMap->map.pins)
        if (pin.isRow(args_.targetSheet, args_.key)) {
            label = pin.label;
            break;
        }
    thumbnail_->showMap(bytes, onMap->map.pinsExcept(args_.targetSheet, args_.key), onMap->point,
                        label ? label : std::optional<QString>(args_.keyLabel));
}

// Answers false only when the table is there and lacks the key. Missing data or an exception
// counts as found, since open clears the field on false and a failed lookup must not cost the user
// the selection.
Task<bool> AnnotationReferenceField::exists(QString key) {
    bool found = true;
    try {
        std::shared_ptr<const SheetDatas> datas = args_.store->getDatas(args_.targetSheet);
        found = !datas || datas->getDataByPrimaryKey(key) != nullptr;
    } catch (...) {
        found = true;
    }
    co_return found;
}

// Runs in steps that can each end it: the guard, the choice of a map, then the page. Up to that
// point the field is unchanged, so leaving early needs no undoing.
Task<void> AnnotationReferenceField::open(bool fromPlaceButton) {
    QPointer<AnnotationReferenceField> self(this);
    const bool editing = fromPlaceButton && args_.editable;
    if (editing) {
        // The guard is asked only when editing, and a field without one may go ahead.
        const bool may = args_.pickGuard ? co_await args_.pickGuard() : true;
        if (!self || !may) co_return;
    }
    const RowValues siblings = args_.siblingValues ? args_.siblingValues() : RowValues{};
    std::optional<QString> mapKey = co_await AnnotationReferenceActions::chooseMap(
        this, args_.store, editing, args_.key, args_.column, args_.sheet, args_.context, siblings, args_.targetSheet);
    if (!self || !mapKey) co_return;
    // Stays empty when the row has no key yet, so the page is then given no row being edited.
    std::optional<AnnotationPage::EditingRow> editingRow;
    if (args_.rowKey && !args_.rowKey->isEmpty())
        editingRow = AnnotationPage::EditingRow{args_.column, *args_.rowKey, args_.sheet};
    std::optional<QString> chosen = co_await AnnotationReferenceActions::openPage(
        this, args_.store, editing, args_.key, editing, editingRow, *mapKey, args_.targetSheet);
    if (!self) co_return;
    // The page closed without a choice, but the row this field refers to may have been deleted
    // meanwhile. If it is gone, the form is told and the reference is emptied; otherwise the old
    // selection stays.
    if (!chosen && !args_.key.isEmpty()) {
        const bool stillThere = co_await exists(args_.key);
        if (!self) co_return;
        if (!stillThere) {
            if (args_.onCleared) args_.onCleared();
            args_.key.clear();
            args_.keyLabel.clear();
        }
    }
    if (chosen) {
        // Fetched before anything changes, because onSelected needs key and label together. From
        // here to the refresh there is no further wait, so no running load can see the new key
        // beside the old load keys.
        const QString label = co_await args_.store->getReferenceLabel(args_.targetSheet, *chosen);
        if (!self) co_return;
        if (args_.onSelected) args_.onSelected(*chosen, label);
        args_.key = *chosen;
        args_.keyLabel = label;
    }
    // Forces both loads even if the key is the same, since the marker of that row may have been
    // moved on the page: "8|2|0" becomes "8|2|1".
    ++localGeneration_;
    refresh();
}

}  // namespace gridlark
