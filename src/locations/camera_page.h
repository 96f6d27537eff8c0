#pragma once
// A full page that shows a camera's live image and takes one still picture, cropped to the
// aspect ratio the user chose (16:9, 4:3 or 1:1). Where the computer has no camera it says so;
// the close button and Esc leave it without a picture.
#include "forms/route_page.h"
#include "locations/camera_crop.h"

#include <QByteArray>
#include <QCameraDevice>
#include <QList>
#include <QPointer>
#include <optional>

class QCamera;
class QImageCapture;
class QLabel;
class QMediaCaptureSession;
class QPushButton;
class QToolButton;
class QVideoWidget;

namespace gridlark {

// The cameras found by the last initCameras.
QList<QCameraDevice>& cameras();
// Asks the platform for the cameras (twice, keeping the second answer).
void initCameras();
// Writes "Error: <code>" and the message to the debug console, not to the application log.
void logCameraError(const QString& code, const std::optional<QString>& message);

class CameraPage : public RoutePage {
    Q_OBJECT
public:
    explicit CameraPage(QWidget* parent = nullptr);
    ~CameraPage() override;
    // Completes with the JPEG bytes of the picture taken, or nothing when the user leaves.
    static Task<std::optional<QByteArray>> show(QWidget* context);

    PhotoAspectRatio aspectRatio() const { return aspect_; }
    void setAspectRatio(PhotoAspectRatio ratio);
    bool hasController() const { return camera_ != nullptr; }
    bool isBusy() const { return busy_; }
    QPushButton* shutter() const { return shutter_; }
    // The options menu's items as shown: text, enabled, ticked.
    struct MenuItem {
        QString text;
        bool enabled = true;
        bool ticked = false;
    };
    QList<MenuItem> menuItems() const;
    QString statusText() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void openCamera(const QCameraDevice& device);
    void releaseCamera();
    void switchCamera();
    void showOptions();
    Task<void> takePicture();
    void showInSnackBar(const QString& text);
    void updateShutter();

    QMediaCaptureSession* session_ = nullptr;
    QCamera* camera_ = nullptr;
    QImageCapture* capture_ = nullptr;
    QVideoWidget* preview_ = nullptr;
    QWidget* overlay_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* shutter_ = nullptr;
    QToolButton* options_ = nullptr;
    QToolButton* close_ = nullptr;
    PhotoAspectRatio aspect_ = PhotoAspectRatio::r16x9;
    bool busy_ = false;
    double zoom_ = 1;
};

}  // namespace gridlark
