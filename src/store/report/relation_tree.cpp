/*
 * Turns the schema into a tree of report levels and carries the choices made on it to and from a
 * stored configuration. buildIncomingRelations inverts the reference columns, buildRelationTree
 * grows levels along these relations, and freshRelationTree adds the row condition and the stored
 * choices. Each level finds its settings by pathKey, used for writing in captureConfiguration and
 * for reading in freshRelationTree, so a change to the key loses stored settings. Parents own
 * their children, which point back with plain pointers; the root therefore has to outlive every
 * use of a node.
 */
#include "store/report/relation_tree.h"

#include "filters/expression_validation.h"
#include "store/engines/annotation_engine.h"
#include "model/sheet.h"

#include <QHash>
#include <algorithm>
#include <deque>

namespace gridlark {

// The parameters hide the members of the same name, hence this->width below. A width that is
// absent, zero or negative leaves the member's default, and without a type the column counts as
// neither picture nor numeric.
SortableColumn::SortableColumn(QString code, QString label, const std::optional<QString>& type,
                               std::optional<double> width)
    : code(std::move(code)), label(std::move(label)) {
    if (width && *width > 0) this->width = *width;
    if (type) {
        isPicture = *type == ColumnType::Picture;
        isNumeric = *type == ColumnType::Number || *type == ColumnType::Date;
    }
}

int pictureMinWidth(PictureSize size) {
    switch (size) {
    case PictureSize::small: return 100;
    case PictureSize::medium: return 200;
    case PictureSize::large: return 400;
    }
    // Reached only by a value outside the enumeration, which is treated as medium; pictureSizeName
    // does the same.
    return 200;
}

int pictureMaxHeight(PictureSize size) { return size == PictureSize::small ? 75 : 500; }

QString pictureSizeName(PictureSize size) {
    switch (size) {
    case PictureSize::small: return QStringLiteral("small");
    case PictureSize::medium: return QStringLiteral("medium");
    case PictureSize::large: return QStringLiteral("large");
    }
    return QStringLiteral("medium");
}

// Compares with the names pictureSizeName writes, so the two cannot drift apart. The match is
// exact, including case, and an unknown name gives none, which makes applyConfiguration skip the
// entry.
std::optional<PictureSize> pictureSizeFromName(const QString& name) {
    for (auto size : {PictureSize::small, PictureSize::medium, PictureSize::large}) {
        if (pictureSizeName(size) == name) return size;
    }
    return std::nullopt;
}

namespace {

// The pointer leads into metaDatas and is valid only as long as that is; null stands for an
// unknown sheet.
const SheetDescriptor* treeDescriptorOf(const MetaDatas& metaDatas, const QString& sheet) {
    auto it = metaDatas.descriptors.find(sheet);
    return it == metaDatas.descriptors.end() ? nullptr : &it->second;
}

bool isUnsortable(const QString& type) { return type == ColumnType::Picture || type == ColumnType::Document; }

// A level without children: its columns and options from the sheet's schema.
std::unique_ptr<RelationNode> makeLevel(const MetaDatas& metaDatas, const QString& sheet,
                                        const std::optional<Relation>& relation) {
    auto node = std::make_unique<RelationNode>();
    node->relation = relation;
    node->sheet = sheet;
    // Only a level without relation, the report's own sheet, starts out selected; a related level
    // has to be chosen.
    node->selected = !relation.has_value();
    const SheetDescriptor* descriptor = treeDescriptorOf(metaDatas, sheet);
    node->label = descriptor ? descriptor->label : sheet;
    // An unknown sheet still gets a level, labelled with its name but without columns.
    if (!descriptor) return node;
    for (const auto& [code, column] : descriptor->columns) {
        node->columnLabels[code] = column.label;
        const bool key = code == descriptor->primaryKeyColumn;
        // The key column can be sorted by, but is offered neither for printing nor for grouping,
        // where each row would form a group of its own.
        if (!key && column.type != ColumnType::Annotation) {
            node->columns.append(SortableColumn(code, column.label, column.type, column.width));
        }
        if (isUnsortable(column.type)) continue;
        node->sortColumns.append(SortableColumn(code, column.label));
        if (!key) node->groupColumns.append(SortableColumn(code, column.label));
    }
    for (const auto& [code, column] : descriptor->virtualColumns) {
        node->columnLabels[code] = column.label;
        if (column.type != ColumnType::Annotation) {
            node->columns.append(SortableColumn(code, column.label, column.type, column.width));
            // A virtual column that the form does not list starts hidden. The default set is kept
            // apart from hiddenColumns because applyConfiguration needs it again for columns a
            // stored configuration does not know.
            if (!descriptor->formVirtualColumns.contains(code)) node->hiddenByDefault.insert(code);
        }
        if (isUnsortable(column.type)) continue;
        node->sortColumns.append(SortableColumn(code, column.label));
        node->groupColumns.append(SortableColumn(code, column.label));
    }
    node->hiddenColumns = node->hiddenByDefault;
    return node;
}

// One option per map for the whole tree, so that a map reached from several levels is one map.
class MapOptions {
public:
    explicit MapOptions(const MetaDatas& metaDatas) : metaDatas_(metaDatas) {}
    MapOptionPtr of(const AnnotationMap& map) {
        const QString key = map.sheet + QLatin1Char('.') + map.pictureColumn;
        // The cached option is handed out as a shared pointer, so levels hold the same object and
        // it outlives this cache, which lasts only while the tree is built.
        auto known = cache_.constFind(key);
        if (known != cache_.constEnd()) return *known;
        auto option = std::make_shared<MapOption>();
        option->sheet = map.sheet;
        option->pictureColumn = map.pictureColumn;
        const SheetDescriptor* descriptor = treeDescriptorOf(metaDatas_, map.sheet);
        option->sheetLabel = descriptor && !descriptor->label.isEmpty() ? descriptor->label : map.sheet;
        QString pictureLabel = map.pictureColumn;
        bool pictureListed = false;
        if (descriptor) {
            for (const auto& [code, column] : descriptor->columns) {
                if (code == descriptor->primaryKeyColumn || column.type == ColumnType::Annotation) continue;
                option->columns.append(SortableColumn(code, column.label, column.type, column.width));
                if (code == map.pictureColumn) {
                    pictureLabel = column.label;
                    pictureListed = true;
                }
            }
            for (const SortableColumn& column : option->columns) {
                // The map table starts with the picture and the columns that make up the row's
                // display name; the others are offered but not preset.
                if (column.code == map.pictureColumn || descriptor->refDisplayName.contains(column.code)) {
                    option->defaultColumns << column.code;
                }
            }
        }
        // Covers an unknown sheet and a picture column missing from the list: the plan needs a
        // column to appear in, so one is added with its code as label.
        if (!pictureListed) {
            option->columns.append(SortableColumn(map.pictureColumn, map.pictureColumn, QString(ColumnType::Picture)));
            option->defaultColumns << map.pictureColumn;
        }
        option->label = option->sheetLabel + QStringLiteral(" › ") + pictureLabel;
        cache_.insert(key, option);
        return option;
    }

private:
    const MetaDatas& metaDatas_;
    QHash<QString, MapOptionPtr> cache_;
};

// The level's REFERENCE columns to located rows, and the map sheets that reference its sheet.
void addMapSources(RelationNode& node, const MetaDatas& metaDatas, const IncomingRelations& incoming,
                   MapOptions& options) {
    const SheetDescriptor* descriptor = treeDescriptorOf(metaDatas, node.sheet);
    if (!descriptor) return;
    // A reference counts only if the sheet it points to has a pin column and that pin column
    // belongs to a map.
    for (const auto& [code, column] : descriptor->columns) {
        if (column.type != ColumnType::Reference || column.reference.isEmpty()) continue;
        const auto pin = AnnotationEngine::pinColumnOf(metaDatas.descriptors, column.reference);
        if (!pin) continue;
        const auto map = AnnotationEngine::mapFor(metaDatas.descriptors, column.reference, pin->column);
        if (map) node.locationRefs.append(LocationRef{code, column.reference, options.of(*map)});
    }
    auto relations = incoming.find(node.sheet);
    if (relations == incoming.end()) return;
    // The opposite direction: a sheet that refers to this one and has a picture column carrying
    // pins. Two such picture columns give two entries, both with the relation's column, by which
    // the map rows of one record are found.
    for (const Relation& q : relations->second) {
        const SheetDescriptor* referencing = treeDescriptorOf(metaDatas, q.sheet);
        if (!referencing) continue;
        for (const auto& [code, column] : referencing->columns) {
            if (column.type != ColumnType::Picture) continue;
            if (AnnotationEngine::pinColumnsFor(metaDatas.descriptors, q.sheet, code).isEmpty()) continue;
            node.mapChildren.append(MapChild{q.column, options.of(AnnotationMap{q.sheet, code})});
        }
    }
}

// Serves for any list of columns, not only those for sorting; the comparison is by code alone.
bool hasSortColumn(const QList<SortableColumn>& columns, const QString& code) {
    for (const auto& column : columns) {
        if (column.code == code) return true;
    }
    return false;
}

}  // namespace

// Inverts the schema: under each referenced sheet stand the columns that point to it, in the order
// of the descriptors and their columns. Two references from one sheet to the same target give two
// relations, and so two separate child levels.
IncomingRelations buildIncomingRelations(const MetaDatas& metaDatas) {
    IncomingRelations incoming;
    for (const auto& [sheet, descriptor] : metaDatas.descriptors) {
        for (const auto& [code, column] : descriptor.columns) {
            if (!column.isReferenceColumn()) continue;
            incoming[column.reference].append(Relation{sheet, code, column.label});
        }
    }
    return incoming;
}

// Recognises a sheet that only links two others: apart from its key it has nothing but references,
// one of them column and exactly one more. With references to Orders and Products, entering by the
// Orders column yields a hop to Products. Any ordinary column, or a third reference, gives none,
// because skipping the sheet would then hide data.
std::optional<JunctionHop> junctionHop(const MetaDatas& metaDatas, const QString& sheet, const QString& column) {
    const SheetDescriptor* descriptor = treeDescriptorOf(metaDatas, sheet);
    if (!descriptor) return std::nullopt;
    std::optional<JunctionHop> hop;
    for (const auto& [code, candidate] : descriptor->columns) {
        if (code == descriptor->primaryKeyColumn) continue;
        if (!candidate.isReferenceColumn()) return std::nullopt;
        if (code == column) continue;
        if (hop) return std::nullopt;
        hop = JunctionHop{code, candidate.label, candidate.reference};
    }
    return hop;
}

std::unique_ptr<RelationNode> buildRelationTree(const MetaDatas& metaDatas, const QString& sheet,
                                                const std::optional<Relation>& relation,
                                                const IncomingRelations& incoming, const QSet<QString>& path) {
    // Breadth first without recursion, so that a deep chain of sheets cannot exhaust the stack and
    // the level cap cuts the deepest levels first; each level's children keep the relation order.
    auto root = makeLevel(metaDatas, sheet, relation);
    MapOptions mapOptions(metaDatas);
    int built = 1;
    // The queue holds plain pointers. They stay valid while children are added, because each node
    // lies in its own allocation, whose ownership moves without the node itself moving.
    std::deque<RelationNode*> pending{root.get()};
    while (!pending.empty()) {
        RelationNode* node = pending.front();
        pending.pop_front();
        bool onPath = path.contains(node->sheet);
        // Looks for the sheet among the ancestors as well as in path. If A and B refer to each
        // other, the levels run A, B, A, and the second A is marked and gets no children, so the
        // tree ends.
        for (const RelationNode* up = node->parent; up && !onPath; up = up->parent) onPath = up->sheet == node->sheet;
        node->onPath = onPath;
        // Done before the test for a repeated sheet, so that such a level also knows its maps
        // although it has no children.
        addMapSources(*node, metaDatas, incoming, mapOptions);
        if (onPath) continue;
        auto relations = incoming.find(node->sheet);
        if (relations == incoming.end()) continue;
        for (const Relation& q : relations->second) {
            // Ends only the adding of children. Levels still in the queue are taken out as usual,
            // so that each receives its onPath mark and map sources.
            if (built >= kMaxRelationLevels) break;
            Relation childRelation = q;
            if (auto hop = junctionHop(metaDatas, q.sheet, q.column)) {
                // The linking sheet gets no level of its own: the child shows the sheet behind it
                // and keeps the linking sheet and both columns in its relation, so the rows can
                // still be joined.
                childRelation = Relation{hop->hopSheet, q.column, hop->hopLabel, q.sheet, hop->hopColumn};
            }
            auto child = makeLevel(metaDatas, childRelation.sheet, childRelation);
            child->parent = node;
            pending.push_back(child.get());
            node->children.push_back(std::move(child));
            ++built;
        }
    }
    return root;
}

// Quotes are doubled so that the key stays one text literal: for column ID, the key O'Brien gives
// ID = 'O''Brien'.
QString rowCondition(const QString& keyColumn, const QString& rowKey) {
    QString quoted = rowKey;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return keyColumn + QLatin1String(" = '") + quoted + QLatin1Char('\'');
}

// Builds the tree first, then limits the root to one row if a key is given, then applies the
// configuration. Levels the configuration does not mention keep the defaults of makeLevel.
std::unique_ptr<RelationNode> freshRelationTree(const MetaDatas& metaDatas, const QString& reportSheet,
                                                const IncomingRelations& incoming, const QString& rowKey,
                                                const PdfConfiguration* configuration) {
    auto root = buildRelationTree(metaDatas, reportSheet, std::nullopt, incoming);
    const bool oneRow = !rowKey.isEmpty();
    if (oneRow) {
        const SheetDescriptor* descriptor = treeDescriptorOf(metaDatas, reportSheet);
        root->condition = rowCondition(descriptor ? descriptor->primaryKeyColumn : QStringLiteral("ID"), rowKey);
    }
    if (configuration) {
        root->visit([&](RelationNode& node) {
            auto level = configuration->levels.find(node.pathKey());
            if (level != configuration->levels.end() && level->second) {
                // For a report on one row the root keeps the condition set above; a stored
                // condition would otherwise replace it and print other rows.
                node.applyConfiguration(*level->second, oneRow && node.isRoot());
            }
        });
    }
    return root;
}

// The edges from the root down, joined with a slash, so one sheet reached by two ways has two
// keys. The root itself has the empty key, under which its settings are stored.
QString RelationNode::pathKey() const {
    if (!parent || !relation) return {};
    const QString edge = PdfConfiguration::edgeKey(relation->sheet, relation->column,
                                                   relation->hopColumn.value_or(QString()), relation->junctionSheet);
    return parent->isRoot() ? edge : parent->pathKey() + QLatin1Char('/') + edge;
}

// Takes over stored settings as far as the present schema allows, since columns and maps may have
// changed after they were saved. What no longer fits is left out or keeps the level's current
// value.
void RelationNode::applyConfiguration(const PdfLevelConfiguration& level, bool keepCondition) {
    // The root is the report itself and cannot be switched off by a configuration.
    if (!isRoot()) selected = level.selected;
    isInline = level.isInline;
    inlineInto = level.inlineInto;
    maps = level.maps && subtreeHasLocationReferences();
    mapsPerGroup = level.mapsPerGroup;
    mapColumns = level.mapColumns;
    // A sort column that no longer exists leaves sort and direction as they are; a configuration
    // without sorting is taken over as such. Grouping follows the same rule.
    if (!level.sort || hasSortColumn(sortColumns, *level.sort)) {
        sort = level.sort;
        ascending = level.ascending;
    }
    if (!level.group || hasSortColumn(groupColumns, *level.group)) {
        group = level.group;
        groupAscending = level.groupAscending;
    }
    if (!keepCondition) condition = level.condition;

    QList<SortableColumn> ordered;
    QSet<QString> known;
    // Stored columns come first in their stored order, repeated or unknown codes being passed
    // over; the rest follow in their present order. With columns a, b, c and a stored order of b,
    // a, the result is b, a, c.
    for (const QString& code : level.columns) {
        if (known.contains(code)) continue;
        for (const auto& column : columns) {
            if (column.code == code) {
                ordered.append(column);
                known.insert(code);
                break;
            }
        }
    }
    QList<QString> added;
    for (const auto& column : columns) {
        if (known.contains(column.code)) continue;
        ordered.append(column);
        added.append(column.code);
    }
    columns = ordered;

    hiddenColumns.clear();
    for (const QString& code : level.hidden) {
        if (hasSortColumn(columns, code)) hiddenColumns.insert(code);
    }
    // Only columns the configuration did not list fall back on their default. A listed one that is
    // not in level.hidden was deliberately shown and stays visible.
    for (const QString& code : added) {
        if (hiddenByDefault.contains(code)) hiddenColumns.insert(code);
    }

    pictureSizes.clear();
    const QStringList keys = mapKeys();
    for (const auto& [key, name] : level.pictures) {
        auto size = pictureSizeFromName(name);
        if (!size) continue;
        // A size is kept only if its key is a column of this level or a map in its subtree, since
        // pictures and plans share this one table.
        if (!hasSortColumn(columns, key) && !keys.contains(key)) continue;
        pictureSizes[key] = *size;
    }
}

// The counterpart of applyConfiguration. The override replaces the condition only in what is
// stored and leaves the level unchanged; even an empty override counts.
PdfLevelConfiguration RelationNode::toConfiguration(const std::optional<QString>& conditionOverride) const {
    PdfLevelConfiguration level;
    level.selected = selected;
    level.isInline = isInline;
    level.inlineInto = inlineInto;
    level.sort = sort;
    level.ascending = ascending;
    level.group = group;
    level.groupAscending = groupAscending;
    level.mapsPerGroup = mapsPerGroup;
    level.maps = maps;
    level.condition = conditionOverride.value_or(condition).trimmed();
    for (const auto& column : columns) {
        level.columns.append(column.code);
        if (hiddenColumns.contains(column.code)) level.hidden.append(column.code);
    }
    const QStringList keys = mapKeys();
    for (const auto& [key, size] : pictureSizes) {
        // Sizes equal to the default, large for a plan and medium for a picture column, are not
        // stored. Changing a default therefore also changes reports saved with it.
        const PictureSize fallback = keys.contains(key) ? PictureSize::large : PictureSize::medium;
        if (size != fallback) level.pictures[key] = pictureSizeName(size);
    }
    for (const MapOptionPtr& option : mapOptions()) {
        // Stored only where columns were chosen explicitly, so an untouched map keeps following
        // its default columns. mapColumnsOf drops codes the map no longer has.
        if (mapColumns.contains(option->key())) level.mapColumns[option->key()] = mapColumnsOf(*option);
    }
    return level;
}

bool RelationNode::subtreeHasLocationReferences() const {
    if (hasMapSources()) return true;
    for (const auto& child : children) {
        if (child->subtreeHasLocationReferences()) return true;
    }
    return false;
}

// A child counts only if it is selected, so the search stops at an unselected level even when maps
// are switched on below it.
bool RelationNode::anyLocationMaps() const {
    if (maps) return true;
    for (const auto& child : children) {
        if (child->selected && child->anyLocationMaps()) return true;
    }
    return false;
}

// Collects the maps of this level and its whole subtree, selected or not, each once by its key and
// in the order first met.
QList<MapOptionPtr> RelationNode::mapOptions() const {
    QList<MapOptionPtr> options;
    QSet<QString> seen;
    auto add = [&](const MapOptionPtr& option) {
        if (option && !seen.contains(option->key())) {
            seen.insert(option->key());
            options.append(option);
        }
    };
    visit([&](const RelationNode& node) {
        for (const LocationRef& ref : node.locationRefs) add(ref.option);
        for (const MapChild& child : node.mapChildren) add(child.option);
    });
    return options;
}

QStringList RelationNode::mapKeys() const {
    QStringList keys;
    for (const MapOptionPtr& option : mapOptions()) keys << option->key();
    return keys;
}

PictureSize RelationNode::planSizeOf(const MapOption& option) const {
    auto it = pictureSizes.find(option.key());
    return it == pictureSizes.end() ? PictureSize::large : it->second;
}

// The option's own order decides, not the order of the choice, and unknown codes drop out. A
// choice that was made but is empty gives no columns; the defaults apply only where no choice
// exists.
QStringList RelationNode::mapColumnsOf(const MapOption& option) const {
    auto chosen = mapColumns.find(option.key());
    const QStringList& wanted = chosen == mapColumns.end() ? option.defaultColumns : chosen->second;
    QStringList result;
    for (const SortableColumn& column : option.columns) {
        if (wanted.contains(column.code)) result << column.code;
    }
    return result;
}

QList<SortableColumn> RelationNode::mapTableColumns(const MapOption& option) const {
    const QStringList shown = mapColumnsOf(option);
    QList<SortableColumn> result;
    for (const SortableColumn& column : option.columns) {
        if (!shown.contains(column.code)) continue;
        SortableColumn printed = column;
        if (column.code == option.pictureColumn) {
            // The picture column is widened to the minimum for its plan size, 400 for a large
            // plan, while a wider setting stays. The change is made on a copy, as the option is
            // shared between levels.
            printed.width = std::max<double>(printed.width, pictureMinWidth(planSizeOf(option)));
        }
        result.append(printed);
    }
    return result;
}

// Maps per record and maps per group share the flag maps and differ only in mapsPerGroup, so
// switching one on replaces the other, and switching either off removes the maps altogether.
// mapsPerGroup then keeps its last value.
void RelationNode::setRecordsMaps(bool on) {
    maps = on;
    if (on) mapsPerGroup = true;
}

void RelationNode::setGroupLevelMaps(bool on) {
    maps = on;
    if (on) mapsPerGroup = false;
}

bool RelationNode::subtreeConditionHasError() const {
    if (conditionHasError) return true;
    // Below an inline level the search stops, so errors in its children do not count, though its
    // own error does. The root is searched in any case.
    if (!isRoot() && isInline) return false;
    for (const auto& child : children) {
        if (child->subtreeConditionHasError()) return true;
    }
    return false;
}

void RelationNode::closePanels() {
    visit([](RelationNode& node) { node.openPanel.reset(); });
}

// Records every level of the tree, selected or not, so that settings of a level switched off
// return when it is chosen again. The stored condition stands in for the root only, whose present
// condition may be the one freshRelationTree set for a single row.
PdfConfiguration captureConfiguration(const QString& name, const RelationNode& root,
                                      const std::optional<QString>& storedRootCondition) {
    PdfLevelMap levels;
    root.visit([&](const RelationNode& node) {
        const auto override = node.isRoot() ? storedRootCondition : std::nullopt;
        levels[node.pathKey()] = std::make_shared<const PdfLevelConfiguration>(node.toConfiguration(override));
    });
    return PdfConfiguration(name, std::move(levels));
}

// Checks each level against sample variables of its own sheet, because a condition may name only
// columns known there. A blank condition clears an earlier error without validation. The flags are
// what subtreeConditionHasError reads, so this has to run after a condition changes.
void flagConditionErrors(RelationNode& node, const std::shared_ptr<const MetaDatas>& metaDatas,
                         const AppLocalizations& localizations) {
    node.visit([&](RelationNode& level) {
        const QString text = level.condition.trimmed();
        if (text.isEmpty()) {
            level.conditionHasError = false;
            return;
        }
        SampleVariables sample = buildSampleVariables(metaDatas, level.sheet);
        level.conditionHasError = !validateExpression(text, sample.variables, localizations).isEmpty();
    });
}

}  // namespace gridlark
