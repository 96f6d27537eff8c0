#include "store/back/anchored_insertion.h"

#include <map>
#include <vector>

namespace gridlark {

namespace {

constexpr int kUnknown = -2;
constexpr int kUnresolved = -1;

// Appends to `out` the rows anchored (directly or through others) to `node`, each before the
// row it names, then `node` itself. Rows anchored to the same row keep their given order. The
// walk is iterative: a chain of anchors may be as long as the batch.
void emitBefore(qsizetype node, const QHash<qsizetype, QList<qsizetype>>& children, std::vector<bool>& emitted,
                QList<qsizetype>& out) {
    if (emitted[size_t(node)]) return;
    struct Frame {
        qsizetype node;
        qsizetype next = 0;
    };
    std::vector<Frame> stack{{node}};
    emitted[size_t(node)] = true;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        auto kids = children.constFind(frame.node);
        if (kids != children.constEnd() && frame.next < kids->size()) {
            const qsizetype child = kids->at(frame.next++);
            if (emitted[size_t(child)]) continue;
            emitted[size_t(child)] = true;
            stack.push_back({child});
            continue;
        }
        out.append(frame.node);
        stack.pop_back();
    }
}

}  // namespace

AnchoredPlacement placeAnchoredRows(const QList<AnchoredRow>& rows, const QHash<QString, int>& existing) {
    const qsizetype count = rows.size();
    AnchoredPlacement placement;

    // Anchored rows by key; a key given twice names its last row.
    QHash<QString, qsizetype> newKeys;
    for (qsizetype i = 0; i < count; ++i) {
        if (rows[i].anchor && !rows[i].key.isEmpty()) newKeys.insert(rows[i].key, i);
    }

    // Each anchored row's base: the position of the sheet's row that its chain of anchors ends
    // before, or unresolved.
    std::vector<int> base(size_t(count), kUnknown);
    for (qsizetype i = 0; i < count; ++i) {
        if (!rows[i].anchor || base[size_t(i)] != kUnknown) continue;
        QList<qsizetype> path;
        QHash<qsizetype, bool> onPath;
        int result = kUnresolved;
        qsizetype current = i;
        while (true) {
            path.append(current);
            onPath.insert(current, true);
            const QString& anchor = *rows[current].anchor;
            auto known = existing.constFind(anchor);
            if (known != existing.constEnd()) {
                result = *known;
                break;
            }
            auto next = newKeys.constFind(anchor);
            if (next == newKeys.constEnd() || onPath.contains(*next)) break;
            if (base[size_t(*next)] != kUnknown) {
                result = base[size_t(*next)];
                break;
            }
            current = *next;
        }
        for (qsizetype step : path) base[size_t(step)] = result;
    }

    // Resolved rows hang under the sheet's row or the batch row they stand before.
    std::map<int, QList<qsizetype>> underSheetRow;
    QHash<qsizetype, QList<qsizetype>> underBatchRow;
    QList<qsizetype> unplaced;
    for (qsizetype i = 0; i < count; ++i) {
        if (!rows[i].anchor) continue;
        if (base[size_t(i)] < 0) {
            unplaced.append(i);
            continue;
        }
        const QString& anchor = *rows[i].anchor;
        if (existing.contains(anchor)) {
            underSheetRow[base[size_t(i)]].append(i);
        } else {
            underBatchRow[newKeys.value(anchor)].append(i);
        }
    }
    std::vector<bool> emitted(size_t(count), false);
    int inserted = 0;
    for (const auto& [position, kids] : underSheetRow) {
        QList<qsizetype> order;
        for (qsizetype kid : kids) emitBefore(kid, underBatchRow, emitted, order);
        for (qsizetype row : order) placement.inserts.append({position + inserted++, row});
    }

    // The rows to append: those without anchor, then those whose anchor led nowhere, each still
    // before an appended row it names.
    QList<qsizetype> appended;
    for (qsizetype i = 0; i < count; ++i) {
        if (!rows[i].anchor) appended.append(i);
    }
    appended.append(unplaced);
    QHash<QString, qsizetype> appendedKeys;
    for (qsizetype i : appended) {
        if (!rows[i].key.isEmpty()) appendedKeys.insert(rows[i].key, i);
    }
    QHash<qsizetype, QList<qsizetype>> underAppended;
    QList<qsizetype> heads;
    for (qsizetype i : appended) {
        std::optional<qsizetype> parent;
        if (rows[i].anchor) {
            auto found = appendedKeys.constFind(*rows[i].anchor);
            if (found != appendedKeys.constEnd() && *found != i) parent = *found;
        }
        if (parent) {
            underAppended[*parent].append(i);
        } else {
            heads.append(i);
        }
    }
    for (qsizetype head : heads) emitBefore(head, underAppended, emitted, placement.appends);
    // Rows on a loop of anchors have no head: each loop starts where the given order meets it.
    for (qsizetype i : appended) emitBefore(i, underAppended, emitted, placement.appends);
    return placement;
}

}  // namespace gridlark
