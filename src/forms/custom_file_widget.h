#pragma once
// Documents in forms, grid cells and view tables: the "View document" link, the viewer that
// shows or hands off any stored or freshly chosen file, and the document field.
#include "forms/form_field_frame.h"
#include "forms/image_drop_zone.h"
#include "forms/location_seams.h"
#include "platform/async.h"
#include "model/custom_file_state.h"

#include <QByteArray>
#include <QDateTime>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace gridlark {

class FrontStore;

// Whether a file state holds a file: bytes, or a non-empty value.
bool holdsFile(const std::optional<CustomFileState>& state);

class CustomFileViewerState {
public:
    CustomFileViewerState() = delete;

    // Loads the file of the state (its bytes, else the stored file its value names), finds its
    // kind and shows it: text in a dialog, a picture zoomable (or on its map), PDF, video and
    // audio handed to the system's application. Feedback needs `context` to be still shown.
    static Task<void> loadPage(QPointer<QWidget> context, CustomFileState state, std::shared_ptr<FrontStore> store,
                               std::optional<PictureContext> picture = std::nullopt,
                               std::optional<PinColumn> mapPin = std::nullopt, QList<SpotChange> pendingSpots = {});
    // Writes the bytes to a new file of the temporary folder and asks the system to open it;
    // false (logged) on any failure.
    static Task<bool> openWithSystemApp(QByteArray bytes, QString kind, QString extension);
    // Removes files of the temporary folder older than one day; never fails.
    static Task<void> cleanupOldSystemAppTempFiles();
    // The folder of files handed to other applications.
    static QString systemAppFolder();
    // A modal progress dialog; the returned closer closes it once.
    static std::function<void()> _showProgress(QWidget* context);

    // Test seam: what the last loadPage showed ("text", "image", "map", "pdf", "video", "audio",
    // or the failure message), and the text shown in the text dialog.
    struct Shown {
        QString kind;
        QString text;
    };
    static Shown& lastShown();
};

// The link to a document: "View document" and a "Go to" button that opens the viewer.
class CustomFileViewer : public QWidget {
    Q_OBJECT
public:
    CustomFileViewer(CustomFileState state, std::shared_ptr<FrontStore> store, QWidget* parent = nullptr);
    QPushButton* goButton() const { return go_; }

private:
    CustomFileState state_;
    std::shared_ptr<FrontStore> store_;
    QPushButton* go_ = nullptr;
};

// The field of a DOCUMENT value.
class CustomFileFormField : public FormFieldFrame {
    Q_OBJECT
public:
    struct Options {
        bool autoSubmit = false;
        bool hideDecoration = false;
        bool showIcons = true;
        std::function<std::optional<QString>(const std::optional<CustomFileState>&)> validator;
    };
    CustomFileFormField(std::function<void(std::optional<CustomFileState>)> onSaved, std::shared_ptr<FrontStore> store,
                        std::optional<CustomFileState> initialValue, const QString& label, Options options,
                        QWidget* parent = nullptr);

    const std::optional<CustomFileState>& value() const { return value_; }
    // What the buttons and the drop zone do.
    Task<void> chooseFile();
    void dropBytes(QByteArray bytes);
    void clearFile();
    ImageDropZone* dropZone() const { return dropZone_; }

signals:
    void changed();

private:
    void setValue(std::optional<CustomFileState> value);
    void rebuildContent();

    std::function<void(std::optional<CustomFileState>)> onSaved_;
    std::shared_ptr<FrontStore> store_;
    std::optional<CustomFileState> value_;
    Options options_;
    QPointer<ImageDropZone> dropZone_;
    QWidget* holder_;
    QVBoxLayout* holderLayout_;
    QPushButton* selectButton_ = nullptr;
    QPushButton* clearButton_ = nullptr;
};

}  // namespace gridlark
