/*
 * Shows a map picture with its pins for viewing, filling the page once the bytes have arrived.
 * Construction puts up a busy indicator and starts the load, which later swaps the indicator for
 * the picture widget. Until then the picture pointer stays null.
 */
#include "locations/annotation_picker_page.h"

#include "locations/annotated_picture.h"
#include "locations/locations_widgets.h"
#include "store/annotations/annotation_loader.h"
#include "store/front/front_store.h"
#include "ui/theme.h"

#include <QPointer>
#include <QVBoxLayout>

namespace gridlark {

AnnotationPickerPage::AnnotationPickerPage(Args args, QWidget* parent) : RoutePage(parent), args_(std::move(args)) {
    setObjectName(QStringLiteral("annotationPickerPage"));
    setWindowTitle(args_.title);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, theme::scaffoldBackgroundColor());
    setPalette(pal);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    spinner_ = busyIndicator(this);
    layout_->addWidget(spinner_, 0, Qt::AlignCenter);
    spawn(loadPicture());
}

Task<std::optional<QString>> AnnotationPickerPage::show(QWidget* context, Args args) {
    auto* page = new AnnotationPickerPage(std::move(args), context);
    // The context is the parent only during construction; the page is detached before it is handed
    // to the navigator.
    page->setParent(nullptr);
    const QVariant result = co_await pushRoute(context, page);
    if (!result.isValid() || result.isNull()) co_return std::nullopt;
    co_return result.toString();
}

Task<void> AnnotationPickerPage::loadPicture() {
    QPointer<AnnotationPickerPage> self(this);
    auto loading = AnnotationLoader::pictureOf(args_.store, args_.map, args_.bytes);
    std::optional<QByteArray> bytes = co_await std::move(loading);
    // The user may leave while the bytes load, so no member may be touched before this check.
    if (!self) co_return;
    AnnotatedPicture::Config config = AnnotatedPicture::fullSize();
    config.bytes = bytes;
    config.pins = args_.pins;
    config.current = args_.initial;
    config.currentLabel = args_.currentLabel;
    // Nothing is drawn on this page, so closing a draft has nothing to do.
    config.onCloseDraft = [] {};
    picture_ = new AnnotatedPicture(std::move(config), this);
    picture_->setObjectName(QStringLiteral("annotatedPicture"));
    // Deletion waits for the event loop; hiding first frees the space in the layout at once.
    spinner_->hide();
    spinner_->deleteLater();
    spinner_ = nullptr;
    layout_->addWidget(picture_, 1);
}

}  // namespace gridlark
