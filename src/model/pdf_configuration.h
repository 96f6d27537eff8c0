#pragma once
// Named settings of a hierarchical PDF report, stored as JSON text in the owner sheet's block of
// the schema outline.
#include "platform/json_fwd.h"
#include "platform/ordered_map.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace gridlark {

struct MetaDatas;
struct PdfLevelConfiguration;

// Levels never change after construction, so copies of a configuration share them.
using PdfLevelPtr = std::shared_ptr<const PdfLevelConfiguration>;

// The settings of one level of a report. `isInline` stands for the JSON member "inline"
// (a reserved word in C++).
struct PdfLevelConfiguration {
    bool selected = true;
    bool isInline = false;
    std::optional<QString> inlineInto{};
    std::optional<QString> sort{};
    bool ascending = true;
    QString condition{};
    QStringList columns{};
    QStringList hidden{};
    OrderedMap<QString, QString> pictures{};
    std::optional<QString> group{};
    bool groupAscending = true;
    bool mapsPerGroup = false;
    bool maps = false;
    OrderedMap<QString, QStringList> mapColumns{};

    // Never fails: members of the wrong kind take their defaults.
    static PdfLevelPtr fromJson(const Json& object);
    // Only the members that differ from the defaults.
    Json toJson() const;

    // A new level with no use of that column of the level's own sheet.
    PdfLevelPtr withoutColumn(const QString& column) const;
    // The given level itself when nothing belongs to that map sheet.
    static PdfLevelPtr withoutMapSheet(const PdfLevelPtr& level, const QString& sheet);
    // The given level itself when no map setting can use that column.
    static PdfLevelPtr withoutMapColumn(const PdfLevelPtr& level, const QString& sheet, const QString& column);

    bool operator==(const PdfLevelConfiguration& other) const = default;
};

using PdfLevelMap = OrderedMap<QString, PdfLevelPtr>;
using SheetColumnRef = QPair<QString, QString>;  // (sheet code, column code)

class PdfConfiguration {
public:
    PdfConfiguration() = default;
    PdfConfiguration(QString name, PdfLevelMap levels) : name(std::move(name)), levels(std::move(levels)) {}

    QString name;
    PdfLevelMap levels;  // path key -> level; the root level has the empty key

    // None for anything but a JSON object with a non-empty text "name"; never throws.
    static std::optional<PdfConfiguration> tryDecode(const QString& text);
    // Compact JSON; also the equality test used when pruning.
    QString encode() const;
    // Same name, new map, shared level values.
    PdfConfiguration clone() const;

    // Without a junction sheet: sheet.column. Through a junction: junction.column>sheet.hopColumn,
    // where column points to the parent and hopColumn to the far sheet.
    static QString edgeKey(const QString& sheet, const QString& column, const QString& hopColumn = {},
                           const std::optional<QString>& junctionSheet = std::nullopt);

    PdfConfiguration withoutSheet(const QString& sheet) const;
    PdfConfiguration withoutColumn(const QString& ownerSheet, const QString& sheet, const QString& column) const;

    using Transform = std::function<PdfConfiguration(const QString& ownerSheet, const PdfConfiguration&)>;
    // Rewrites, in place, the configurations of every sheet of `metaDatas`; a sheet whose
    // configurations all encode as before keeps its descriptor untouched.
    static void pruneAll(MetaDatas& metaDatas, const Transform& transform);

    // Reading path keys back.
    static QStringList _edges(const QString& pathKey);
    static QList<SheetColumnRef> _edgeParts(const QString& edge);
    static QStringList _pathSheets(const QString& pathKey);
    static QList<SheetColumnRef> _pathReferences(const QString& pathKey);

    // Equal names and equal levels, in the same order.
    bool operator==(const PdfConfiguration& other) const;
};

}  // namespace gridlark
