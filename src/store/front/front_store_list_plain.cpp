// The lines of a sheet's rows listed as they are and the labels of their reference cells read
// from the reference index.
#include "store/front/front_store_list_plain.h"

#include "model/sheet.h"
#include "store/front/front_store_list_walk.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <span>

namespace gridlark {
namespace listing {

IndexedLabels indexedLabels(const SheetDatas& datas, const QList<QPair<QString, QString>>& persistentReferences,
                            ReferenceLabels& labels, size_t parts, const LabelsForPart& labelsForPart) {
    IndexedLabels indexed;
    // Under a repeated key the index files the position that key names, not each row's own:
    // every row is then labelled from its own cell.
    if (datas.keyCount() != datas.datas.size()) return indexed;
    const size_t columns = size_t(persistentReferences.size());
    indexed.labels.resize(columns);
    indexed.byRow.resize(columns);
    const int rowCount = int(datas.datas.size());
    // A key's label is kept at the key's place in the index (a place no row references stays
    // empty, and is not labelled).
    std::vector<size_t> places(columns, 0);
    size_t placeCount = 0;
    for (size_t r = 0; r < columns; ++r) {
        const QString& code = persistentReferences[qsizetype(r)].first;
        if (!datas.hasReferenceIndex(code)) continue;
        places[r] = size_t(datas.referencedKeyPlaces(code));
        indexed.byRow[r].assign(size_t(rowCount), -1);
        placeCount += places[r];
    }
    // Reading a key and labelling it reads its row and the rows its label follows, wherever they
    // are in memory: a list of a million purchases waits on that more than on anything else. Each
    // part reads and labels the keys of its share of the places.
    if (!labelsForPart) parts = 1;
    parts = std::clamp<size_t>(placeCount / std::max<size_t>(listing::keysLabelledPerThread, 1), 1,
                               std::max<size_t>(parts, 1));
    std::deque<listing::ListMadeInParts<QString>> keys;
    for (size_t r = 0; r < columns; ++r) keys.emplace_back(places[r], parts);
    listing::runParts(parts, [&](size_t p) {
        std::optional<ReferenceLabels> own;
        ReferenceLabels& partLabels = p == 0 ? labels : own.emplace(labelsForPart());
        for (size_t r = 0; r < columns; ++r) {
            const size_t step = (places[r] + parts - 1) / parts;
            const size_t from = std::min(places[r], p * step);
            const size_t to = std::min(places[r], from + step);
            QString* const first = keys[r].make(p, from, to, [](QString* at, size_t begin, size_t end) {
                std::uninitialized_default_construct_n(at, end - begin);
            });
            if (from == to) continue;
            std::vector<int>& byRow = indexed.byRow[r];
            auto file = [&](qsizetype place, std::span<const int> positions) {
                for (const int position : positions) {
                    if (position >= 0 && position < rowCount) byRow[size_t(position)] = int(place);
                }
            };
            // The rows the keys name, found in one pass and labelled as found; a key that names no
            // row is labelled with its row.
            if (partLabels.labelReferencedRows(datas, persistentReferences[qsizetype(r)].first,
                                               persistentReferences[qsizetype(r)].second, qsizetype(from),
                                               qsizetype(to),
                                               [&](qsizetype place, QString label, std::span<const int> positions) {
                                                   first[size_t(place) - from] = std::move(label);
                                                   file(place, positions);
                                               }))
                continue;
            // The keys' texts are let go of as they are labelled: made in pieces they share.
            TextPool keyTexts;
            datas.forEachReferencedKeyIn(persistentReferences[qsizetype(r)].first, qsizetype(from), qsizetype(to),
                                         keyTexts,
                                         [&](qsizetype place, const QString& key, std::span<const int> positions) {
                                             first[size_t(place) - from] = key;
                                             file(place, positions);
                                         });
            partLabels.labelEach(persistentReferences[qsizetype(r)].second, std::span<QString>(first, to - from));
        }
    });
    for (size_t r = 0; r < columns; ++r) indexed.labels[r] = keys[r].take();
    return indexed;
}

QList<QPair<QString, QString>> referenceColumnsOf(const SheetDatas& datas) {
    QList<QPair<QString, QString>> references;
    for (const auto& [code, column] : datas.columns) {
        if (column.type == ColumnType::Reference) references.append({code, column.reference});
    }
    return references;
}

std::shared_ptr<const IndexedLabels> keptIndexedLabels(const SheetDatas& datas,
                                                       const std::shared_ptr<const MetaDatas>& metadatas,
                                                       StoreApi& sheets, ReferenceLabels& labels, size_t parts,
                                                       const LabelsForPart& labelsForPart) {
    static constexpr char kKind[] = "reference labels";
    std::vector<SheetGeneration> madeFrom = listing::loadedSheets(*metadatas, sheets);
    if (std::shared_ptr<const void> kept = datas.keptForLists.find(kKind, metadatas, madeFrom))
        return std::static_pointer_cast<const IndexedLabels>(kept);
    auto made = std::make_shared<const IndexedLabels>(
        indexedLabels(datas, referenceColumnsOf(datas), labels, parts, labelsForPart));
    if (!made->labels.empty()) datas.keptForLists.keep(kKind, metadatas, std::move(madeFrom), made);
    return made;
}

std::vector<const QString*> sharedCodesOf(const QList<QPair<QString, QString>>& references) {
    std::vector<const QString*> codes;
    for (const auto& [code, sheet] : references) codes.push_back(sharedColumnCode(code));
    return codes;
}

// The lines of every row of a sheet listed as it is (no condition, no parent filter, no computed
// column), built on worker threads from the instances held here: the store edits a copy while a
// reader holds one, so the lines and their labels are those of the sheets as they were when
// asked, whatever is edited meanwhile.
Task<QList<FilteredLine>> listEveryRowAway(const std::shared_ptr<AsyncStore>& store,
                                           std::shared_ptr<const MetaDatas> metadatas,
                                           std::shared_ptr<const SheetDatas> datas, QString keyColumn) {
    // The sheets labels may read, as loaded now.
    std::shared_ptr<StoreApi> sheets = heldSheets(store, *metadatas);
    auto build = [datas, metadatas = std::move(metadatas), sheets = std::move(sheets), keyColumn] {
        ReferenceLabels labels(metadatas, [&sheets](const QString& sheet) { return sheets->getSheetDatas(sheet); });
        const QList<QPair<QString, QString>> references = referenceColumnsOf(*datas);
        const std::vector<const QString*> referenceCodes = sharedCodesOf(references);
        const int rowCount = int(datas->datas.size());
        const size_t parts = listing::searchThreads(size_t(rowCount));
        const std::shared_ptr<const IndexedLabels> kept =
            keptIndexedLabels(*datas, metadatas, *sheets, labels, parts, [&] {
                return ReferenceLabels(metadatas,
                                       [&sheets](const QString& sheet) { return sheets->getSheetDatas(sheet); });
            });
        const IndexedLabels& indexed = *kept;
        // Each part makes its own lines.
        listing::ListMadeInParts<FilteredLine> made(size_t(rowCount), parts);
        const std::shared_ptr<const CompactCells> compact = datas->compactCells();
        // By part: line, reference's place of the cells the index did not label.
        std::vector<std::vector<std::pair<int, qsizetype>>> unlabelled(parts);
        const size_t step = (size_t(rowCount) + parts - 1) / parts;
        listing::runParts(parts, [&](size_t part) {
            const int from = int(std::min(size_t(rowCount), part * step));
            const int to = int(std::min(size_t(rowCount), size_t(from) + step));
            FilteredLine* const lines = made.make(part, size_t(from), size_t(to),
                                                  [](FilteredLine* at, size_t begin, size_t end) {
                                                      std::uninitialized_default_construct_n(at, end - begin);
                                                  }) -
                                        from;
            // The lines of a part share one hold of the compact cells.
            InPlaceLines inPlace(compact, keyColumn, {}, to - from);
            const PartLabels partLabels(indexed);
            for (int i = from; i < to; ++i) {
                partLabels.ahead(i, to);
                if (!references.isEmpty()) lines[i].referenceLabels.reserve(size_t(references.size()));
                fillPlainLine(lines[i], *datas, i, inPlace, references, referenceCodes, partLabels, keyColumn,
                              [&](qsizetype r, const QString& key) {
                                  // An empty key has the empty label; the others are labelled below, on one thread.
                                  if (!key.isEmpty()) unlabelled[part].emplace_back(i, r);
                                  return QString();
                              });
            }
        });
        QList<FilteredLine> lines = made.take();
        for (const auto& cells : unlabelled) {
            for (const auto& [i, r] : cells) {
                const QString& code = references[r].first;
                const QString key = datas->datas.at(i).text(code).value_or(QString());
                lines[i].referenceLabels.insert_or_assign(code, labels.label(references[r].second, key));
            }
        }
        return lines;
    };
    Task<QList<FilteredLine>> building = runOnWorker(std::move(build));
    co_return co_await std::move(building);
}

}  // namespace listing
}  // namespace gridlark
