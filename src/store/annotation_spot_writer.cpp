/*
 * Turns a list of pending changes into row writes on the pin's sheet, one awaited store call at a
 * time. The descriptor is loaded first, since it supplies the column names; then three passes over
 * the same list pick their changes by the '~' prefix of temporary ids and the deleted flag. A
 * failure leaves by exception without the returned map, so progress is what tells the caller which
 * writes were done.
 */
#include "store/annotation_spot_writer.h"

#include "store/front/front_store.h"
#include "utils/app_exception.h"

namespace gridlark {

Task<QHash<QString, QString>> AnnotationSpotWriter::save(std::shared_ptr<FrontStore> store, PinColumn pin,
                                                         QString mapRowKey, QList<SpotChange> changes,
                                                         Progress progress) {
    std::shared_ptr<const SheetDescriptor> descriptor = co_await store->loadDescriptor(pin.sheet);
    if (!descriptor) throw AppException(QStringLiteral("Unknown sheet ") + pin.sheet);
    const std::optional<QString> labelColumn =
        pin.descriptor ? FrontStore::spotLabelColumn(*descriptor, *pin.descriptor) : std::nullopt;
    const QString refColumn = pin.descriptor ? pin.descriptor->annotationRef : QString();
    const OrderedMap<QString, CustomFileState> noFiles;
    QHash<QString, QString> created;
    for (const SpotChange& change : changes) {
        // A temporary location that is also deleted matches none of the three passes, so it is
        // never written.
        if (!change.id.startsWith(QLatin1Char('~')) || change.deleted) continue;
        OrderedMap<QString, QString> values;
        if (!refColumn.isEmpty()) values.insert_or_assign(refColumn, mapRowKey);
        if (labelColumn) values.insert_or_assign(*labelColumn, change.label.value_or(QString()));
        // A new row gets a value for the pin column even without a point: an empty string.
        values.insert_or_assign(pin.column, change.point ? change.point->encode() : QString());
        const QString key = co_await store->createDatas(pin.sheet, values, noFiles);
        created.insert(change.id, key);
        if (progress) progress(change, key);
    }
    for (const SpotChange& change : changes) {
        if (change.id.startsWith(QLatin1Char('~')) || change.deleted) continue;
        const bool label = change.label && labelColumn;
        // Without a new point or a label that has a column to go to, there is no write and no
        // progress call.
        if (!label && !change.point) continue;
        OrderedMap<QString, QString> values;
        // The primary key names the row; besides it, only the changed values are sent.
        values.insert_or_assign(descriptor->primaryKeyColumn, change.id);
        if (label) values.insert_or_assign(*labelColumn, *change.label);
        if (change.point) values.insert_or_assign(pin.column, change.point->encode());
        co_await store->modifyDatas(pin.sheet, values, noFiles);
        if (progress) progress(change, change.id);
    }
    for (const SpotChange& change : changes) {
        if (change.id.startsWith(QLatin1Char('~')) || !change.deleted) continue;
        co_await store->removeData(pin.sheet, change.id);
        if (progress) progress(change, change.id);
    }
    co_return created;
}

}  // namespace gridlark
