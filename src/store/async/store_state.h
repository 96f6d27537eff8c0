#pragma once
// The error state of the queue of an open spreadsheet: set while a write refused by the service
// holds the data loop, with the refused record and the message to show.
#include "store/files/file_update.h"

#include <QString>
#include <optional>

namespace gridlark {

struct StoreState {
    bool error = false;
    std::optional<FileUpdate> update;
    std::optional<QString> message;
};

}  // namespace gridlark
