#include "store/view_lists/reference_labels.h"

#include "model/sheet.h"
#include "model/sheet_datas.h"
#include "errors/store_exceptions.h"
#include "model/ui_value.h"

#include <algorithm>
#include <vector>

namespace gridlark {

namespace {
QString visitKey(const QString& sheet, const QString& key) { return sheet + QLatin1Char(' ') + key; }
QString defaultLabel(const QString& key) { return QStringLiteral("#") + key; }

// While it lives, `at` points to a pool of its own, where the labels of many rows are made.
class PooledTexts {
public:
    explicit PooledTexts(TextPool*& at) : at_(at) { at_ = &texts_; }
    ~PooledTexts() { at_ = nullptr; }
    PooledTexts(const PooledTexts&) = delete;
    PooledTexts& operator=(const PooledTexts&) = delete;

private:
    TextPool*& at_;
    TextPool texts_;
};
}  // namespace

ReferenceLabels::ReferenceLabels(std::shared_ptr<const MetaDatas> metadatas, SheetSource sheetDatas)
    : metadatas_(std::move(metadatas)), sheetDatas_(std::move(sheetDatas)) {}

const SheetDescriptor* ReferenceLabels::descriptorOf(const QString& sheet) const {
    if (!metadatas_) return nullptr;
    auto it = metadatas_->descriptors.find(sheet);
    return it == metadatas_->descriptors.end() ? nullptr : &it->second;
}

QString ReferenceLabels::label(const QString& sheet, const QString& key) {
    if (key.isEmpty()) return QString();
    auto& known = memo_[sheet];
    auto found = known.find(key);
    if (found != known.end()) return found->second;
    QString result = labelOnce(sheet, key);
    known.insert({key, result});
    return result;
}

QString ReferenceLabels::labelOnce(const QString& sheet, const QString& key) {
    if (key.isEmpty()) return QString();
    QString result;
    const SheetDescriptor* descriptor = descriptorOf(sheet);
    if (!descriptor) {
        result = QStringLiteral("-");
    } else {
        try {
            auto datas = sheetDatas_(sheet);
            // The rows visited are read only to follow a label column that is a reference.
            static const QSet<QString> none;
            auto found = labelInternal(*descriptor, *datas, key,
                                       followsReferences(*datas) ? QSet<QString>{visitKey(sheet, key)} : none);
            result = found.value_or(QStringLiteral("-"));
        } catch (const UnavailableSheetsException&) {
            result = QStringLiteral("-");
        }
    }
    return result;
}

void ReferenceLabels::labelEach(const QString& sheet, std::span<QString> keys) {
    const SheetDescriptor* descriptor = descriptorOf(sheet);
    std::shared_ptr<const SheetDatas> datas;
    if (descriptor) {
        try {
            datas = sheetDatas_(sheet);
        } catch (const UnavailableSheetsException&) {
            // Every key is labelled "-" below.
        }
    }
    const bool follows = datas && followsReferences(*datas);
    static const QSet<QString> none;
    const PooledTexts pooled(manyTexts_);
    // Each key's row lies anywhere in the sheet: its memory is asked for a few keys ahead, in
    // three steps (the key's place in the index, the row, its cells).
    constexpr size_t kSteps[] = {12, 8, 4};
    for (size_t k = 0; k < keys.size(); ++k) {
        if (datas) {
            for (int step = 0; step < 3; ++step) {
                if (k + kSteps[step] < keys.size()) datas->prefetchKeyLookup(keys[k + kSteps[step]], step);
            }
        }
        QString& key = keys[k];
        if (key.isEmpty()) continue;
        if (!datas) {
            key = QStringLiteral("-");
            continue;
        }
        try {
            auto found = labelInternal(*descriptor, *datas, key, follows ? QSet<QString>{visitKey(sheet, key)} : none);
            key = found ? std::move(*found) : QStringLiteral("-");
        } catch (const UnavailableSheetsException&) {
            key = QStringLiteral("-");
        }
    }
}

bool ReferenceLabels::labelReferencedRows(
    const SheetDatas& referencing, const QString& column, const QString& sheet, qsizetype from, qsizetype to,
    const std::function<void(qsizetype place, QString label, std::span<const int> positions)>& visit) {
    const SheetDescriptor* descriptor = descriptorOf(sheet);
    if (!descriptor || !referencing.hasReferenceIndex(column)) return false;
    std::shared_ptr<const SheetDatas> datas;
    try {
        datas = sheetDatas_(sheet);
    } catch (const UnavailableSheetsException&) {
        return false;
    }
    // A label that follows a reference reads the rows visited from the keys' texts.
    if (followsReferences(*datas)) return false;
    const PooledTexts pooled(manyTexts_);
    static const QSet<QString> none;
    const QString& separator = descriptor->refDisplayNameSeparator;
    // When every label column is a plain cell of the compact cells (no reference, as checked
    // above), a row that reads them is labelled from its cells as labelOfRow labels it, the
    // columns found once for every row rather than for each.
    const CompactCells* const compact = datas->compactCells().get();
    std::vector<int> labelPositions;
    for (const QString& code : datas->refDisplayName) {
        const int position = compact ? compact->position(code) : -1;
        if (position < 0 || compact->prototype(position).kind() != UIValue::Kind::plain) {
            labelPositions.clear();
            break;
        }
        labelPositions.push_back(position);
    }
    auto labelOf = [&](int found) {
        const SheetRow& row = datas->datas.at(found);
        if (!labelPositions.empty() && row.compactCells() == compact) {
            QString label = manyTexts_->fromUtf8(compact->utf8(row.compactRow(), labelPositions.front()));
            for (size_t c = 1; c < labelPositions.size(); ++c)
                label += separator + manyTexts_->fromUtf8(compact->utf8(row.compactRow(), labelPositions[c]));
            if (!label.isEmpty()) return label;
        }
        // labelInternal's label of the row its key names: a row's label is never empty.
        std::optional<QString> label = labelOfRow(*datas, found, separator, {}, none);
        return label ? std::move(*label) : QString();
    };
    return referencing.forEachReferencedRowIn(
        column, *datas, from, to,
        [&](std::span<const int> rows, std::span<const std::span<const int>> positions, std::span<const int> places) {
            for (size_t k = 0; k < rows.size(); ++k) visit(places[k], labelOf(rows[k]), positions[k]);
        });
}

bool ReferenceLabels::followsReferences(const SheetDatas& datas) {
    auto known = followsReferences_.find(&datas);
    if (known != followsReferences_.end()) return known->second;
    const bool follows =
        std::any_of(datas.refDisplayName.begin(), datas.refDisplayName.end(), [&](const QString& code) {
            auto column = datas.columns.find(code);
            return column != datas.columns.end() && column->second.type == ColumnType::Reference;
        });
    followsReferences_.insert({&datas, follows});
    return follows;
}

std::optional<QString> ReferenceLabels::labelInternal(const SheetDescriptor& descriptor, const SheetDatas& datas,
                                                      const QString& key, const QSet<QString>& visited) {
    auto index = datas.getIndiceByPrimaryKey(key);
    if (!index) return std::nullopt;
    auto built = labelOfRow(datas, *index, descriptor.refDisplayNameSeparator, {}, visited);
    if (built && !built->isEmpty()) return built;
    return defaultLabel(key);
}

std::optional<QString> ReferenceLabels::labelOfRow(const SheetDatas& datas, int index, const QString& separator,
                                                   const QSet<QString>& excludeColumns, const QSet<QString>& visited) {
    const auto& row = datas.datas.at(index);
    std::optional<QString> label;
    for (const QString& code : datas.refDisplayName) {
        if (excludeColumns.contains(code)) continue;
        auto column = datas.columns.find(code);
        const bool isReference = column != datas.columns.end() && column->second.type == ColumnType::Reference;
        // A plain cell of compact cells shows its raw text, read into the pool of many labels.
        if (const CompactCells* cells = row.compactCells(); manyTexts_ && cells && !isReference) {
            const int position = cells->position(code);
            if (position >= 0 && cells->prototype(position).kind() == UIValue::Kind::plain) {
                QString part = manyTexts_->fromUtf8(cells->utf8(row.compactRow(), position));
                if (label) {
                    *label += separator + part;
                } else {
                    label = std::move(part);
                }
                continue;
            }
        }
        const std::optional<QString> text = row.text(code);
        if (!text) continue;
        const QString& raw = *text;
        if (isReference && raw.isEmpty()) continue;

        std::optional<QString> part;
        if (isReference) {
            const QString target = column->second.reference;
            const QString visit = visitKey(target, raw);
            if (visited.contains(visit)) {
                part = defaultLabel(raw);
            } else if (const SheetDescriptor* targetDescriptor = descriptorOf(target)) {
                auto targetDatas = sheetDatas_(target);
                QSet<QString> branch = visited;  // a copy keeps sibling branches apart
                branch.insert(visit);
                part = labelInternal(*targetDescriptor, *targetDatas, raw, branch);
            }
            if (!part) {
                label = defaultLabel(raw);
                continue;
            }
        } else if (const CompactCells* cells = row.compactCells();
                   cells && cells->position(code) >= 0 &&
                   cells->prototype(cells->position(code)).kind() == UIValue::Kind::plain) {
            part = raw;  // a plain value shows its raw text
        } else {
            part = row.value(code)->getFormattedValue().text;
        }
        // A label of one column is its text, not a copy of it.
        if (label) {
            *label += separator + *part;
        } else {
            label = std::move(*part);
        }
    }
    if (!label || label->isEmpty()) {
        QString key;
        auto keyCell = row.find(datas.primaryKeyColumn);
        if (keyCell != row.end()) key = keyCell->second.rawValue();
        return defaultLabel(key);
    }
    return label;
}

}  // namespace gridlark
