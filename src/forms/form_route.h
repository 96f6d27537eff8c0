#pragma once
// The page of one row's form. It closes with the new row's key (when asked for it) or true
// after a save, and with nothing otherwise.
#include "forms/route_page.h"
#include "platform/ordered_map.h"
#include "model/row_values.h"
#include "model/context.h"
#include "ui/cancel_remove_controller.h"
#include "ui/navigator.h"
#include "ui/snack_bar_host.h"

#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

namespace gridlark {

class ElidedLabel;

class FrontStore;
class MyCustomForm;

class FormRoute : public RoutePage, public PageLeaveGuard {
    Q_OBJECT
public:
    struct Fields {
        std::shared_ptr<FrontStore> store;
        Context parentContext;
        QString sheet;
        std::optional<QString> rowKey;
        bool editMode = false;
        QPointer<CancelRemoveController> cancelRemove;
        std::optional<RowValues> initialValues;
        bool returnKey = false;
    };
    explicit FormRoute(Fields fields, QWidget* parent = nullptr);

    const Fields& fields() const { return fields_; }
    MyCustomForm* form() const { return form_; }
    QString title() const override;
    // The title of the row: its label, or "Create <sheet> item" for a new row.
    static Task<QString> prepareForm(Fields fields, QWidget* context);
    void requestBack() override;
    // The navigator's back button: asks about unsaved changes first.
    Task<bool> mayLeave() override;

private:
    Task<void> loadTitle();

    Fields fields_;
    ElidedLabel* title_;
    MyCustomForm* form_;
};

}  // namespace gridlark
