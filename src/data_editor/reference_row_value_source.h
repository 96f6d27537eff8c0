#pragma once
// Where the virtual column dialog's expression editor gets a row for its "Value" button: the
// reference dialog of the grid, over the open spreadsheet's rows of the sheet asked for.
#include "filters/condition_value_source.h"

#include <memory>

namespace gridlark {

class FrontStore;

class StoreRowValueSource : public ConditionValueSource {
public:
    explicit StoreRowValueSource(std::shared_ptr<FrontStore> store) : store_(std::move(store)) {}
    Task<std::optional<FormSuggestionItem>> pickReference(QObject* screen, QString sheet) override;

private:
    std::shared_ptr<FrontStore> store_;
};

}  // namespace gridlark
