#pragma once
// The field of a PICTURE value: the picture (or its map), pick, drop, draw, clear and view.
#include "forms/form_field_frame.h"
#include "forms/image_drop_zone.h"
#include "forms/location_seams.h"
#include "platform/async.h"
#include "platform/async_signal.h"
#include "model/custom_file_state.h"

#include <QLabel>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace gridlark {

class FrontStore;

// The bytes of the packaged placeholder shown for a picture that cannot be loaded.
QByteArray imageNotFoundBytes();

class CustomImageFormField : public FormFieldFrame {
    Q_OBJECT
public:
    struct Options {
        bool autoSubmit = false;
        bool hideDecoration = false;
        std::optional<PinColumn> mapPin;
        std::function<void()> onEditLocations;
        std::optional<QList<SpotChange>> pendingSpots;
        std::optional<PictureContext> picture;
        bool showIcons = true;
        std::function<std::optional<QString>(const std::optional<CustomFileState>&)> validator;
    };
    CustomImageFormField(std::function<void(std::optional<CustomFileState>)> onSaved, std::shared_ptr<FrontStore> store,
                         std::optional<CustomFileState> initialValue, const QString& label, Options options,
                         QWidget* parent = nullptr);

    const std::optional<CustomFileState>& value() const { return value_; }
    bool hasPicture() const;
    void setPendingSpots(QList<SpotChange> spots);

    Task<void> pick();
    void dropBytes(QByteArray bytes);
    void clearPicture();
    Task<void> _drawOnPicture();
    void openViewer();
    // Completes once the stored picture has been loaded for display.
    Task<void> pictureLoaded();

    ImageDropZone* dropZone() const { return dropZone_; }
    QLabel* pictureLabel() const { return picture_; }

signals:
    void changed();

private:
    void setValue(std::optional<CustomFileState> value);
    void rebuildContent();
    Task<void> loadStored();

    std::function<void(std::optional<CustomFileState>)> onSaved_;
    std::shared_ptr<FrontStore> store_;
    std::optional<CustomFileState> value_;
    Options options_;
    QWidget* holder_;
    QVBoxLayout* holderLayout_;
    QPointer<ImageDropZone> dropZone_;
    QPointer<QLabel> picture_;
    QPointer<QToolButton> drawButton_;
    bool loading_ = false;
    // Notified when a load ends or a value is set: pictureLoaded() looks again.
    AsyncSignal pictureChanged_;
};

}  // namespace gridlark
