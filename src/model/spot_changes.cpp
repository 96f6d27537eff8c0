/*
 * Pending edits are kept as one entry per id, beside a counter that numbers the rows still to
 * create. Adding takes the next number, editing merges into the entry of its id, and removing
 * either erases the entry or leaves a deletion mark, depending on the id's first character.
 * Rebuilding a set from a list restores the counter along with the entries, so new ids do not
 * collide with listed ones.
 */
#include "model/spot_changes.h"

#include <QRegularExpression>
#include <limits>

namespace gridlark {

namespace {

// Wider than the numbered form: "~x" counts as temporary too, though it yields no number.
bool isTemporaryId(const QString& id) { return id.startsWith(QLatin1Char('~')); }

// The number of a temporary id "~" + digits; 0 for any other id (a number too large to hold
// included).
qint64 temporaryNumberOf(const QString& id) {
    static const QRegularExpression shape(QStringLiteral("^~(\\d+)$"));
    const auto match = shape.match(id);
    if (!match.hasMatch()) return 0;
    bool ok = false;
    const qint64 number = match.capturedView(1).toLongLong(&ok);
    return ok ? number : 0;
}

}  // namespace

// An empty argument keeps the current value, so a pending label or point cannot be taken back this
// way.
SpotChange SpotChange::copyWith(std::optional<QString> newLabel, std::optional<AnnotationPoint> newPoint) const {
    return SpotChange{id, newLabel ? std::move(newLabel) : label, newPoint ? std::move(newPoint) : point, deleted};
}

SpotChangeSet SpotChangeSet::from(const QList<SpotChange>& changes) {
    SpotChangeSet set;
    for (const SpotChange& change : changes) {
        set.changes_.insert_or_assign(change.id, change);
        const qint64 number = temporaryNumberOf(change.id);
        // Ids without a number give 0 and never pass, as the counter starts at 1. After "~7" and
        // then "~3" it stays at 8. The largest number is left out because adding 1 would overflow.
        if (number >= set.nextTemporaryNumber_ && number < std::numeric_limits<qint64>::max()) {
            set.nextTemporaryNumber_ = number + 1;
        }
    }
    return set;
}

QString SpotChangeSet::add(std::optional<QString> label, std::optional<AnnotationPoint> point) {
    const QString id = QLatin1Char('~') + QString::number(nextTemporaryNumber_++);
    changes_.insert_or_assign(id, SpotChange{id, std::move(label), std::move(point), false});
    return id;
}

void SpotChangeSet::edit(const QString& id, SpotEdit edit) {
    auto pending = changes_.find(id);
    if (pending == changes_.end()) {
        changes_.insert({id, SpotChange{id, std::move(edit.label), std::move(edit.point), false}});
        return;
    }
    if (pending->second.deleted) return;
    pending.value() = pending->second.copyWith(std::move(edit.label), std::move(edit.point));
}

void SpotChangeSet::remove(const QString& id) {
    auto pending = changes_.find(id);
    if (pending != changes_.end() && isTemporaryId(pending->second.id)) {
        changes_.erase(pending);
        return;
    }
    changes_.insert_or_assign(id, SpotChange{id, std::nullopt, std::nullopt, true});
}

void SpotChangeSet::forget(const QString& id) { changes_.erase(id); }

void SpotChangeSet::clear() { changes_.clear(); }

std::optional<SpotChange> SpotChangeSet::operator[](const QString& id) const {
    auto pending = changes_.find(id);
    if (pending == changes_.end()) return std::nullopt;
    return pending->second;
}

QList<SpotChange> SpotChangeSet::changes() const {
    QList<SpotChange> list;
    list.reserve(qsizetype(changes_.size()));
    for (const auto& [id, change] : changes_) list.append(change);
    return list;
}

}  // namespace gridlark
