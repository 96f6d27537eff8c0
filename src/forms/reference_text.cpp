/*
 * Shows the label of a reference and opens the referenced row's form on request. setReference()
 * stores key and label and decides whether the button is visible. A click starts
 * _navigateToReference(), which looks the key up in the store's data for the sheet, obtains a
 * page, pushes it and calls onReturn once the push has ended. That coroutine may outlast the
 * widget, so it works on copies and tests a guarded pointer after each wait.
 */
#include "forms/reference_text.h"

#include "forms/elided_label.h"
#include "forms/form_field_frame.h"
#include "forms/form_route.h"
#include "forms/forms_support.h"
#include "forms/location_seams.h"
#include "l10n/app_localizations.h"
#include "store/front/front_store.h"
#include "model/sheet_datas.h"
#include "utils/user_error.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QToolButton>

namespace gridlark {

ReferenceText::ReferenceText(std::optional<QString> label, std::optional<QString> rowKey, QString sheet,
                             std::shared_ptr<FrontStore> store, std::function<void()> onReturn,
                             QPointer<CancelRemoveController> cancelRemove, QWidget* parent)
    : QWidget(parent),
      sheet_(std::move(sheet)),
      store_(std::move(store)),
      onReturn_(std::move(onReturn)),
      cancelRemove_(std::move(cancelRemove)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    label_ = new ElidedLabel(QString(), this);
    label_->setObjectName(QStringLiteral("referenceLabel"));
    row->addWidget(label_, 1);
    go_ = new QToolButton(this);
    go_->setObjectName(QStringLiteral("referenceGoTo"));
    go_->setAutoRaise(true);
    go_->setToolTip(catalogueOf(parent).formGoTo());
    go_->setIcon(materialIcon(QStringLiteral("open_in_new"), palette().color(QPalette::Highlight), 22));
    go_->setIconSize(QSize(22, 22));
    go_->setStyleSheet(QStringLiteral("padding: 4px 6px;"));
    row->addWidget(go_);
    connect(go_, &QToolButton::clicked, this, [this] { spawn(_navigateToReference()); });
    // Needs label_ and go_ to exist, as it writes to both.
    setReference(std::move(label), std::move(rowKey));
}

void ReferenceText::setReference(std::optional<QString> label, std::optional<QString> rowKey) {
    rowKey_ = std::move(rowKey);
    fullLabel_ = label.value_or(QString());
    label_->setFullText(fullLabel_);
    // No button without a key to open, nor for the label "-", even if a key is present. An absent
    // label becomes empty text and does not hide the button.
    go_->setVisible(rowKey_ && !rowKey_->isEmpty() && fullLabel_ != QLatin1String("-"));
}

QString ReferenceText::labelText() const { return fullLabel_; }

Task<void> ReferenceText::_navigateToReference() {
    if (!rowKey_ || rowKey_->isEmpty()) co_return;
    QPointer<ReferenceText> self(this);
    // Copied because setReference() may replace the key, or the widget may go, while the coroutine
    // waits.
    const QString key = *rowKey_;
    const QString sheet = sheet_;
    std::shared_ptr<FrontStore> store = store_;
    std::shared_ptr<const SheetDatas> datas = store->getDatas(sheet);
    // Data that is not there counts the same as a key that is not in it: both end in the warning.
    const bool found = datas && datas->getIndiceByPrimaryKey(key).has_value();
    if (!self) co_return;
    if (!found) {
        showWarning(self, catalogueOf(self).formReferencedItemNotFound());
        co_return;
    }
    RoutePage* page = nullptr;
    try {
        // When this hook is set, it supplies the page in place of a FormRoute.
        if (locationSeams().formRoute) {
            const Context none;
            QPointer<CancelRemoveController> cancel = cancelRemove_;
            page = co_await locationSeams().formRoute(store, sheet, key, none, false, cancel);
        } else {
            page = new FormRoute(
                FormRoute::Fields{store, Context{}, sheet, key, false, cancelRemove_, std::nullopt, false});
        }
    } catch (...) {
        if (self) showFailure(self, UserError::getAndLogErrorMsg(std::current_exception()));
        co_return;
    }
    if (!self) {
        // Nobody has taken the page over yet, so it is deleted here. Deleting a null page does
        // nothing.
        delete page;
        co_return;
    }
    co_await pushRoute(self, page);
    if (self && self->onReturn_) self->onReturn_();
}

}  // namespace gridlark
