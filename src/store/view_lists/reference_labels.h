#pragma once
// Labels of referenced rows: a row is named by its sheet's label columns, a label column that is
// itself a reference by the label of the row it points to, and so on. A chain never visits a row
// twice: the row met again is written "#" and its key.
//
// One instance works over one schema and the sheets cached when it runs; it remembers the labels
// it built, so a list labels each referenced row once however many rows point to it.
#include "platform/ordered_map.h"
#include "platform/text_pool.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

namespace gridlark {

class SheetDatas;
class SheetDescriptor;
struct MetaDatas;

class ReferenceLabels {
public:
    // sheetDatas gives a cached sheet or throws UnavailableSheetsException.
    using SheetSource = std::function<std::shared_ptr<const SheetDatas>(const QString& sheet)>;

    ReferenceLabels(std::shared_ptr<const MetaDatas> metadatas, SheetSource sheetDatas);

    // The label of the row of `sheet` whose key is given: the empty text for an empty key; "-"
    // for a sheet without descriptor or not cached, or a key that is not there.
    QString label(const QString& sheet, const QString& key);
    // The same label, not remembered: for keys each looked up once (every row of a sheet), where
    // remembering them costs more than finding them.
    QString labelOnce(const QString& sheet, const QString& key);

    // Each of `keys` of `sheet` replaced by its label, as label() gives it: for the many different
    // keys a list references, labelled once each. The sheet is found once, and the labels are
    // not remembered (no key is asked twice); keys differ from those of other calls.
    void labelEach(const QString& sheet, std::span<QString> keys);
    // The labels of the rows of `sheet` that places [from, to) of the reference column's index in
    // `referencing` name, each as label() gives it for the place's key: `visit(place, label,
    // positions)` for each place whose key names a row of `sheet`, in the order of the places,
    // with the positions filed under the key. The keys are looked up a batch at a time in one
    // pass (SheetDatas::forEachReferencedRowIn) and each row found is labelled at once, where
    // labelEach would make each key's text and look it up again. A place whose key names no row
    // is not visited. False, with no visit, when rows cannot be labelled so (no descriptor, a
    // sheet not loaded, a label that follows a reference, a column without index): labelEach
    // labels the keys then.
    bool labelReferencedRows(
        const SheetDatas& referencing, const QString& column, const QString& sheet, qsizetype from, qsizetype to,
        const std::function<void(qsizetype place, QString label, std::span<const int> positions)>& visit);

    // The row's label, or none when the sheet has no such row.
    std::optional<QString> labelInternal(const SheetDescriptor& descriptor, const SheetDatas& datas, const QString& key,
                                         const QSet<QString>& visited);
    // The label of the row at `index` built from its label columns, or none.
    std::optional<QString> labelOfRow(const SheetDatas& datas, int index, const QString& separator,
                                      const QSet<QString>& excludeColumns, const QSet<QString>& visited);

private:
    const SheetDescriptor* descriptorOf(const QString& sheet) const;
    // Whether a label of the sheet's rows may follow a reference (one of its label columns is one).
    bool followsReferences(const SheetDatas& datas);

    std::shared_ptr<const MetaDatas> metadatas_;
    SheetSource sheetDatas_;
    // sheet -> key -> label. The ordered maps' hasher is cheaper than QHash's seeded one, and
    // these lookups run once per reference cell of a list.
    OrderedMap<QString, OrderedMap<QString, QString>> memo_;
    std::unordered_map<const SheetDatas*, bool> followsReferences_;
    // While labelEach runs: where the labels read from a sheet's compact cells are written, one
    // after the other, rather than each in a small allocation of its own (a list of a million
    // purchases labels hundreds of thousands of clients at once).
    TextPool* manyTexts_ = nullptr;
};

}  // namespace gridlark
