#pragma once
// The choice of a referenced row for a reference cell of the grid: the current reference, a
// search over the referenced sheet's rows, "Clear", and a row id typed by hand. It writes
// nothing; the cell receives the choice.
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "model/row_values.h"

#include <QString>
#include <memory>
#include <optional>

class QWidget;

namespace gridlark {
class FrontStore;
}

namespace gridlark::grid {

struct ReferenceSelectionFields {
    std::shared_ptr<FrontStore> store;
    QString columnReference;
    QString currentLabel;
    QString currentValue;
    QString sheetName;
    QString columnCode;
    RowValues siblingValues;
    std::optional<QString> rowKey;
};

// A picked row (its key and label), "Clear" (an empty key, no label) or a typed id with the
// label the store gives it.
struct ReferenceChoice {
    QString key;
    std::optional<QString> label;
};

// The dialog's width on a screen `screenWidth` wide.
double referenceDialogWidth(double screenWidth);

Task<std::optional<ReferenceChoice>> showReferenceSelectionDialog(QWidget* parent, ReferenceSelectionFields fields);

}  // namespace gridlark::grid
