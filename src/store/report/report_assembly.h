#pragma once
// Turns the levels of a report into its printed records: for every printed row and every
// selected level below it, the rows that reference it (directly or through a junction sheet),
// filtered by the level's condition, sorted, grouped and nested as tables or inline rows.
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "model/list_datas.h"
#include "store/report/report_records.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

namespace gridlark::report {

// Where a report reads its rows. One source serves one generation: what it loads is read fresh.
class ReportRowSource {
public:
    virtual ~ReportRowSource() = default;
    // Every row of the sheet that meets the filter (every row for an empty filter), in the
    // store's order, or sorted by `sortColumn` when one is given.
    virtual Task<ListDatas> loadRows(QString sheet, QString filter, std::optional<QString> sortColumn,
                                     bool ascending) = 0;
    // The display label of a row; empty when it has none.
    virtual Task<QString> rowLabel(QString sheet, QString key) = 0;
    // Width divided by height of a stored picture; none when it cannot be read.
    virtual Task<std::optional<double>> pictureRatio(QString media) = 0;
};

class ReportAssembler;

// Finds the location markers and plans of a report; without one, reports carry neither.
class ReportMapSource {
public:
    virtual ~ReportMapSource() = default;
    // The marker of a located row.
    virtual Task<std::optional<Spot>> spotFor(QString sheet, QString rowKey) = 0;
    // The plan of a map row, when the picture column is a map.
    virtual Task<std::shared_ptr<PlanEntry>> mapPlanFor(QString sheet, QString pictureColumn, QString mapRowKey,
                                                        bool shownInCell) = 0;
    // Gathers a record's plans.
    virtual Task<void> collectLocated(Node* record, const RelationNode* level, FilteredLine row, bool followed) = 0;
    // Every plan of the generation, in creation order.
    virtual const QList<std::shared_ptr<PlanEntry>>& plans() const = 0;
    // The assembler whose branches the plans of unprinted levels follow.
    virtual void setAssembler(ReportAssembler* assembler) = 0;
};

// The texts a generation prints, in the window's language.
struct ReportTexts {
    QString emptyText;       // body when the report sheet has no rows
    QString markerText;      // after the title of a row already listed above it
    QString emptyGroupText;  // group heading of rows without a group value
};

class ReportAssembler {
public:
    ReportAssembler(std::shared_ptr<ReportRowSource> source, QString markerText,
                    std::shared_ptr<ReportMapSource> maps = nullptr);
    ~ReportAssembler();

    // The records of the report sheet's rows that meet the root condition, grouped.
    Task<QList<Node>> buildRootRecords(std::shared_ptr<const RelationNode> root);

    // A child level's rows that belong to one parent row: none when they cannot be loaded.
    struct Branch {
        std::shared_ptr<const ListDatas> list;
        QList<int> lines;
    };
    Task<std::optional<Branch>> loadBranch(const RelationNode* level, QString parentKey);
    const ReportMapSource* mapSource() const { return maps_.get(); }

private:
    struct Rows {
        std::shared_ptr<const ListDatas> list;  // null when the rows could not be loaded
        QHash<QString, QList<int>> byColumn;    // raw value of the indexed column -> lines
    };
    Task<const Rows*> rowsOf(QString cacheKey, QString sheet, QString condition, std::optional<QString> sort,
                             bool ascending, QString indexColumn);
    Task<void> giveWayNowAndThen();
    Task<Node> buildNode(QString sheet, std::shared_ptr<const ListDatas> list, int line, const RelationNode* level,
                         QSet<QString> path, bool followChildren);

    std::shared_ptr<ReportRowSource> source_;
    QString markerText_;
    std::shared_ptr<ReportMapSource> maps_;
    bool collectMaps_ = false;  // some printed level prints maps
    QHash<QString, Rows> rows_;
    QHash<QString, std::optional<double>> ratios_;
    QElapsedTimer slice_;  // since the window last had its turn
};

// What the service turns into the PDF.
struct ReportDocument {
    QString html;
    OrderedMap<QString, PdfOverlay> overlays;
    double pageWidthPt = 595.28;
};

// Assembles and renders the whole report of the tree's selected levels.
Task<ReportDocument> buildReportDocument(std::shared_ptr<ReportRowSource> source,
                                         std::shared_ptr<const RelationNode> root, QString sheetLabel,
                                         ReportTexts texts, std::shared_ptr<ReportMapSource> maps = nullptr);

// The group type of a level's rows: the stored column's type, else the virtual column's.
QString groupTypeOf(const ListDatas& list, const QString& column);

}  // namespace gridlark::report
