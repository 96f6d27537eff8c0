/*
 * Loads the rows of a report level by level, nests them into records and turns these into an HTML
 * document. buildReportDocument drives it: buildRootRecords loads the root rows and has buildNode
 * make a record of each, which calls loadBranch for the selected child levels and then itself for
 * their rows. rowsOf caches loaded rows for all of them, so a parent row costs a lookup and not a
 * query. The level tree must stay alive and in place meanwhile, since cache keys and child groups
 * hold the addresses of its nodes. Map plans gathered on the way are added to the document last.
 */
#include "store/report/report_assembly.h"

#include "platform/worker.h"
#include "store/report/report_html.h"
#include "errors/app_exception.h"

namespace gridlark::report {

namespace {

// A raw value that begins with this text, whatever follows it, counts as a failed evaluation and
// prints as an empty field.
const QLatin1StringView kEvaluationError{"__ERROR__"};
constexpr qint64 kSliceMs = 20;  // the longest the assembly holds the UI thread at a time

// A report sheet whose condition the store cannot read is told, never printed as empty.
class ReportConditionError : public AppException {
public:
    using AppException::AppException;
};

// A column missing from the line gives an empty string, the same as a blank value, so callers need
// no separate check.
QString rawOf(const FilteredLine& line, const QString& column) {
    auto it = line.values.find(column);
    return it == line.values.end() ? QString() : it->second.rawValue();
}

QString formattedOf(const FilteredLine& line, const QString& column) {
    auto it = line.values.find(column);
    return it == line.values.end() ? QString() : it->second.getFormattedValue().text;
}

// Empty when the line holds no label for the column; buildNode then prints the raw key instead.
QString referenceLabelOf(const FilteredLine& line, const QString& column) {
    auto it = line.referenceLabels.find(column);
    return it == line.referenceLabels.end() ? QString() : it->label;
}

bool isBlankOrFailed(const QString& raw) { return raw.trimmed().isEmpty() || raw.startsWith(kEvaluationError); }

}  // namespace

// Stored columns are looked up before computed ones, so a code present in both takes the stored
// type. An unknown column gives an empty string, which matches no type that is tested for here.
QString groupTypeOf(const ListDatas& list, const QString& column) {
    auto stored = list.columns.find(column);
    if (stored != list.columns.end()) return stored->second.type;
    auto computed = list.virtualColumns.find(column);
    return computed != list.virtualColumns.end() ? computed->second.type : QString();
}

ReportAssembler::ReportAssembler(std::shared_ptr<ReportRowSource> source, QString markerText,
                                 std::shared_ptr<ReportMapSource> maps)
    : source_(std::move(source)), markerText_(std::move(markerText)), maps_(std::move(maps)) {
    // The member is tested because the parameter has already been moved from. The map source keeps
    // a plain pointer back to this object.
    if (maps_) maps_->setAssembler(this);
}

ReportAssembler::~ReportAssembler() {
    // The map source is shared and may outlive the assembler, so its pointer back is cleared here
    // to keep it from dangling.
    if (maps_) maps_->setAssembler(nullptr);
}

// Gives the cached rows of a key, loading them on first use. The key must stand for everything
// that shapes the result: sheet, condition, sort and index column. The returned pointer is never
// null, but its `list` is when loading failed or the condition could not be read, so callers test
// that first.
Task<const ReportAssembler::Rows*> ReportAssembler::rowsOf(QString cacheKey, QString sheet, QString condition,
                                                           std::optional<QString> sort, bool ascending,
                                                           QString indexColumn) {
    auto cached = rows_.constFind(cacheKey);
    if (cached != rows_.constEnd()) co_return &cached.value();
    // Each level's rows are loaded once per generation and indexed by the column that leads to
    // the parent row, so a report costs one query per level instead of one per printed row.
    Rows rows;
    try {
        auto load = source_->loadRows(sheet, condition, sort, ascending);
        ListDatas list = co_await std::move(load);
        if (!list.conditionError) {
            for (int i = 0; i < list.lines.size(); ++i) {
                const FilteredLine& line = list.lines[i];
                // The store's equality compares texts regardless of letter case.
                rows.byColumn[rawOf(line, indexColumn).toCaseFolded()].append(i);
            }
            // The list is moved only after the loop, which still reads its lines; the index holds
            // positions, so it stays right after the move.
            rows.list = std::make_shared<const ListDatas>(std::move(list));
        }
    } catch (...) {
        rows.list.reset();  // the branches of this level are left out, silently
    }
    // A failed load is stored as well, so the other parent rows of the level do not repeat the
    // query.
    co_return &rows_.insert(cacheKey, std::move(rows)).value();
}

// Finds the rows of a level that belong to one parent row, as positions in the level's shared
// list. No value means that the level cannot be read or that nothing leads to it; a branch with no
// lines is also possible, and buildNode skips both.
Task<std::optional<ReportAssembler::Branch>> ReportAssembler::loadBranch(const RelationNode* level, QString parentKey) {
    if (!level->relation) co_return std::nullopt;
    const Relation relation = *level->relation;
    // The node's address keeps apart two levels that show the same sheet with different conditions
    // or sorts.
    const QString levelKey = QStringLiteral("L%1").arg(quintptr(level));
    if (!relation.junctionSheet) {
        auto pending = rowsOf(levelKey, relation.sheet, level->condition.trimmed(), level->sort, level->ascending,
                              relation.column);
        const Rows* rows = co_await std::move(pending);
        if (!rows->list) co_return std::nullopt;
        // Both sides are case-folded: a parent key "AB12" finds the rows that hold "ab12". An
        // unknown key gives an empty list.
        co_return Branch{rows->list, rows->byColumn.value(parentKey.toCaseFolded())};
    }
    // Through a junction: the far rows whose keys the junction rows of the parent hold, once
    // each, in the far level's order. Neither the condition nor the sort applies to the junction.
    const QString hopColumn = relation.hopColumn.value_or(QString());
    // This key names the junction sheet and column, not the level, so levels that pass through the
    // same junction share one load. The hop column can be left out because it is read from the
    // lines afterwards.
    auto pendingJunction = rowsOf(QLatin1String("J|") + *relation.junctionSheet + QLatin1Char('|') + relation.column,
                                  *relation.junctionSheet, QString(), std::nullopt, true, relation.column);
    const Rows* junction = co_await std::move(pendingJunction);
    if (!junction->list) co_return std::nullopt;
    QSet<QString> farKeys;
    for (int i : junction->byColumn.value(parentKey.toCaseFolded())) {
        const QString value = rawOf(junction->list->lines[i], hopColumn);
        if (!value.isEmpty()) farKeys.insert(value.toCaseFolded());
    }
    // Without far keys there is nothing to match, so the far sheet is not loaded for this parent.
    if (farKeys.isEmpty()) co_return std::nullopt;
    auto pendingFar =
        rowsOf(levelKey, relation.sheet, level->condition.trimmed(), level->sort, level->ascending, QString());
    const Rows* far = co_await std::move(pendingFar);
    if (!far->list || far->list->primaryKeyColumn.isEmpty()) co_return std::nullopt;
    Branch branch{far->list, {}};
    // Walking the far list keeps its sort and drops duplicates. With far rows A, B, C and junction
    // rows holding C, A and c, the keys are {a, c} and the result is positions 0 and 2.
    for (int i = 0; i < far->list->lines.size(); ++i) {
        if (farKeys.contains(far->list->lines[i].id.toCaseFolded())) branch.lines.append(i);
    }
    co_return branch;
}

Task<void> ReportAssembler::giveWayNowAndThen() {
    // Rows already loaded build without waiting: the window is given its turn now and then.
    if (!slice_.isValid() || slice_.elapsed() < kSliceMs) co_return;
    const std::shared_ptr<Clock> clock = systemClock();
    // Even a wait of zero suspends the coroutine. The timer restarts afterwards, so the time spent
    // elsewhere is not counted against the next slice.
    co_await clock->sleep(std::chrono::milliseconds(0));
    slice_.restart();
}

Task<QList<Node>> ReportAssembler::buildRootRecords(std::shared_ptr<const RelationNode> root) {
    // Plans are gathered only when some printed level prints maps.
    collectMaps_ = maps_ && root->anyLocationMaps();
    auto load = source_->loadRows(root->sheet, root->condition.trimmed(), root->sort, root->ascending);
    ListDatas loaded = co_await std::move(load);
    // The root differs from the levels below it: its condition error ends the report, while a
    // child level with one is left out.
    if (loaded.conditionError) throw ReportConditionError(*loaded.conditionError);
    auto list = std::make_shared<const ListDatas>(std::move(loaded));
    QList<Node> records;
    records.reserve(list->lines.size());
    // Until the timer is started here, giveWayNowAndThen returns at once.
    slice_.start();
    for (int i = 0; i < list->lines.size(); ++i) {
        // Every root record starts with an empty path, so a row met under one root record may
        // appear again under another.
        auto build = buildNode(root->sheet, list, i, root.get(), {}, true);
        records.append(co_await std::move(build));
        co_await giveWayNowAndThen();
    }
    co_return grouped(std::move(records), *root, root->group ? groupTypeOf(*list, *root->group) : QString());
}

// Builds the record of one line: its fields, then its child levels, its group and its map places.
// `list` is held by value so that the reference to the line stays valid across the waits. `path`
// holds the rows above this one and is a copy, so sibling branches do not affect each other.
Task<Node> ReportAssembler::buildNode(QString sheet, std::shared_ptr<const ListDatas> list, int lineIndex,
                                      const RelationNode* level, QSet<QString> path, bool followChildren) {
    const FilteredLine& line = list->lines[lineIndex];
    auto labelling = source_->rowLabel(sheet, line.id);
    const QString title = recordTitle(*level, co_await std::move(labelling));
    // Passes on the raw value together with the text to show, which for a reference is the label
    // of the target row. Does nothing on a level that is not printed by groups, inline ones
    // included.
    auto applyGroup = [&](Node& record) {
        if (!level->groups()) return;
        const QString column = *level->group;
        const QString raw = rawOf(line, column);
        const bool reference = groupTypeOf(*list, column) == ColumnType::Reference;
        setGroup(record, *level, raw, reference ? referenceLabelOf(line, column) : formattedOf(line, column));
    };

    const QString pathKey = sheet + QLatin1Char('|') + line.id;
    // Stops endless nesting when rows refer to each other in a circle: customer 1, its order 7,
    // then customer 1 again ends in a marker without fields or children. A row without a key ends
    // the same way, as it could not be recognised later. The marker still gets its group, so it is
    // listed with its siblings.
    if (line.id.isEmpty() || path.contains(pathKey)) {
        Node marker = markerRecord(title, markerText_);
        applyGroup(marker);
        co_return marker;
    }
    path.insert(pathKey);

    Node record;
    record.title = title;
    for (const SortableColumn& column : level->columns) {
        if (level->hiddenColumns.contains(column.code)) continue;
        const auto descriptor = ListColDescriptor::getDescriptor(*list, column.code);
        // A chosen column that the loaded list does not know is left out altogether, unlike a
        // blank value, which keeps an empty field.
        if (!descriptor) continue;
        const QString raw = rawOf(line, column.code);
        const QString& type = descriptor->type;
        std::shared_ptr<PlanEntry> plan;
        // The plan is sought before the test for blanks, because a picture column with a plan is
        // printed even when its own value is blank.
        if (type == ColumnType::Picture && maps_) {
            auto finding = maps_->mapPlanFor(sheet, column.code, line.id, true);
            plan = co_await std::move(finding);
        }
        if (!plan && isBlankOrFailed(raw)) {
            Field empty{column.code, descriptor->label, QString()};
            empty.picture = type == ColumnType::Picture;
            record.fields.append(std::move(empty));
            continue;
        }
        Field field{column.code, descriptor->label, QString()};
        if (type == ColumnType::Reference) {
            const QString label = referenceLabelOf(line, column.code);
            field.text = label.isEmpty() ? raw : label;
            if (maps_) {
                auto finding = maps_->spotFor(descriptor->reference, raw);
                field.spot = co_await std::move(finding);
            }
        } else if (type == ColumnType::Picture) {
            field.picture = true;
            field.media = raw;
            field.mapPlan = plan;
            field.pictureSize = pictureSizeOf(*level, column.code);
            if (plan) {
                field.aspectRatio = plan->aspectRatio;
            } else {
                // Ratios are kept by raw value, so a picture repeated on many rows is measured
                // once.
                auto known = ratios_.constFind(raw);
                if (known == ratios_.constEnd()) {
                    auto measuring = source_->pictureRatio(raw);
                    known = ratios_.insert(raw, co_await std::move(measuring));
                }
                field.aspectRatio = known.value();
            }
        } else if (type == ColumnType::Document) {
            // A document is not printed itself; the mark tells that the row has one.
            field.text = QStringLiteral("X");
        } else {
            field.text = formattedOf(line, column.code);
        }
        record.fields.append(std::move(field));
    }

    if (followChildren) {
        for (const auto& childPtr : level->children) {
            const RelationNode* child = childPtr.get();
            if (!child->selected || !child->relation) continue;
            auto loading = loadBranch(child, line.id);
            const std::optional<Branch> branch = co_await std::move(loading);
            if (!branch || branch->lines.isEmpty()) continue;
            const bool isInline = child->parent && child->isInline;
            QList<Node> records;
            records.reserve(branch->lines.size());
            for (int i : branch->lines) {
                // The rows of an inline level are built without following their children, so
                // levels below an inline one are not printed.
                auto build = buildNode(child->relation->sheet, branch->list, i, child, path, !isInline);
                records.append(co_await std::move(build));
                co_await giveWayNowAndThen();
            }
            if (!isInline) {
                const QString type = child->group ? groupTypeOf(*branch->list, *child->group) : QString();
                record.childGroups.append(ChildGroup{child, grouped(std::move(records), *child, type), false});
                continue;
            }
            // An inline level prints inside a field of the parent record. If its target column is
            // hidden or unknown, no field matches and one is added at the end under the level's
            // own label. The pointer goes into `record.fields`, so it must be used before another
            // field is appended.
            Field* receiving = nullptr;
            if (const auto target = inlineTarget(*child)) {
                for (Field& field : record.fields) {
                    if (field.code == *target) receiving = &field;
                }
            }
            if (!receiving) {
                record.fields.append(Field{inlineColumnCode(*child), child->label, QString()});
                receiving = &record.fields.last();
            }
            receiving->children.append(records);
        }
    }
    applyGroup(record);
    // Runs last because it is given the record with its fields and children in place.
    // `collectMaps_` is true only when there is a map source, so no further test is needed.
    if (collectMaps_) {
        auto collecting = maps_->collectLocated(&record, level, line, followChildren);
        co_await std::move(collecting);
    }
    co_return record;
}

Task<ReportDocument> buildReportDocument(std::shared_ptr<ReportRowSource> source,
                                         std::shared_ptr<const RelationNode> root, QString sheetLabel,
                                         ReportTexts texts, std::shared_ptr<ReportMapSource> maps) {
    ReportDocument document;
    document.pageWidthPt = reportPageWidthPt(*root);
    ReportAssembler assembler(std::move(source), texts.markerText, std::move(maps));
    auto building = assembler.buildRootRecords(root);
    const QList<Node> records = co_await std::move(building);
    // The document of a large report takes longer to write than a frame lasts: it is written
    // away from the UI thread, from records and levels that nothing changes any more.
    auto writing = runOnWorker([records, root, sheetLabel, texts, width = document.pageWidthPt]() {
        // The closure holds its own copies and shares ownership of the root, whose levels the
        // child groups point to, so nothing here depends on the waiting coroutine's variables.
        const HtmlWriter writer(width, texts.emptyGroupText);
        return HtmlWriter::htmlDocument(reportBody(sheetLabel, records, *root, writer, texts.emptyText), width);
    });
    document.html = co_await std::move(writing);
    // Every plan goes with the document, also those that ended up in no table.
    if (const ReportMapSource* mapSource = assembler.mapSource()) {
        // Overlays are stored by plan key; a later plan with the same key replaces the earlier
        // one.
        for (const auto& plan : mapSource->plans()) document.overlays[plan->key] = plan->overlay;
    }
    co_return document;
}

}  // namespace gridlark::report
