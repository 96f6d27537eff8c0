#pragma once
// The printed records of a report: one record per row of a selected level, with its printed
// cells, its nested tables and its group.
#include "model/pdf_overlay.h"
#include "store/report/relation_tree.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace gridlark::report {

struct Node;
struct PlanEntry;

// The marker of a located row that a reference cell points to; its colour as 0xAARRGGBB, none
// for the default marker colour.
struct Spot {
    std::optional<quint32> argb;
};

// One printed cell. A field whose `media` is set, even to the empty text, prints as a picture.
struct Field {
    QString code;
    QString label;
    QString text;
    std::optional<QString> media{};
    std::optional<Spot> spot{};
    std::shared_ptr<PlanEntry> mapPlan{};  // the rendered plan that replaces the picture
    QList<Node> children{};                // inline rows printed below the cell's own value
    bool picture = false;
    PictureSize pictureSize = PictureSize::medium;
    std::optional<double> aspectRatio{};

    bool isEmpty() const;
};

struct ChildGroup {
    const RelationNode* level = nullptr;
    QList<Node> nodes;
    bool groupMembers = false;  // the rows of one group inside a grouped table
};

struct Node {
    QString title;
    QList<Field> fields;
    QList<ChildGroup> childGroups;
    QList<std::shared_ptr<PlanEntry>> plans{};
    QString groupKey;  // empty: not grouped
    QString groupLabel;
};

// One plan rendered for a report; its key names it in the document ("local:" and the key).
struct PlanEntry {
    QString key;
    QString mapKey;
    QString title;
    double aspectRatio = 4.0 / 3.0;
    PdfOverlay overlay;
    QList<Field> fields;
    bool shownInCell = false;
    // The plan's picture is too large for the service to print and could not be drawn here
    // either: the markers print alone, with `pictureNote` below them.
    bool pictureTooLarge = false;
    QString pictureNote;
};

// A value placed into a filter: between single quotes, every quote inside doubled.
QString quoteKey(const QString& value);
// The column code, " = " and the quoted value.
QString columnEquality(const QString& column, const QString& value);
// The filter restricted by the level's condition, when it has one.
QString levelCondition(const QString& filter, const RelationNode& level);
// The far rows named by the junction rows' hop values: each non-empty value once, in row order;
// none when there is no value.
std::optional<QString> farRowsFilter(const QString& farKeyColumn, const QStringList& hopValues);

// The record's title: the level's label, then ": " and the row's display label when there is one.
QString recordTitle(const RelationNode& level, const QString& rowLabel);
// A record that stands for a row already printed above it.
Node markerRecord(const QString& title, const QString& markerText);
// The column that receives a child level's inline rows when it has no target column of the parent.
QString inlineColumnCode(const RelationNode& child);

// Sets the record's group from the row's group cell: its raw value, and the label to print
// (a reference's display label, else the formatted value). Values that are blank or failed
// evaluations leave the record ungrouped.
void setGroup(Node& record, const RelationNode& level, const QString& raw, const QString& label);
// The records reordered by groups of the given column type; unchanged when the level is not grouped.
QList<Node> grouped(QList<Node> records, const RelationNode& level, const QString& groupType);

}  // namespace gridlark::report
