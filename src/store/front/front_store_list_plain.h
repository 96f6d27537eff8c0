#pragma once
// The lines of a sheet's rows listed as they are, and the labels of their reference cells read
// from the sheets' reference index: what every walk over a list's rows makes its lines with.
#include "model/list_datas.h"
#include "model/sheet_datas.h"
#include "platform/memory.h"
#include "platform/text_pool.h"
#include "store/front/front_store_lists_parts.h"
#include "store/view_lists/reference_labels.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace gridlark {

class StoreApi;

namespace listing {

// The labels of each row's reference cells, when every row is listed: each referenced row is
// labelled once for all the rows that point to it, read from the sheet's reference index; a row
// the index does not name is labelled on its own.
struct IndexedLabels {
    // By reference column (none for a column the index does not cover): the label of every key
    // the rows reference, and by row the place of its key's label there (-1: not labelled).
    std::vector<QList<QString>> labels;
    std::vector<std::vector<int>> byRow;

    // The label of the row's cell in the reference column at place `r`; null when not labelled.
    const QString* of(qsizetype r, int row) const {
        if (size_t(r) >= byRow.size() || byRow[size_t(r)].empty()) return nullptr;
        const int place = byRow[size_t(r)][size_t(row)];
        return place < 0 ? nullptr : &labels[size_t(r)][place];
    }
};

// The labels as one part of a walk reads them: a column whose few keys each many rows reference
// (a product bought a thousand times) gets copies of its labels of the part's own, since every
// line holds its label, and counting the holds of one text from several threads at once makes
// each count pass from processor to processor; a column of many keys is read where it is.
class PartLabels {
public:
    explicit PartLabels(const IndexedLabels& indexed) : indexed_(indexed) {
        own_.resize(indexed.labels.size());
        for (size_t r = 0; r < indexed.labels.size(); ++r) {
            const QList<QString>& labels = indexed.labels[r];
            if (labels.empty() || size_t(labels.size()) * 16 > indexed.byRow[r].size()) continue;
            own_[r].reserve(labels.size());
            for (const QString& label : labels)
                own_[r].push_back(label.isNull() ? QString() : QString(label.constData(), label.size()));
        }
    }

    const QString* of(qsizetype r, int row) const {
        const QString* label = indexed_.of(r, row);
        if (!label || own_[size_t(r)].empty()) return label;
        return &own_[size_t(r)][size_t(label - indexed_.labels[size_t(r)].data())];
    }

    // Asks memory for the labels of the rows a little after `row` (up to `end`), which the walk
    // reads next: a row's label lies anywhere among those of its column, and its text anywhere.
    void ahead(int row, int end) const {
        constexpr int kLabel = 16;
        constexpr int kText = 8;
        for (size_t r = 0; r < own_.size(); ++r) {
            const std::vector<int>& places = indexed_.byRow[r];
            if (places.empty() || !own_[r].empty()) continue;
            const QList<QString>& labels = indexed_.labels[r];
            if (row + kLabel < end) {
                if (const int place = places[size_t(row + kLabel)]; place >= 0) prefetchMemory(&labels[place]);
            }
            if (row + kText < end) {
                if (const int place = places[size_t(row + kText)]; place >= 0)
                    prefetchMemory(const_cast<QString::DataPointer&>(labels[place].data_ptr()).d_ptr());
            }
        }
    }

private:
    const IndexedLabels& indexed_;
    std::vector<std::vector<QString>> own_;
};

// Makes the labels of another part of the keys, on another thread.
using LabelsForPart = std::function<ReferenceLabels()>;

// The labels of the keys the rows reference, when the index covers their column: labelled on
// `parts` threads (the first with `labels`, the others with labels of their own from
// `labelsForPart`), each key once.
IndexedLabels indexedLabels(const SheetDatas& datas, const QList<QPair<QString, QString>>& persistentReferences,
                            ReferenceLabels& labels, size_t parts = 1, const LabelsForPart& labelsForPart = {});

// The reference columns of the sheet: code, referenced sheet.
QList<QPair<QString, QString>> referenceColumnsOf(const SheetDatas& datas);

// The labels indexedLabels makes, kept on the sheet for the next list while the schema and every
// loaded sheet (as `sheets` reads them, the sheets the labels are made from) stay as they are: a
// list of a million purchases labels hundreds of thousands of clients, and the next list of the
// same sheets (after computed values were forgotten, another view) would label them again.
std::shared_ptr<const IndexedLabels> keptIndexedLabels(const SheetDatas& datas,
                                                       const std::shared_ptr<const MetaDatas>& metadatas,
                                                       StoreApi& sheets, ReferenceLabels& labels, size_t parts = 1,
                                                       const LabelsForPart& labelsForPart = {});

// Their codes as lines hold them, found once for every line.
std::vector<const QString*> sharedCodesOf(const QList<QPair<QString, QString>>& references);

// What the lines a walk writes on one thread that read the sheet's compact cells in place share:
// the block of their computed cells and the pool of their texts.
struct InPlaceLines {
    // Room for `lines` lines of the computed columns `codes` (each of the kind and format of its
    // value in `shapes`); nothing when `compact` is null.
    InPlaceLines(std::shared_ptr<const CompactCells> cells, const QString& keyColumn, const QStringList& codes,
                 qsizetype lines, std::vector<UIValue> shapes = {})
        : compact(std::move(cells)) {
        if (!compact) return;
        block = ListComputedCells::make(compact, codes, lines, std::move(shapes));
        keyPosition = compact->position(keyColumn);
    }
    std::shared_ptr<const CompactCells> compact;
    ListComputedCells::Held block;
    TextPool texts;
    int keyPosition = -1;
};

// The line of a row listed as it is, without computed columns; a reference cell the index did
// not label is labelled by `unlabelled` (reference's place, row), which gives its label. A row
// the sheet reads in place takes a slot of the block of `inPlace`, whose number is returned; -1
// for another row.
template <typename Unlabelled>
int fillPlainLine(FilteredLine& line, const SheetDatas& datas, int i, InPlaceLines& inPlace,
                  const QList<QPair<QString, QString>>& references, const std::vector<const QString*>& sharedCodes,
                  const PartLabels& indexed, const QString& keyColumn, Unlabelled unlabelled) {
    const SheetRow& cells = datas.datas.at(i);
    for (qsizetype r = 0; r < references.size(); ++r) {
        const QString* code = sharedCodes[size_t(r)];
        if (const QString* label = indexed.of(r, i)) {
            line.referenceLabels.insert_or_assign(code, *label);
        } else {
            line.referenceLabels.insert_or_assign(code,
                                                  unlabelled(r, cells.text(references[r].first).value_or(QString())));
        }
    }
    // A row the sheet reads in place is read in place by the line too; others are copied.
    if (inPlace.compact && cells.compactCells() == inPlace.compact.get()) {
        const int slot = inPlace.block->addLine();
        line.values = SheetRow(inPlace.block.get(), cells.compactRow(), slot);
        line.id = inPlace.keyPosition >= 0
                      ? inPlace.texts.fromUtf8(inPlace.compact->utf8(cells.compactRow(), inPlace.keyPosition))
                      : cells.text(keyColumn).value_or(QString());
        return slot;
    }
    line.values = cells;
    line.id = cells.text(keyColumn).value_or(QString());
    return -1;
}

}  // namespace listing
}  // namespace gridlark
