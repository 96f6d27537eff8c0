#pragma once
// Where the location fields plug into the row form, the file viewer and the list. Each seam is
// empty until the pictures-and-locations code installs it; the forms then work without maps:
// an ANNOTATION column shows its text, a reference to a located sheet is an ordinary reference,
// a picture opens in the zoom view, and a row opens in its own form.
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "model/row_values.h"
#include "store/engines/annotation_engine.h"
#include "model/custom_file_state.h"
#include "model/context.h"
#include "model/spot_changes.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace gridlark {

class CancelRemoveController;
class FrontStore;
struct SpotSaveProgress;
class RoutePage;

// The picture of a form's row that a picture field shows.
struct PictureContext {
    QString sheet;
    std::optional<QString> rowKey;
    QString pictureColumn;
};

// What the form hands the field of an ANNOTATION column.
struct AnnotationFieldArgs {
    QString column;
    bool editable = false;
    QString label;
    std::optional<QString> referenceLabel;
    std::function<void(QString)> onChanged;  // the new location text
    std::optional<QString> referenceKey;
    int refreshCount = 0;
    std::optional<QString> rowKey;
    QString sheet;
    std::shared_ptr<FrontStore> store;
    std::function<std::optional<QString>()> validator;
    QString initialValue;
};

// What the form hands the field of a reference to a sheet whose rows are placed on maps.
struct AnnotationReferenceFieldArgs {
    std::shared_ptr<FrontStore> store;
    QString sheet;
    QString column;
    QString targetSheet;
    QString label;
    QString key;
    QString keyLabel;
    bool editable = false;
    std::optional<QString> errorText;
    std::function<RowValues()> siblingValues;
    std::function<Task<bool>()> pickGuard;
    Context context;
    int refreshCount = 0;
    std::optional<QString> rowKey;
    std::function<void(QString key, QString label)> onSelected;
    std::function<void()> onCleared;
};

struct LocationSeams {
    // The field widget of an ANNOTATION column (it must be a FormFieldFrame to take part in
    // validation); empty: a read-only text.
    std::function<QWidget*(AnnotationFieldArgs, QWidget* parent)> annotationField;
    // The field of a reference to a located sheet; empty: the ordinary reference field.
    std::function<QWidget*(AnnotationReferenceFieldArgs, QWidget* parent)> annotationReferenceField;
    // The form page of a row, or of its map row for a located row (may throw).
    std::function<Task<RoutePage*>(std::shared_ptr<FrontStore>, QString sheet, QString rowKey, Context context,
                                   bool editMode, QPointer<CancelRemoveController> cancelRemove)>
        formRoute;
    // Opens the map page of a picture when the picture is a map; false when it is none.
    std::function<Task<bool>(QWidget* context, std::shared_ptr<FrontStore> store, PictureContext picture,
                             std::optional<PinColumn> mapPin, QList<SpotChange> pendingSpots, QByteArray bytes)>
        openPictureMap;
    // The location button of a map picture in the form: opens the map page on the pending
    // changes; the callback receives the page's new list.
    std::function<Task<void>(QWidget* context, std::shared_ptr<FrontStore> store, bool editable,
                             QList<SpotChange> initial, bool dropStoredPicture, QString pictureColumn, QString rowKey,
                             QString sheet, std::optional<QByteArray> bytes,
                             std::function<bool(QList<SpotChange>)> onSave)>
        editLocations;
    // The drawing page over a picture: the drawn picture as PNG, or nothing when left.
    std::function<Task<std::optional<QByteArray>>(QWidget* context, QByteArray picture, QString title)> drawOnPicture;
    // Takes a photo with the computer's camera: its JPEG bytes, or nothing when the user leaves.
    std::function<Task<std::optional<QByteArray>>(QWidget* context)> takePhoto;
    // Saves the location changes of a map picture after its row was saved. `progress` is kept by
    // the caller across attempts, so that a retry repeats none of the writes that succeeded.
    std::function<Task<void>(std::shared_ptr<FrontStore> store, PinColumn pin, QString mapRowKey,
                             QList<SpotChange> changes, std::shared_ptr<SpotSaveProgress> progress)>
        saveSpots;
};

LocationSeams& locationSeams();

}  // namespace gridlark
