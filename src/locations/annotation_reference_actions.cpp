/*
 * Connects a row's reference to a location with the map picture on which that location sits.
 * Choosing or creating a map yields a map row's key, which the page openers turn into a loaded map
 * and hand to the annotation page. The sheet and column of the pins, and from them the map, are
 * looked up in the store's metadata. The dot looks up its location's point to find its colour, and
 * the routing sends a located row to the form of its map row. Most steps wait on the store or the
 * user, so widgets are held by guarded pointers and checked again after waiting.
 */
#include "locations/annotation_reference_actions.h"

#include "forms/form_route.h"
#include "l10n/app_localizations.h"
#include "store/annotations/annotation_style.h"
#include "store/front/front_store.h"
#include "model/map_candidate.h"
#include "model/sheet_datas.h"
#include "errors/store_exceptions.h"
#include "ui/icons.h"
#include "ui/navigator.h"
#include "ui/snack_bar_host.h"

#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace gridlark {

namespace {

// Falls back to English when the widget is null or has no localizations. The fallback is static,
// so the returned reference outlives the call.
const AppLocalizations& actionsLocOf(const QWidget* widget) {
    if (const AppLocalizations* found = widget ? AppLocalizations::of(widget) : nullptr) return *found;
    static const AppLocalizationsEn english;
    return english;
}

// The label of the map sheet of a locations sheet, for the choice dialog's title.
std::optional<QString> mapSheetLabel(const MetaDatas& schema, const QString& locationsSheet) {
    std::optional<PinColumn> pin = AnnotationEngine::pinColumnOf(schema.descriptors, locationsSheet);
    if (!pin) return std::nullopt;
    std::optional<AnnotationMap> map = AnnotationEngine::mapFor(schema.descriptors, pin->sheet, pin->column);
    if (!map) return std::nullopt;
    auto it = schema.descriptors.find(map->sheet);
    // A map sheet without a descriptor or with an empty label is shown by its code, so a result of
    // nothing means that no map belongs to the locations sheet.
    if (it == schema.descriptors.end() || it->second.label.isEmpty()) return map->sheet;
    return it->second.label;
}

// A simple choice: one option per candidate and perhaps the creation of a new map row.
Task<std::optional<QString>> askMap(QWidget* context, std::optional<QString> title, QList<MapCandidate> candidates,
                                    bool offerCreate) {
    const AppLocalizations& loc = actionsLocOf(context);
    auto* dialog = new QDialog(context);
    dialog->setObjectName(QStringLiteral("mapChoiceDialog"));
    const QString heading = title ? *title : loc.locationsWhichPicture();
    dialog->setWindowTitle(heading);
    auto* layout = new QVBoxLayout(dialog);
    auto* titleLabel = new QLabel(heading, dialog);
    titleLabel->setObjectName(QStringLiteral("mapChoiceTitle"));
    QFont font = titleLabel->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.2);
    titleLabel->setFont(font);
    layout->addWidget(titleLabel);
    // Stays empty unless an option is clicked, so dismissing the dialog counts as no choice. The
    // click handlers share ownership, which keeps the value readable after the dialog has closed.
    auto result = std::make_shared<std::optional<QString>>();
    // The references captured here are used only while the options are built, before the coroutine
    // suspends. The click handler inside runs later and therefore holds copies.
    auto option = [&](const QString& text, const QString& value, const QString& name) {
        auto* button = new QPushButton(text, dialog);
        button->setObjectName(name);
        button->setFlat(true);
        button->setStyleSheet(QStringLiteral("text-align: left; padding: 8px 12px;"));
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog, result, value] {
            *result = value;
            dialog->accept();
        });
        layout->addWidget(button);
        return button;
    };
    for (const MapCandidate& candidate : candidates)
        option(candidate.label, candidate.key, QStringLiteral("mapOption_") + candidate.key);
    // The option's text needs the map sheet's name, so without a title no creation is offered even
    // if it was asked for. The divider is left out when no candidates stand above it.
    if (offerCreate && title) {
        if (!candidates.isEmpty()) {
            auto* divider = new QFrame(dialog);
            divider->setFrameShape(QFrame::HLine);
            layout->addWidget(divider);
        }
        // The creation option returns a marker in place of a row key; chooseMap compares against
        // it before treating the result as a key.
        QPushButton* create = option(loc.locationsCreateItem(*title), AnnotationReferenceActions::kCreateMap,
                                     QStringLiteral("createMapOption"));
        create->setIcon(Icons::icon(IconRole::add));
        create->setIconSize(QSize(20, 20));
    }
    dialog->setMinimumWidth(300);
    co_await openDialog(dialog);
    co_return *result;
}

}  // namespace

// Finds the location's row by its key and parses the pin column's raw value. An empty key, a sheet
// without a pin column, an absent row or cell, and a failing store all give nothing, so callers
// need no error handling of their own.
Task<std::optional<AnnotationPoint>> AnnotationReferenceActions::pointOf(std::shared_ptr<FrontStore> store,
                                                                         QString sheet, QString key) {
    if (key.isEmpty()) co_return std::nullopt;
    std::optional<AnnotationPoint> point;
    try {
        std::shared_ptr<const MetaDatas> schema = co_await store->getMetadatas();
        std::optional<PinColumn> pin = AnnotationEngine::pinColumnOf(schema->descriptors, sheet);
        std::shared_ptr<const SheetDatas> datas = pin ? store->getDatas(sheet) : nullptr;
        if (const SheetRow* row = datas ? datas->getDataByPrimaryKey(key) : nullptr) {
            auto it = row->find(pin->column);
            if (it != row->end()) point = AnnotationPoint::tryParse(it->second.rawValue());
        }
    } catch (...) {
        point = std::nullopt;
    }
    co_return point;
}

// Without a point the colour is the one for unknown markers; otherwise the point itself decides.
QColor AnnotationReferenceActions::dotColor(const std::optional<AnnotationPoint>& point) {
    if (!point) return annotation_style::unknownMarkerColor();
    return annotation_style::markerColor(*point);
}

Task<std::optional<QString>> AnnotationReferenceActions::chooseMap(QWidget* context, std::shared_ptr<FrontStore> store,
                                                                   bool allowCreate, QString currentKey,
                                                                   QString referenceColumn, QString sheet,
                                                                   Context parentContext, RowValues rowValues,
                                                                   QString locationsSheet) {
    // Settles on a map row in steps: gather the candidates, find out whether a new map may be
    // created, keep the map of the current location if it is a candidate, take a sole candidate,
    // and only then ask. The widget may be destroyed during any wait, hence the guarded pointer.
    QPointer<QWidget> screen(context);
    QList<MapCandidate> candidates;
    try {
        std::optional<QList<MapCandidate>> found =
            co_await store->mapCandidatesForLocationReference(sheet, referenceColumn, rowValues, parentContext);
        if (found) candidates = *found;
    } catch (...) {
        // A failed lookup counts as no candidates, so creating a map can still be offered.
        candidates.clear();
    }
    bool canCreate = false;
    if (allowCreate) {
        try {
            canCreate =
                co_await store->canCreateMapForLocationReference(sheet, referenceColumn, rowValues, parentContext);
        } catch (...) {
            // If the permission can't be determined, creation is not offered, while the candidates
            // found stay usable.
            canCreate = false;
        }
    }
    if (!screen) co_return std::nullopt;
    // A new map row needs the map sheet's name for its option: without it there is nothing to
    // offer, and an empty choice would only puzzle the user.
    std::shared_ptr<const MetaDatas> schema = co_await store->getMetadatas();
    if (!screen) co_return std::nullopt;
    const std::optional<QString> title = mapSheetLabel(*schema, locationsSheet);
    if (!title) canCreate = false;
    // With nothing to pick and nothing to create, a message lasting four seconds takes the place
    // of an empty dialog.
    if (candidates.isEmpty() && !canCreate) {
        if (SnackBarHost* host = SnackBarHost::of(screen))
            host->showMessage(actionsLocOf(screen).locationsNoPictureYet(), SnackBarKind::plain,
                              std::chrono::milliseconds(4000));
        co_return std::nullopt;
    }
    // A location already chosen decides the map without a question, but only if its map is among
    // the candidates. If the location sits on map B and the candidates are A and C, the choice
    // goes on below.
    if (!currentKey.isEmpty()) {
        std::optional<RowOnMap> onMap = co_await AnnotationLoader::mapOfRow(store, locationsSheet, currentKey);
        if (!screen) co_return std::nullopt;
        if (onMap) {
            for (const MapCandidate& candidate : candidates)
                if (candidate.key == onMap->map.mapRowKey) co_return candidate.key;
        }
    }
    // One candidate is taken without asking only when creation is impossible. With one candidate
    // and creation allowed there are two options, so the dialog opens.
    if (candidates.size() == 1 && !canCreate) co_return candidates.first().key;
    std::optional<QString> chosen = co_await askMap(screen, title, candidates, canCreate);
    if (!chosen || !screen) co_return std::nullopt;
    if (*chosen != kCreateMap) co_return chosen;
    std::optional<QString> created =
        co_await createMap(screen, store, referenceColumn, sheet, parentContext, rowValues, locationsSheet);
    co_return created;
}

Task<std::optional<QString>> AnnotationReferenceActions::createMap(QWidget* context, std::shared_ptr<FrontStore> store,
                                                                   QString referenceColumn, QString sheet,
                                                                   Context parentContext, RowValues rowValues,
                                                                   QString locationsSheet) {
    // Opens a form for a new row of the map sheet and completes with the key it returns. Nothing
    // comes back if the locations sheet has no map or the form ends without a key.
    QPointer<QWidget> screen(context);
    std::shared_ptr<const MetaDatas> schema = co_await store->getMetadatas();
    std::optional<PinColumn> pin = AnnotationEngine::pinColumnOf(schema->descriptors, locationsSheet);
    std::optional<AnnotationMap> map =
        pin ? AnnotationEngine::mapFor(schema->descriptors, pin->sheet, pin->column) : std::nullopt;
    if (!map) co_return std::nullopt;
    std::optional<NewMapSeed> seed;
    try {
        seed = co_await store->seedForNewMap(sheet, referenceColumn, rowValues, parentContext);
    } catch (...) {
        // The seed only prefills the form, so a failure to get it leads to an empty form with a
        // default context.
        seed = std::nullopt;
    }
    if (!screen) co_return std::nullopt;
    FormRoute::Fields fields;
    fields.store = store;
    fields.parentContext = seed && seed->context ? *seed->context : Context();
    fields.sheet = map->sheet;
    fields.editMode = true;
    fields.initialValues = seed ? seed->seed : RowValues{};
    // Makes the form hand back the row's key, which the check after the route reads as a string.
    fields.returnKey = true;
    auto* page = new FormRoute(fields);
    const QVariant result = co_await pushRoute(screen, page);
    if (result.typeId() == QMetaType::QString && !result.toString().isEmpty()) co_return result.toString();
    co_return std::nullopt;
}

Task<std::optional<QString>> AnnotationReferenceActions::openPage(QWidget* context, std::shared_ptr<FrontStore> store,
                                                                  bool selectable, QString selectedKey, bool editable,
                                                                  std::optional<AnnotationPage::EditingRow> editingRow,
                                                                  QString mapRowKey, QString locationsSheet) {
    // Loads the map row's picture and locations before the page is built, since the page takes
    // them as arguments. A locations sheet without a pin column or without a map ends in nothing
    // and opens no page.
    QPointer<QWidget> screen(context);
    std::shared_ptr<const MetaDatas> schema = co_await store->getMetadatas();
    std::optional<PinColumn> pin = AnnotationEngine::pinColumnOf(schema->descriptors, locationsSheet);
    if (!pin) co_return std::nullopt;
    std::optional<AnnotationMap> map = AnnotationEngine::mapFor(schema->descriptors, pin->sheet, pin->column);
    if (!map) co_return std::nullopt;
    LoadedMap loaded = co_await AnnotationLoader::loadMap(store, schema, *map, mapRowKey);
    if (!screen) co_return std::nullopt;
    AnnotationPage::Args args;
    args.selectable = selectable;
    args.editable = editable;
    args.map = std::move(loaded);
    args.pinColumn = *pin;
    args.store = store;
    args.editingRow = editingRow;
    // An empty key means no selection and is left unset, so the page isn't asked to select a
    // location with an empty key.
    if (!selectedKey.isEmpty()) args.selectedKey = selectedKey;
    std::optional<QString> result = co_await AnnotationPage::show(screen, std::move(args));
    co_return result;
}

Task<void> AnnotationReferenceActions::openMapPage(QWidget* context, std::shared_ptr<FrontStore> store, bool editable,
                                                   QList<SpotChange> initialChanges, bool ignoreStoredPicture,
                                                   QString pictureColumn, QString mapRowKey, QString mapSheet,
                                                   std::optional<QByteArray> bytes,
                                                   std::function<Task<bool>(QList<SpotChange>)> onSave) {
    QPointer<QWidget> screen(context);
    std::shared_ptr<const MetaDatas> schema = co_await store->getMetadatas();
    // Starts from the map's picture column, the opposite direction to openPage, and so may find
    // several pin columns. The page works with the first; with none there is nothing to place and
    // it isn't opened.
    const QList<PinColumn> pins = AnnotationEngine::pinColumnsFor(schema->descriptors, mapSheet, pictureColumn);
    if (pins.isEmpty()) co_return;
    const AnnotationMap map{mapSheet, pictureColumn};
    // A map row without a key has nothing stored to load, so the page starts from an empty map.
    LoadedMap loaded = LoadedMap::empty(map);
    if (!mapRowKey.isEmpty()) loaded = co_await AnnotationLoader::loadMap(store, schema, map, mapRowKey);
    // Drops only the picture, and does so after loading, so whatever else was loaded for the row
    // is kept.
    if (ignoreStoredPicture) loaded.picture.reset();
    if (!screen) co_return;
    AnnotationPage::Args args;
    args.selectable = false;
    args.editable = editable;
    args.map = std::move(loaded);
    args.pinColumn = pins.first();
    args.store = store;
    args.bytes = bytes;
    // The edits go to this callback instead of the store when it is set, and the initial changes
    // bring earlier pending edits back onto the page.
    args.onSave = std::move(onSave);
    args.initialChanges = initialChanges;
    co_await AnnotationPage::show(screen, std::move(args));
}

// ---- the dot ---------------------------------------------------------------------------------

AnnotationDot::AnnotationDot(std::shared_ptr<FrontStore> store, QString sheet, QString rowKey, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), sheet_(std::move(sheet)), rowKey_(std::move(rowKey)) {
    setObjectName(QStringLiteral("annotationDot"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The lookup starts at once, but the dot has no colour and takes no space until a point is
    // found.
    reload();
}

void AnnotationDot::reload() {
    // Each reload gets a new number, and an answer is used only if its number is still the latest.
    // If lookup 4 finishes after reload 5 has begun, its result is dropped. The number also rises
    // for an empty row key, so a late answer can't bring a cleared dot back.
    const int generation = ++generation_;
    if (rowKey_.isEmpty()) {
        color_.reset();
        updateGeometry();
        update();
        return;
    }
    QPointer<AnnotationDot> self(this);
    // The values are passed as parameters because those are copied into the coroutine, whereas
    // captures would live in the temporary lambda and be gone after the first suspension.
    spawn([](QPointer<AnnotationDot> self, int generation, std::shared_ptr<FrontStore> store, QString sheet,
             QString key) -> Task<void> {
        std::optional<AnnotationPoint> point = co_await AnnotationReferenceActions::pointOf(store, sheet, key);
        if (!self || self->generation_ != generation) co_return;
        // A location without a readable point gets no dot at all, so the unknown marker colour
        // isn't used here.
        self->color_ = point ? std::optional<QColor>(AnnotationReferenceActions::dotColor(point)) : std::nullopt;
        // The size hint changes with the presence of a colour, so the layout must be told as well
        // as the painting.
        self->updateGeometry();
        self->update();
    }(self, generation, store_, sheet_, rowKey_));
}

// The 12 pixel dot leaves 6 pixels of space on its right; without a colour the widget takes no
// room.
QSize AnnotationDot::sizeHint() const { return color_ ? QSize(18, 12) : QSize(0, 0); }

void AnnotationDot::paintEvent(QPaintEvent*) {
    if (!color_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(*color_);
    // Centres the dot vertically: at a height of 20 its top is at (20 - 12) / 2 = 4.
    painter.drawEllipse(QRectF(0, (height() - 12) / 2.0, 12, 12));
}

// ---- routing -------------------------------------------------------------------------------

Task<RoutePage*> LocatedRowRouting::formRoute(std::shared_ptr<FrontStore> store, QString sheet,
                                              std::optional<QString> key, Context parentContext, bool editMode,
                                              QPointer<CancelRemoveController> cancelRemove) {
    // Prepares the row's own form first, as it is the answer in each case where no redirection
    // applies: a new row, a sheet without map references, or a row or descriptor that can't be
    // found.
    FormRoute::Fields own;
    own.store = store;
    own.parentContext = parentContext;
    own.sheet = sheet;
    own.rowKey = key;
    own.editMode = editMode;
    own.cancelRemove = cancelRemove;
    if (!key || key->isEmpty()) co_return new FormRoute(own);
    std::shared_ptr<const MetaDatas> schema = co_await store->getMetadatas();
    const QSet<QString> references = AnnotationEngine::mapReferences(schema->descriptors, sheet);
    if (references.isEmpty()) co_return new FormRoute(own);
    auto descriptor = schema->descriptors.find(sheet);
    std::shared_ptr<const SheetDatas> datas = store->getDatas(sheet);
    const SheetRow* row = datas ? datas->getDataByPrimaryKey(*key) : nullptr;
    if (!row || descriptor == schema->descriptors.end()) co_return new FormRoute(own);
    QString mapSheet;
    QString mapRowKey;
    // Takes the first column that is a map reference, names a target sheet and has a value in this
    // row. Empty references are passed over, so a row with two of them where only the second is
    // filled goes to the second one's map.
    for (const auto& [code, column] : descriptor->second.columns) {
        if (!references.contains(code) || column.reference.isEmpty()) continue;
        auto cell = row->find(code);
        if (cell == row->end() || cell->second.rawValue().isEmpty()) continue;
        mapSheet = column.reference;
        mapRowKey = cell->second.rawValue();
        break;
    }
    // The sheet does have map references but this row fills none, so there is no map form to go to
    // and the caller gets an exception naming the row.
    if (mapSheet.isEmpty()) throw LocatedRowWithoutMapException(sheet, *key, descriptor->second.label);
    auto mapDescriptor = schema->descriptors.find(mapSheet);
    bool found = false;
    if (mapDescriptor != schema->descriptors.end()) {
        // An unavailable map sheet is treated like a missing map row and reported below. Other
        // exceptions pass through to the caller.
        try {
            std::shared_ptr<const SheetDatas> maps = store->getDatas(mapSheet);
            found = maps && maps->getDataByPrimaryKey(mapRowKey);
        } catch (const UnavailableSheetsException&) {
            found = false;
        }
    }
    if (!found) {
        // Names the map row that the reference points to, not the located row. The label is added
        // only if the map sheet has a descriptor.
        throw StoreRecordException(mapSheet, mapRowKey,
                                   mapDescriptor == schema->descriptors.end()
                                       ? std::nullopt
                                       : std::optional<QString>(mapDescriptor->second.label));
    }
    // The form opens on the map row, with the edit mode and the cancel controller of the original
    // request carried over.
    FormRoute::Fields mapForm;
    mapForm.store = store;
    mapForm.sheet = mapSheet;
    mapForm.rowKey = mapRowKey;
    mapForm.editMode = editMode;
    mapForm.cancelRemove = cancelRemove;
    co_return new FormRoute(mapForm);
}

}  // namespace gridlark
