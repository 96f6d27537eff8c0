#pragma once
// The location fields of the row form: the field of an ANNOTATION column (a thumbnail of the
// map the row is placed on, with its own marker among the others) and the field of a reference
// to a located sheet (a dot in the marker's colour, the label, a thumbnail of the map, and the
// buttons that place the location on a picture or clear it).
#include "forms/form_field_frame.h"
#include "forms/location_seams.h"
#include "store/annotations/annotation_loader.h"

#include <QByteArray>
#include <QPointer>
#include <memory>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace gridlark {

class AnnotatedPicture;
class ElidedLabel;
class AnnotationDot;

// A read-only map thumbnail of a fixed height that runs `onTap` when clicked.
class MapThumbnail : public QWidget {
    Q_OBJECT
public:
    MapThumbnail(int height, QWidget* parent = nullptr);
    // Shows the picture with the row's marker among the others; nothing hides it.
    void showMap(std::optional<QByteArray> bytes, QList<MapPin> pins, std::optional<AnnotationPoint> current,
                 std::optional<QString> currentLabel);
    void clear();
    AnnotatedPicture* picture() const { return picture_; }
    std::function<void()> onTap;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The picture's width: its fixed height times the map's aspect.
    void fitWidth();

    int height_;
    AnnotatedPicture* picture_ = nullptr;
};

class AnnotationFormField : public FormFieldFrame {
    Q_OBJECT
public:
    AnnotationFormField(AnnotationFieldArgs args, QWidget* parent = nullptr);
    QString value() const { return value_; }
    // Starts a new load when the keys changed since the last one (as at every build).
    void ensureLoaded();
    // What is shown: "hint", "loading", "noPicture" or "map".
    QString shownState() const { return state_; }
    MapThumbnail* thumbnail() const { return thumbnail_; }
    QString hintText() const;
    Task<void> open();

private:
    struct MapView {
        LoadedMap map;
        std::optional<QByteArray> bytes;
        std::optional<QString> currentLabel;
    };
    Task<void> load(QString loadKey);
    void setChanged(const QString& text);

    AnnotationFieldArgs args_;
    QString value_;
    QString loadKey_;
    bool hasLoadKey_ = false;
    std::optional<MapView> view_;
    QString state_;
    QWidget* body_;
    QVBoxLayout* bodyLayout_;
    QLabel* hint_;
    QLabel* notLocated_;
    MapThumbnail* thumbnail_;
};

class AnnotationReferenceField : public FormFieldFrame {
    Q_OBJECT
public:
    AnnotationReferenceField(AnnotationReferenceFieldArgs args, QWidget* parent = nullptr);
    bool hasValue() const { return !args_.key.isEmpty() && args_.keyLabel != QStringLiteral("-"); }
    QString key() const { return args_.key; }
    QString keyLabel() const { return args_.keyLabel; }
    // Chooses the map and opens the locations page: for editing from the place button, for
    // viewing from the thumbnail.
    Task<void> open(bool fromPlaceButton);
    MapThumbnail* thumbnail() const { return thumbnail_; }
    std::optional<QColor> dotColor() const { return dot_; }
    int localGeneration() const { return localGeneration_; }

private:
    void ensureLoaded();
    Task<void> loadPoint(QString loadKey);
    Task<void> loadThumbnail(QString loadKey);
    Task<bool> exists(QString key);
    void refresh();

    AnnotationReferenceFieldArgs args_;
    int localGeneration_ = 0;
    QString pointKey_;
    QString thumbKey_;
    bool hasPointKey_ = false;
    bool hasThumbKey_ = false;
    std::optional<QColor> dot_;
    QWidget* dotWidget_;
    ElidedLabel* label_;
    MapThumbnail* thumbnail_;
    QToolButton* place_ = nullptr;
    QToolButton* clear_ = nullptr;
};

}  // namespace gridlark
