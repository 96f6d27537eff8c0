#pragma once
// The handle with which a spreadsheet is opened: its id on the service, as text. The id also
// names the spreadsheet's local folder.
#include <QString>

namespace gridlark {

struct FileItem {
    QString id;

    friend bool operator==(const FileItem&, const FileItem&) = default;
};

}  // namespace gridlark
