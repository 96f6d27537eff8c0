#pragma once
// The schema edits behind the column and sheet menus of the data grid. Each one refreshes the
// open spreadsheet from the service, reads its schema, builds a new schema with one change and
// hands it to the store, which validates and saves it; the schema it read is never touched.
//
// Some edits name a column by its grid position: the stored columns of the sheet in schema order
// take positions 0 to P-1, then the virtual columns P to P+V-1.
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "model/sheet.h"
#include "errors/app_exception.h"

#include <QString>
#include <functional>
#include <memory>

namespace gridlark {

// What the schema edits need of the open spreadsheet's store.
class SchemaEditStore {
public:
    virtual ~SchemaEditStore() = default;
    // Brings the local schema and sheets up to the service's revisions.
    virtual Task<void> checkAndRefresh() = 0;
    virtual Task<std::shared_ptr<const MetaDatas>> getMetadatas() = 0;
    // Replaces the whole schema.
    virtual Task<void> updateMetadatas(MetaDatas metadatas) = 0;
    // Applies the edit to the schema as it stands just before saving and saves the result (none:
    // nothing is saved). By default: refresh, read, edit, then updateMetadatas; a store that can
    // hold other saves off in between does so.
    virtual Task<void> editMetadatas(std::function<std::optional<MetaDatas>(const MetaDatas&)> edit);
    // Creates the sheet `sheet`, which the given schema already holds, and saves that schema.
    virtual Task<void> createSheet(QString sheet, MetaDatas metadatas) = 0;
};

// A column, a position or settings that an edit cannot apply to.
class SchemaEditException : public AppException {
public:
    explicit SchemaEditException(QString text) : AppException(std::move(text)) {}
};

// The values of a column settings dialog by key ("label", "type", "numberFormat"...); a flag is
// set exactly when its value is "true".
using ColumnSettings = OrderedMap<QString, QString>;

class MetadataUtils {
public:
    MetadataUtils() = delete;

    // The options of a STRING column: a sequence when "sequence" is "true", else plain.
    static TypeDescriptorPtr stringDescriptorFrom(const ColumnSettings& settings);

    // Rebuilds the stored column at that position from the settings, in place.
    static Task<void> editPersistentColumn(ColumnSettings settings, int position, QString sheet,
                                           std::shared_ptr<SchemaEditStore> store);
    // Inserts a new virtual column so that it lands at that grid position.
    static Task<void> addVirtualColumn(int position, QString sheet, ColumnSettings settings,
                                       std::shared_ptr<SchemaEditStore> store);
    // Rebuilds the virtual column with that code from the settings, keeping its width.
    static Task<void> editVirtualColumn(ColumnSettings settings, QString columnCode, QString sheet,
                                        std::shared_ptr<SchemaEditStore> store);
    // Removes the virtual column at that position with its uses in the sheet's form and actions
    // and in every PDF report setting, and remembers its label.
    static Task<void> deleteVirtualColumn(QString sheet, int position, std::shared_ptr<SchemaEditStore> store);
    // Swaps the virtual column with its "left" neighbour or, for any other direction, its right
    // one; without that neighbour nothing is written.
    static Task<void> moveVirtualColumn(QString sheet, int position, QString direction,
                                        std::shared_ptr<SchemaEditStore> store);
    // Sets the width of the column at that position. An absent sheet writes nothing; a position
    // past the last column writes the schema unchanged.
    static Task<void> updateColumnWidth(QString sheet, int position, std::shared_ptr<SchemaEditStore> store,
                                        double width);
    // Swaps the sheet with its "left" or right neighbour in the order of sheets.
    static Task<void> moveSheet(QString sheet, QString direction, std::shared_ptr<SchemaEditStore> store);
    // Creates a sheet with a key column, a "label" column and a main view, named after the label.
    static Task<void> createSheetFromLabel(QString label, std::shared_ptr<SchemaEditStore> store);
};

}  // namespace gridlark
