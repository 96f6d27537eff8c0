#pragma once
// One map picture full screen with its pins and, perhaps, one highlighted location, to see where
// a location sits among the others and zoom in on it. Nothing on it can be edited or chosen.
#include "forms/route_page.h"
#include "store/annotations/annotation_loader.h"

#include <QByteArray>
#include <memory>
#include <optional>

class QVBoxLayout;

namespace gridlark {

class AnnotatedPicture;
class FrontStore;

class AnnotationPickerPage : public RoutePage {
    Q_OBJECT
public:
    struct Args {
        LoadedMap map;
        QList<MapPin> pins;
        std::shared_ptr<FrontStore> store;
        QString title;
        std::optional<QByteArray> bytes;
        std::optional<QString> currentLabel;
        std::optional<AnnotationPoint> initial;
    };
    explicit AnnotationPickerPage(Args args, QWidget* parent = nullptr);
    // Completes with nothing when the user leaves the page.
    static Task<std::optional<QString>> show(QWidget* context, Args args);

    AnnotatedPicture* picture() const { return picture_; }

private:
    Task<void> loadPicture();

    Args args_;
    QVBoxLayout* layout_;
    QWidget* spinner_;
    AnnotatedPicture* picture_ = nullptr;
};

}  // namespace gridlark
