#pragma once
// The location edits of one map page that are not saved yet. Rows still to create carry a
// temporary id, "~" and a number, until saving gives them their keys.
#include "platform/ordered_map.h"
#include "model/annotation_point.h"

#include <QList>
#include <QString>
#include <optional>

namespace gridlark {

// One pending edit of one location row. An absent label or point means "unchanged".
struct SpotChange {
    // The location row's key, or a temporary id ("~1", "~2", ...) for a row still to create.
    QString id;
    std::optional<QString> label;
    std::optional<AnnotationPoint> point;
    bool deleted = false;

    // A copy with the given label and point in place of the current ones; id and deleted flag
    // are kept.
    SpotChange copyWith(std::optional<QString> newLabel, std::optional<AnnotationPoint> newPoint) const;

    bool operator==(const SpotChange& other) const = default;
};

// What SpotChangeSet::edit changes; fields left empty keep their value.
struct SpotEdit {
    std::optional<QString> label{};
    std::optional<AnnotationPoint> point{};
};

// The pending edits of one map page, one per id, in the order they were first made.
class SpotChangeSet {
public:
    SpotChangeSet() = default;

    // A set holding the changes under their ids, in order (a later change of an id replaces the
    // earlier one in place). New temporary ids continue after the highest "~n" among them.
    static SpotChangeSet from(const QList<SpotChange>& changes);

    // Records a row to create and returns its new temporary id.
    QString add(std::optional<QString> label, std::optional<AnnotationPoint> point);
    // Records a new label or point for the row; a row already marked deleted stays deleted.
    void edit(const QString& id, SpotEdit edit);
    // A row never created is simply forgotten; any other row is marked deleted, dropping its
    // pending label and point.
    void remove(const QString& id);
    // Forgets the pending edit of an id once it has been written, whatever it was.
    void forget(const QString& id);
    // Drops every pending edit. Temporary numbers are not handed out again.
    void clear();

    bool isEmpty() const { return changes_.empty(); }
    bool isNotEmpty() const { return !changes_.empty(); }
    // The pending edit of that id, or nothing.
    std::optional<SpotChange> operator[](const QString& id) const;
    // A copy of the pending edits in order.
    QList<SpotChange> changes() const;
    // The number the next temporary id gets.
    qint64 nextTemporaryNumber() const { return nextTemporaryNumber_; }

private:
    OrderedMap<QString, SpotChange> changes_;
    qint64 nextTemporaryNumber_ = 1;
};

}  // namespace gridlark
