#pragma once
// Keeps the labels of deleted sheets and columns in the schema, so that an expression or a
// message that still names their codes can show what the user called them.
#include <QString>

namespace gridlark {

struct MetaDatas;
class SheetDescriptor;

class DeletedLabelTombstones {
public:
    // Records the label of a sheet about to be deleted, and those of all its columns.
    static void recordDeletedSheet(MetaDatas& metadatas, const QString& sheetCode, const SheetDescriptor& sheet);
    // Records the label of one deleted stored or virtual column; an empty label, or one equal
    // to the code, tells nothing and is not recorded.
    static void recordDeletedColumn(MetaDatas& metadatas, const QString& sheetCode, const QString& columnCode,
                                    const QString& label);
};

}  // namespace gridlark
