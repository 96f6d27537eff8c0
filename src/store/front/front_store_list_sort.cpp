// The order of a view list's lines: by the sort column's numbers, reference labels or texts.
#include "store/front/front_store.h"

#include "store/front/front_store_lists_parts.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"
#include "model/ui_value.h"
#include "store/view_lists/list_sorter.h"

#include <charconv>
#include <exception>
#include <optional>
#include <system_error>
#include <vector>

namespace gridlark {

namespace {

// Stored numbers use the "en" symbols: a text of digits with "," grouping and an optional "."
// fraction reads the same with every pattern, without the general number reader.
std::optional<double> readGroupedDecimal(const QString& text) {
    const qsizetype n = text.size();
    if (n == 0 || n > 64) return std::nullopt;
    char digits[72];
    int length = 0;
    qsizetype i = 0;
    if (text[0] == QLatin1Char('-')) {
        digits[length++] = '-';
        i = 1;
    }
    bool seenDigit = false, seenPoint = false;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c >= u'0' && c <= u'9') {
            digits[length++] = char(c);
            seenDigit = true;
        } else if (c == u',' && !seenPoint && seenDigit) {
            continue;
        } else if (c == u'.' && !seenPoint) {
            digits[length++] = '.';
            seenPoint = true;
        } else {
            return std::nullopt;
        }
    }
    if (!seenDigit) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(digits, digits + length, value);
    if (error != std::errc() || end != digits + length) return std::nullopt;
    return value;
}

}  // namespace

void FrontStore::sortLines(ListDatas& list, const LoadListOptions& options, const SheetDatas& datas) {
    QString column;
    bool ascending = options.sortAscending;
    if (options.sortColumnName) {
        column = *options.sortColumnName;
    } else if (!list.form.sortColumn.isEmpty()) {
        column = list.form.sortColumn;
        ascending = list.form.sortAscending;
    } else if (!list.form.columns.isEmpty()) {
        column = list.form.columns.first();
    }
    if (column.isEmpty()) return;

    auto meta = MetaColDescriptor::getDescriptor(datas.columns, datas.virtualColumns, column);
    const ListSorter::Kind kind = ListSorter::kindOfType(meta ? meta->type : QString());

    // Numbers read with the column's own format, so grouped or suffixed values keep their value.
    ListSorter::NumberReader readNumber;
    if (kind == ListSorter::Kind::number) {
        std::shared_ptr<const NumberFormatDescriptor> format;
        if (auto p = datas.columns.find(column); p != datas.columns.end()) {
            format = std::dynamic_pointer_cast<const NumberFormatDescriptor>(p->second.typeDescriptor);
        } else if (auto v = datas.virtualColumns.find(column); v != datas.virtualColumns.end()) {
            format = std::dynamic_pointer_cast<const NumberFormatDescriptor>(v->second.typeDescriptor);
        }
        readNumber = [format](const QString& text) -> std::optional<double> {
            if (auto plain = readGroupedDecimal(text)) return plain;
            if (!format) return std::nullopt;
            try {
                return parseFromSheet(*format, text);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
    }

    ListSorter::Keys keys(list.lines.size());
    listing::LineColumn sorted{column, kind == ListSorter::Kind::reference};
    std::ptrdiff_t hint = -1;  // the column's place in the compact cells the lines read
    for (const FilteredLine& line : list.lines) {
        if (sorted.reference) {
            const QString* label = sorted.in(line.referenceLabels);
            if (label) {
                keys.add(*label);
            } else {
                keys.addNone();
            }
            continue;
        }
        // A stored cell is read as its bytes in place: only the first line of each distinct text
        // makes a string of it.
        if (const CompactCells* cells = line.values.compactCells()) {
            const int position = cells->position(column, hint);
            if (position >= 0) {
                hint = position;
                keys.add(cells->utf8(line.values.compactRow(), position));
                continue;
            }
        }
        const std::optional<QString> text = line.values.text(column, hint);
        if (text) {
            keys.add(*text);
        } else {
            keys.addNone();
        }
    }
    const std::vector<int> order = ListSorter(kind, ascending, readNumber).order(keys);
    // Applies the order by swapping lines along each cycle of the permutation: a swap exchanges
    // the maps' storage, where a move would allocate.
    std::vector<bool> placed(order.size(), false);
    for (size_t start = 0; start < order.size(); ++start) {
        if (placed[start]) continue;
        size_t position = start;
        while (true) {
            placed[position] = true;
            const size_t source = size_t(order[position]);
            if (source == start) break;
            swap(list.lines[qsizetype(position)], list.lines[qsizetype(source)]);
            position = source;
        }
    }
}

}  // namespace gridlark
