#pragma once
// The levels a report can print: the report sheet, then, nested under it, every sheet that
// references a level's sheet, with the user's options of each level.
#include "platform/ordered_map.h"
#include "model/pdf_configuration.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

namespace gridlark {

struct MetaDatas;
class AppLocalizations;

// One incoming relation. After a junction hop `sheet` is the far sheet, `column` the junction's
// column that points to the parent and `label` the label of the junction's column to the far sheet.
struct Relation {
    QString sheet;
    QString column;
    QString label;
    std::optional<QString> junctionSheet{};
    std::optional<QString> hopColumn{};

    bool operator==(const Relation& other) const = default;
};

// A column offered or printed by a level.
struct SortableColumn {
    SortableColumn(QString code, QString label, const std::optional<QString>& type = std::nullopt,
                   std::optional<double> width = std::nullopt);

    QString code;
    QString label;
    double width = 100;
    bool isPicture = false;
    bool isNumeric = false;  // printed aligned as numbers
};

enum class PictureSize { small, medium, large };

// In the unit of column widths (pixels).
int pictureMinWidth(PictureSize size);
// In points.
int pictureMaxHeight(PictureSize size);
// The name written in stored configurations.
QString pictureSizeName(PictureSize size);
std::optional<PictureSize> pictureSizeFromName(const QString& name);

// `inlining` is the panel of the "inline" option (a reserved word in C++).
enum class LevelPanel { inlining, columns, condition, maps, groupMaps };

// Referenced sheet code -> relations pointing to it, in sheet order and then column order.
using IncomingRelations = OrderedMap<QString, QList<Relation>>;

// One map that a level can print: a map sheet and its PICTURE column holding the plans.
struct MapOption {
    QString sheet;
    QString sheetLabel;
    QString pictureColumn;
    QString label;  // the sheet label, " › " and the picture column's label
    QList<SortableColumn> columns;
    QStringList defaultColumns;  // the picture column and the sheet's title columns

    // Under this key a level stores its choices for the map.
    QString key() const { return sheet + QLatin1Char('.') + pictureColumn; }
};
using MapOptionPtr = std::shared_ptr<const MapOption>;

// A REFERENCE column of a level whose target rows are placed on a map.
struct LocationRef {
    QString column;
    QString sheet;  // the locations sheet
    MapOptionPtr option;
};

// A map sheet whose rows reference the level's rows.
struct MapChild {
    QString column;  // the map sheet's REFERENCE column to the level's sheet
    MapOptionPtr option;
};

struct JunctionHop {
    QString hopColumn;
    QString hopLabel;
    QString hopSheet;
};

class RelationNode {
public:
    // Fixed when the node is built (only the order of `columns` changes later).
    std::optional<Relation> relation;
    QString sheet;
    QString label;
    std::vector<std::unique_ptr<RelationNode>> children;
    QList<SortableColumn> sortColumns;
    QList<SortableColumn> groupColumns;
    OrderedMap<QString, QString> columnLabels;
    QList<SortableColumn> columns;
    QSet<QString> hiddenByDefault;
    bool onPath = false;
    QList<LocationRef> locationRefs;
    QList<MapChild> mapChildren;

    // The user's options.
    bool maps = false;
    OrderedMap<QString, QStringList> mapColumns;
    bool selected = false;
    bool expanded = true;
    std::optional<QString> sort;
    bool ascending = true;
    std::optional<QString> group;
    bool groupAscending = true;
    bool mapsPerGroup = false;
    bool isInline = false;
    QSet<QString> hiddenColumns;
    std::optional<LevelPanel> openPanel;
    RelationNode* parent = nullptr;  // not owned; null for the root
    std::optional<QString> inlineInto;
    OrderedMap<QString, PictureSize> pictureSizes;
    QString condition;
    bool conditionHasError = false;

    bool isRoot() const { return parent == nullptr; }
    // The level's key among a configuration's levels; empty for the root.
    QString pathKey() const;
    bool hasMapSources() const { return !locationRefs.isEmpty() || !mapChildren.isEmpty(); }
    // This level or one below it, selected or not, leads to located rows or map rows.
    bool subtreeHasLocationReferences() const;
    // This level or a selected level below it prints maps.
    bool anyLocationMaps() const;
    // The distinct maps of this level and the levels below it, first seen first.
    QList<MapOptionPtr> mapOptions() const;
    QStringList mapKeys() const;
    PictureSize planSizeOf(const MapOption& option) const;
    // The columns printed with the map: the chosen ones, else the map's defaults, in the map's order.
    QStringList mapColumnsOf(const MapOption& option) const;
    QList<SortableColumn> mapTableColumns(const MapOption& option) const;
    // Maps after each table of the level (switching on also prints them per group).
    void setRecordsMaps(bool on);
    // One maps table after all the groups of the level.
    void setGroupLevelMaps(bool on);
    // Rows are printed by groups: a group column is chosen and the level is not inline (the
    // report sheet's level never is).
    bool groups() const { return group.has_value() && (isRoot() || !isInline); }

    void applyConfiguration(const PdfLevelConfiguration& level, bool keepCondition);
    PdfLevelConfiguration toConfiguration(const std::optional<QString>& conditionOverride = std::nullopt) const;
    // A shown level (not below an inline one) of this subtree has a condition error.
    bool subtreeConditionHasError() const;
    void closePanels();

    // Pre-order: a node, then its children in order.
    template <typename F>
    void visit(F&& f) {
        f(*this);
        for (auto& child : children) child->visit(f);
    }
    template <typename F>
    void visit(F&& f) const {
        f(*this);
        for (const auto& child : children) child->visit(f);
    }
};

// Beyond this many levels, further levels are built without sub-levels: a schema whose sheets
// reference each other along many paths would otherwise give a tree too large to show.
inline constexpr int kMaxRelationLevels = 5000;

IncomingRelations buildIncomingRelations(const MetaDatas& metaDatas);
std::optional<JunctionHop> junctionHop(const MetaDatas& metaDatas, const QString& sheet, const QString& column);
// The level of `sheet` with its whole subtree; `path` holds the sheets above it.
std::unique_ptr<RelationNode> buildRelationTree(const MetaDatas& metaDatas, const QString& sheet,
                                                const std::optional<Relation>& relation,
                                                const IncomingRelations& incoming, const QSet<QString>& path = {});

// A tree of the report sheet; for one row (non-empty key) the root is limited to that row; with a
// configuration, its levels are applied.
std::unique_ptr<RelationNode> freshRelationTree(const MetaDatas& metaDatas, const QString& reportSheet,
                                                const IncomingRelations& incoming, const QString& rowKey = {},
                                                const PdfConfiguration* configuration = nullptr);
// The condition that limits the report sheet to one row.
QString rowCondition(const QString& keyColumn, const QString& rowKey);

// Every level, selected or not; for a one-row report the root keeps `storedRootCondition`.
PdfConfiguration captureConfiguration(const QString& name, const RelationNode& root,
                                      const std::optional<QString>& storedRootCondition = std::nullopt);

void flagConditionErrors(RelationNode& node, const std::shared_ptr<const MetaDatas>& metaDatas,
                         const AppLocalizations& localizations);

}  // namespace gridlark
