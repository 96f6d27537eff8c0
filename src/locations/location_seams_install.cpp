/*
 * Connects the form code to the location and camera pages by filling the function slots of the
 * shared LocationSeams object, so that forms can call them without including their headers.
 * installLocationSeams assigns the slots; a slot keeps its former content until that has run. Most
 * slots forward directly, while the three coroutines above it adapt arguments, load a map first or
 * hold the store during a save.
 */
#include "locations/location_seams_install.h"

#include "forms/location_seams.h"
#include "locations/annotation_form_field.h"
#include "locations/annotation_picker_page.h"
#include "locations/annotation_reference_actions.h"
#include "locations/camera_page.h"
#include "locations/picture_draw_page.h"
#include "store/front/front_store.h"

namespace gridlark {

namespace {

Task<bool> openPictureMap(QWidget* context, std::shared_ptr<FrontStore> store, PictureContext picture,
                          std::optional<PinColumn> mapPin, QList<SpotChange> pendingSpots, QByteArray bytes) {
    // The calling widget may be gone by the time the map is loaded. False then tells the caller
    // that no page was opened, just as when the picture has no map; true says the page was shown
    // and closed again, not that something changed.
    QPointer<QWidget> screen(context);
    std::optional<LoadedMap> map =
        co_await AnnotationLoader::mapOfPicture(store, picture.sheet, picture.rowKey, picture.pictureColumn);
    if (!map || !screen) co_return false;
    AnnotationPickerPage::Args args;
    // The pins and title are copied out before the map is moved into the arguments below. Unsaved
    // changes are merged in when a pin column is given; otherwise the loaded pins are shown as
    // they are.
    args.pins = mapPin ? AnnotationLoader::withPending(map->pins, pendingSpots, *mapPin) : map->pins;
    args.title = map->title;
    args.map = std::move(*map);
    args.store = store;
    args.bytes = bytes;
    co_await AnnotationPickerPage::show(screen, std::move(args));
    co_return true;
}

Task<void> editLocations(QWidget* context, std::shared_ptr<FrontStore> store, bool editable, QList<SpotChange> initial,
                         bool dropStoredPicture, QString pictureColumn, QString rowKey, QString sheet,
                         std::optional<QByteArray> bytes, std::function<bool(QList<SpotChange>)> onSave) {
    std::function<Task<bool>(QList<SpotChange>)> handback;
    // The form's callback answers directly while the page expects a task, so it is wrapped. An
    // empty callback is left unwrapped: a wrapper around it would look callable and throw when
    // called.
    if (onSave) {
        handback = [onSave](QList<SpotChange> changes) -> Task<bool> {
            const bool accepted = onSave(std::move(changes));
            co_return accepted;
        };
    }
    co_await AnnotationReferenceActions::openMapPage(context, store, editable, initial, dropStoredPicture,
                                                     pictureColumn, rowKey, sheet, bytes, handback);
}

// Arguments are taken by value, so this coroutine's own reference keeps the store alive until the
// save has finished. The progress object stays shared with the caller.
Task<void> saveSpots(std::shared_ptr<FrontStore> store, PinColumn pin, QString mapRowKey, QList<SpotChange> changes,
                     std::shared_ptr<SpotSaveProgress> progress) {
    auto saving = store->saveSpots(std::move(pin), std::move(mapRowKey), std::move(changes), std::move(progress));
    co_await std::move(saving);
}

}  // namespace

void installLocationSeams() {
    LocationSeams& seams = locationSeams();
    seams.annotationField = [](AnnotationFieldArgs args, QWidget* parent) -> QWidget* {
        // The new field is handed to its Qt parent, which deletes it; with a null parent the
        // caller owns it. The same holds for the reference field below.
        return new AnnotationFormField(std::move(args), parent);
    };
    seams.annotationReferenceField = [](AnnotationReferenceFieldArgs args, QWidget* parent) -> QWidget* {
        return new AnnotationReferenceField(std::move(args), parent);
    };
    seams.formRoute = [](std::shared_ptr<FrontStore> store, QString sheet, QString rowKey, Context context,
                         bool editMode, QPointer<CancelRemoveController> cancel) {
        // The slot takes a plain key, so a route requested through it always carries one, although
        // formRoute itself also accepts none.
        return LocatedRowRouting::formRoute(store, sheet, rowKey, context, editMode, cancel);
    };
    seams.openPictureMap = openPictureMap;
    seams.editLocations = editLocations;
    seams.drawOnPicture = [](QWidget* context, QByteArray picture, QString title) {
        return PictureDrawPage::show(context, picture, title);
    };
    seams.saveSpots = saveSpots;
    // Yields the bytes of the picture taken, or nothing when the camera page is left without one.
    seams.takePhoto = [](QWidget* context) { return CameraPage::show(context); };
}

}  // namespace gridlark
