#pragma once
// The report document: XHTML with an inline style sheet, written from the printed records in one
// growing text buffer. Pictures are not embedded: stored media are named "media:" and the media
// reference, plans rendered for the report "local:" and the plan key.
#include "store/report/report_records.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace gridlark::report {

// ---- Column and width rules of a level (widths in grid pixels, 1 px printed as 0.75 pt) ----

PictureSize pictureSizeOf(const RelationNode& level, const QString& column);
// The printed columns; a picture column is widened to its size's least width.
QList<SortableColumn> ownVisibleColumns(const RelationNode& level);
// The parent's column that receives an inline level's rows, when the parent prints it.
std::optional<QString> inlineTarget(const RelationNode& level);
// The printed columns, then one column per inline child level without a target column.
QList<SortableColumn> visibleColumns(const RelationNode& level);
// The width in pt that the level's tables need.
double requiredWidthPt(const RelationNode& level, int depth, double insetPt = 0);
// The page width of a report: what the root level needs plus the margins, within an A4 width
// and the widest page the renderer accepts.
double reportPageWidthPt(const RelationNode& root);

// ---- Location-map settings of a level (set only when its subtree has location references) ----

// A maps block follows each table of the level.
bool recordsMaps(const RelationNode& level);
// One maps block follows the level's grouped table.
bool groupLevelMaps(const RelationNode& level);

// ---- Texts ----

// Characters that XML forbids are dropped; markup characters become entities.
QString esc(const QString& text);
// Escaped, with each line end written as a line break.
QString escMultiline(const QString& text);

class HtmlWriter {
public:
    HtmlWriter(double pageWidthPt, QString emptyGroupText);

    static QString htmlDocument(const QString& body, double pageWidthPt);
    void renderLevel(const QList<Node>& records, const RelationNode& level, int depth, QString& out,
                     bool groupMembers = false, double insetPt = 0) const;
    void renderTable(const QList<Node>& records, const QList<SortableColumn>& columns, int depth, QString& out,
                     double insetPt, bool groupRows = false) const;
    static QString fieldValue(const Field& field, double widthPx);
    static QString ownValue(const Field& field, double widthPx);
    static QString pictureStyle(const Field& field, double widthPx);
    // The same two, appended to a document being written.
    static void appendFieldValue(QString& out, const Field& field, double widthPx);
    static void appendOwnValue(QString& out, const Field& field, double widthPx);
    // A located place's dot and text, in the colour of what holds them.
    static void appendSpot(QString& out, const Field& field);
    // The tables of the plans that the records lead to, one per map of the level, each plan once.
    void renderLevelMaps(const QList<Node>& records, const RelationNode& level, int depth, QString& out, double insetPt,
                         std::optional<double> indentPt = std::nullopt) const;

private:
    double pageWidthPt_;
    QString emptyGroupText_;
};

// The whole body of a report: its title, then its records or the note that it has none.
QString reportBody(const QString& sheetLabel, const QList<Node>& rootRecords, const RelationNode& root,
                   const HtmlWriter& writer, const QString& emptyText);

}  // namespace gridlark::report
