/*
 * Holds what a user has changed about one sheet, next to a snapshot of how it started, and turns
 * the difference into a result to save. The constructor fills both copies from the descriptor;
 * setters and direct writes to the public fields then alter the current copy alone. A coroutine
 * runs the reference constraint engine over the schema as stored, with all exceptions removed, and
 * with the edited exceptions. Its outcome has to be put into the section field by the caller, and
 * the pin default and the list of shown pairs read it from there. At the end the two copies are
 * compared to detect changes and the current one is packed for Save.
 */
#include "structure/sheet_editor_state.h"

#include "store/engines/reference_constraint_engine.h"

#include <algorithm>

namespace gridlark {

namespace {

// Compares without regard to order, so an exception stored as {b, a} is found when asked for (a,
// b). A list of any other length, such as the single column of a leaf, does not match.
bool samePair(const QStringList& columns, const QString& a, const QString& b) {
    return columns.size() == 2 && columns.contains(a) && columns.contains(b);
}

// Sorting makes the text independent of list order. The setters remove an exception and append it
// again at the end, so a change that is undone can leave the same entries in another order, which
// must not count as a change.
template <typename T>
QString encodedSorted(const QList<T>& list) {
    QStringList texts;
    texts.reserve(list.size());
    for (const T& item : list) texts << item.encode();
    std::sort(texts.begin(), texts.end());
    return texts.join(QLatin1Char('|'));
}

// The referenced sheets of a sheet's non-key reference columns, with their columns, in column
// order.
QList<std::pair<QString, QString>> referencesOf(const SheetDescriptor& sheet) {
    // Callers pair the entries by index with i < j, so each two columns are looked at once, the
    // earlier column first.
    QList<std::pair<QString, QString>> out;
    for (const auto& [code, column] : sheet.columns)
        if (!column.primaryKey && column.isReferenceColumn()) out.append({code, column.reference});
    return out;
}

QString labelOrCode(const QString& label, const QString& code) { return label.isEmpty() ? code : label; }

// Everything the analysis needs, held by value. The coroutine may be suspended while the user goes
// on editing, so it must not refer back to the editor state.
struct SectionInputs {
    std::shared_ptr<const MetaDatas> metadatas;
    QString sheetKey;
    SheetDescriptor descriptor;
    QList<ReferenceConstraintException> exceptions;
};

// Works in four steps: pin choices per pair, whether constraints concern this sheet at all,
// back-reference columns, and the constraints running through each column. The order matters in
// one place: the second step builds the exception-free engine that the third step uses again.
Task<ReferenceSectionState> computeSection(SectionInputs in) {
    ReferenceSectionState out;
    const auto refs = referencesOf(in.descriptor);

    // As stored: the choices of "Pin at".
    ReferenceConstraintEngine stored(std::make_shared<InMemoryReferenceMetaSource>(in.metadatas));
    for (int i = 0; i < refs.size(); ++i) {
        for (int j = i + 1; j < refs.size(); ++j) {
            const QString& t1 = refs[i].second;
            const QString& t2 = refs[j].second;
            QStringList ancestors = co_await stored.sharedAncestors(t1, t2);
            // With two columns pointing at the same sheet, that sheet itself is taken out of the
            // choices, leaving just what lies above it.
            if (t1 == t2) ancestors.removeAll(t1);
            out.ancestorsByPair.insert_or_assign(SheetEditorState::pairKey(refs[i].first, refs[j].first), ancestors);
        }
    }

    // Without any exception: whether the structure allows constraints here at all, whatever
    // containment links are switched off.
    MetaDatas bare = in.metadatas->clone();
    // The exceptions of all sheets are emptied, not just those of the edited one, because a link
    // switched off elsewhere could also hide a shared ancestor.
    for (auto it = bare.descriptors.begin(); it != bare.descriptors.end(); ++it) {
        SheetReplacements r;
        r.newReferenceConstraintExceptions = QList<ReferenceConstraintException>();
        it.value() = it->second.clone(r);
    }
    // The stripped copy is moved into the engine's source and must not be read after this.
    ReferenceConstraintEngine open(std::make_shared<InMemoryReferenceMetaSource>(std::move(bare)));
    // First test: one pair of this sheet's own references with a shared ancestor is enough, and
    // both loops stop at the first hit. Unlike the pin choices, a common target is not removed
    // from the answer here.
    for (int i = 0; i < refs.size() && !out.relevant; ++i) {
        for (int j = i + 1; j < refs.size() && !out.relevant; ++j) {
            const QStringList shared = co_await open.sharedAncestors(refs[i].second, refs[j].second);
            out.relevant = !shared.isEmpty();
        }
    }
    // Second test, run if the first found nothing: the sheet may lie on the path of a constraint
    // held elsewhere. If sheet X refers to A and B, and both lie below C, then editing A is
    // relevant as a direct target, and editing C is relevant because it is above A.
    for (auto it = in.metadatas->descriptors.begin(); !out.relevant && it != in.metadatas->descriptors.end(); ++it) {
        const auto sheetRefs = referencesOf(it->second);
        // A constraint needs two references, so a sheet with fewer is skipped before the engine is
        // asked.
        if (sheetRefs.size() < 2) continue;
        bool constrained = false;
        for (int i = 0; i < sheetRefs.size() && !constrained; ++i) {
            for (int j = i + 1; j < sheetRefs.size() && !constrained; ++j) {
                const QStringList shared = co_await open.sharedAncestors(sheetRefs[i].second, sheetRefs[j].second);
                constrained = !shared.isEmpty();
            }
        }
        if (!constrained) continue;
        for (const auto& [column, target] : sheetRefs) {
            if (target == in.sheetKey) {
                out.relevant = true;
                break;
            }
            const QStringList above = co_await open.sharedAncestors(target, target);
            if (above.contains(in.sheetKey)) {
                out.relevant = true;
                break;
            }
        }
    }

    // A back-reference is an optional column whose target lies below this sheet, for example a
    // project's column naming one of its own tasks. Mandatory columns and direct references to the
    // sheet itself do not count.
    for (const auto& [code, target] : refs) {
        const auto& column = in.descriptor.columns.at(code);
        if (column.mandatory || target == in.sheetKey) continue;
        const QStringList above = co_await open.sharedAncestors(target, target);
        if (above.contains(in.sheetKey)) out.backReferenceColumns.insert(code);
    }

    // As after Save: which constraints of the whole spreadsheet run through each column.
    MetaDatas after = in.metadatas->clone();
    // Of the pending edits, just the exceptions are applied to the copy, so the labels shown in
    // the impacts are the stored ones. If the sheet key is unknown, the copy stays as stored.
    auto edited = after.descriptors.find(in.sheetKey);
    if (edited != after.descriptors.end()) {
        SheetReplacements r;
        r.newReferenceConstraintExceptions = in.exceptions;
        edited.value() = edited->second.clone(r);
    }
    const auto sheetLabelOf = [&after](const QString& code) {
        const auto it = after.descriptors.find(code);
        return it == after.descriptors.end() ? code : labelOrCode(it->second.label, code);
    };
    // The copy is passed on without a move, since the label lookup and the loop below still read
    // it.
    ReferenceConstraintEngine saved(std::make_shared<InMemoryReferenceMetaSource>(after));
    // For each column of the edited sheet, the constraints already listed there. When both paths
    // of a pair run through the same column, its step occurs twice but the constraint must appear
    // once.
    OrderedMap<QString, QSet<QString>> listed;
    for (const auto& [sheetCode, sheet] : after.descriptors) {
        const auto sheetRefs = referencesOf(sheet);
        for (int i = 0; i < sheetRefs.size(); ++i) {
            for (int j = i + 1; j < sheetRefs.size(); ++j) {
                const QString first = sheetRefs[i].first;
                const QString second = sheetRefs[j].first;
                const auto topology = co_await saved.pairTopology(sheetCode, first, second);
                // No topology means the pair is not constrained under the edited exceptions, so it
                // has no impact to list.
                if (!topology) continue;
                const RefImpact impact{sheetLabelOf(sheetCode), labelOrCode(sheet.columns.at(first).label, first),
                                       labelOrCode(sheet.columns.at(second).label, second),
                                       sheetLabelOf(topology->ancestor)};
                const QString identity = sheetCode + QLatin1Char('|') + first + QLatin1Char('|') + second;
                // The pair's own two columns come first, followed by the links of both paths up to
                // the ancestor. A constraint held by the edited sheet is therefore listed under
                // both of its columns.
                ConstraintPath steps{{sheetCode, first}, {sheetCode, second}};
                steps += topology->firstPath;
                steps += topology->secondPath;
                for (const ConstraintStep& step : steps) {
                    if (step.sheet != in.sheetKey) continue;
                    QSet<QString>& seen = listed[step.column];
                    if (seen.contains(identity)) continue;
                    seen.insert(identity);
                    out.impactsByColumn[step.column].append(impact);
                }
            }
        }
    }
    // Set last, so that a default section can be told from a finished analysis that found nothing
    // relevant.
    out.computed = true;
    co_return out;
}

}  // namespace

// Entries that no longer fit the columns are filtered out before the initial copies are taken, so
// opening such a sheet does not count as a change. The metadata pointer must not be null, as the
// methods dereference it without a check.
SheetEditorState::SheetEditorState(SheetDescriptor descriptor, QString sheetKey,
                                   std::shared_ptr<const MetaDatas> metadatas)
    : descriptor_(std::move(descriptor)), sheetKey_(std::move(sheetKey)), metadatas_(std::move(metadatas)) {
    label = initialLabel_ = descriptor_.label;
    separator = initialSeparator_ = descriptor_.refDisplayNameSeparator;
    selectedColumns = initialColumns_ = descriptor_.refDisplayName;
    // A done column that is not a non-key date column leaves both copies unset.
    if (!descriptor_.doneColumn.isEmpty() && dateColumns().contains(descriptor_.doneColumn))
        doneColumn = initialDoneColumn_ = descriptor_.doneColumn;
    const ColumnLabels virtuals = virtualColumnsMap();
    // Codes without a matching virtual column are dropped from both copies and so are absent from
    // the result too.
    for (const QString& code : descriptor_.formVirtualColumns)
        if (virtuals.contains(code)) selectedFormVirtualColumns << code;
    initialFormVirtualColumns_ = selectedFormVirtualColumns;
    const ColumnLabels actionColumns = actionColumnsMap();
    for (const ActionDescriptor& action : descriptor_.actions)
        if (actionColumns.contains(action.column)) actions << action.clone();
    initialActions_ = actions;
    for (const auto& exception : descriptor_.referenceConstraintExceptions) exceptions << exception.clone();
    initialExceptions_ = exceptions;
    for (const auto& constraint : descriptor_.uniqueConstraints) uniqueConstraints << constraint.clone();
    initialUniqueConstraints_ = uniqueConstraints;
    // The test is on the column type, the same one columnsIfChanged uses when it writes the flags
    // back.
    for (const auto& [code, column] : descriptor_.columns)
        if (column.type == ColumnType::Reference && column.allowLinkExisting) linkEnabled.insert(code);
    initialLinkEnabled_ = linkEnabled;
}

// ---- column maps -----------------------------------------------------------------------------

ColumnLabels SheetEditorState::availableColumnsMap() const {
    ColumnLabels out;
    for (const auto& [code, column] : descriptor_.columns)
        if (!column.primaryKey) out.insert_or_assign(code, column.label);
    return out;
}

ColumnLabels SheetEditorState::dateColumns() const {
    ColumnLabels out;
    for (const auto& [code, column] : descriptor_.columns)
        if (!column.primaryKey && column.type == ColumnType::Date) out.insert_or_assign(code, column.label);
    return out;
}

ColumnLabels SheetEditorState::virtualColumnsMap() const {
    ColumnLabels out;
    for (const auto& [code, column] : descriptor_.virtualColumns) out.insert_or_assign(code, column.label);
    return out;
}

ColumnLabels SheetEditorState::actionColumnsMap() const {
    // Stored columns go in first, which makes the first of them the default column of a new
    // action.
    ColumnLabels out = availableColumnsMap();
    for (const auto& [code, column] : descriptor_.virtualColumns) out.insert_or_assign(code, column.label);
    return out;
}

// Falls back to the code for an unknown column; a known column with an empty label yields that
// empty label.
QString SheetEditorState::columnLabel(const QString& code) const {
    const auto it = descriptor_.columns.find(code);
    return it == descriptor_.columns.end() ? code : it->second.label;
}

QString SheetEditorState::sheetLabel(const QString& code) const {
    const auto it = metadatas_->descriptors.find(code);
    return it == metadatas_->descriptors.end() ? code : it->second.label;
}

// ---- label, title ----------------------------------------------------------------------------

bool SheetEditorState::isDuplicateLabel() const {
    // Case and surrounding spaces are ignored, so " Tasks " clashes with "tasks". An empty label
    // is not a duplicate; canSave rejects it separately.
    const QString wanted = label.trimmed().toLower();
    if (wanted.isEmpty()) return false;
    // The sheet's own entry is skipped, otherwise keeping the label unchanged would block Save.
    for (const auto& [code, sheet] : metadatas_->descriptors)
        if (code != sheetKey_ && sheet.label.trimmed().toLower() == wanted) return true;
    return false;
}

// The separator matters for a title of several columns, or for a single one that is a reference.
// One plain text column does not use it, and an unknown code counts as no reference.
bool SheetEditorState::labelUsesSeparator() const {
    if (selectedColumns.size() > 1) return true;
    for (const QString& code : selectedColumns) {
        const auto it = descriptor_.columns.find(code);
        if (it != descriptor_.columns.end() && it->second.type == ColumnType::Reference) return true;
    }
    return false;
}

bool SheetEditorState::canSave() const {
    return !selectedColumns.isEmpty() && !label.trimmed().isEmpty() && !isDuplicateLabel();
}

// ---- actions ---------------------------------------------------------------------------------

bool SheetEditorState::canAddAction() const { return actions.size() < kMaxActions && !actionColumnsMap().empty(); }

void SheetEditorState::addAction() {
    // Besides the limit, this guarantees at least one column, which the begin() below depends on.
    if (!canAddAction()) return;
    actions.append(ActionDescriptor{ActionType::phoneCall, actionColumnsMap().begin()->first});
}

void SheetEditorState::setActionType(int index, ActionType type) {
    if (index < 0 || index >= actions.size()) return;
    // The action is built anew from its type and column; nothing else of the old one is carried
    // over.
    actions[index] = ActionDescriptor{type, actions[index].column};
}

void SheetEditorState::setActionColumn(int index, const QString& column) {
    if (index < 0 || index >= actions.size() || column.isEmpty()) return;
    actions[index] = ActionDescriptor{actions[index].type, column};
}

void SheetEditorState::removeAction(int index) {
    if (index >= 0 && index < actions.size()) actions.removeAt(index);
}

// newIndex is a position in the list before the removal. With A B C D, moving 0 to 3 lowers the
// target to 2 and gives B C A D, while moving 3 to 1 needs no shift and gives A D B C.
void SheetEditorState::reorderAction(int oldIndex, int newIndex) {
    if (oldIndex < 0 || oldIndex >= actions.size()) return;
    if (oldIndex < newIndex) --newIndex;
    const ActionDescriptor moved = actions.takeAt(oldIndex);
    // The size is read after the removal, so the upper bound means appending at the end.
    actions.insert(std::clamp(newIndex, 0, int(actions.size())), moved);
}

// ---- reference constraints -------------------------------------------------------------------

QStringList SheetEditorState::referenceColumns() const {
    QStringList out;
    for (const auto& [code, column] : descriptor_.columns)
        if (!column.primaryKey && column.isReferenceColumn()) out << code;
    return out;
}

QList<ReferencePair> SheetEditorState::referencePairs() const {
    const QStringList columns = referenceColumns();
    QList<ReferencePair> out;
    // Columns a, b, c give (a, b), (a, c) and (b, c), without mirrored pairs.
    for (int i = 0; i < columns.size(); ++i)
        for (int j = i + 1; j < columns.size(); ++j) out.append({columns[i], columns[j]});
    return out;
}

// Both orders of a pair give the same key. The null character between the codes keeps "a" with
// "bc" apart from "ab" with "c".
QString SheetEditorState::pairKey(const QString& a, const QString& b) {
    return a < b ? a + QChar(0) + b : b + QChar(0) + a;
}

bool SheetEditorState::isLeaf(const QString& column) const {
    return std::any_of(exceptions.begin(), exceptions.end(), [&](const ReferenceConstraintException& e) {
        return e.kind == RefExceptionKind::leaf && e.columns.contains(column);
    });
}

// The first switch-off or pin entry for the pair decides. An unordered entry for the same pair is
// passed over, as ordering is a separate setting.
PairMode SheetEditorState::pairMode(const QString& first, const QString& second) const {
    for (const auto& e : exceptions) {
        if (!samePair(e.columns, first, second)) continue;
        if (e.kind == RefExceptionKind::disablePair) return PairMode::off;
        if (e.kind == RefExceptionKind::pinLevel) return PairMode::pin;
    }
    return PairMode::autoMode;
}

std::optional<QString> SheetEditorState::pinnedAncestor(const QString& first, const QString& second) const {
    for (const auto& e : exceptions)
        if (e.kind == RefExceptionKind::pinLevel && samePair(e.columns, first, second)) return e.level;
    return std::nullopt;
}

// Ordered is the default, and just the opposite is stored.
bool SheetEditorState::isPairOrdered(const QString& first, const QString& second) const {
    return std::none_of(exceptions.begin(), exceptions.end(), [&](const ReferenceConstraintException& e) {
        return e.kind == RefExceptionKind::unorderedPair && samePair(e.columns, first, second);
    });
}

// A leaf column is one whose containment link is switched off. Clearing the flag looks the column
// up by code, so it must exist in the descriptor.
void SheetEditorState::setLeaf(const QString& column, bool leaf) {
    const auto dropLeafOf = [this](const QString& code) {
        exceptions.removeIf([&](const ReferenceConstraintException& e) {
            return e.kind == RefExceptionKind::leaf && e.columns.contains(code);
        });
    };
    // Removing first keeps a repeated call from adding a second leaf entry.
    dropLeafOf(column);
    if (leaf) {
        exceptions.append(ReferenceConstraintException{RefExceptionKind::leaf, {column}, std::nullopt, {}});
        return;
    }
    // At most one containment link leads to any one sheet.
    const QString target = descriptor_.columns.at(column).reference;
    // If a and b both refer to T, clearing the leaf on a makes b a leaf, so the link to T moves
    // from one to the other.
    for (const QString& other : referenceColumns()) {
        if (other == column || descriptor_.columns.at(other).reference != target) continue;
        dropLeafOf(other);
        exceptions.append(ReferenceConstraintException{RefExceptionKind::leaf, {other}, std::nullopt, {}});
    }
}

void SheetEditorState::setPairMode(const QString& first, const QString& second, PairMode mode,
                                   const std::optional<QString>& ancestor) {
    // Both kinds are removed together, so a pair is not switched off and pinned at once. Automatic
    // mode is the absence of both, hence it has no branch below.
    exceptions.removeIf([&](const ReferenceConstraintException& e) {
        return (e.kind == RefExceptionKind::disablePair || e.kind == RefExceptionKind::pinLevel) &&
               samePair(e.columns, first, second);
    });
    if (mode == PairMode::off) {
        exceptions.append(
            ReferenceConstraintException{RefExceptionKind::disablePair, {first, second}, std::nullopt, {}});
    } else if (mode == PairMode::pin) {
        std::optional<QString> level = ancestor;
        // Without a given ancestor, the first choice from the last analysis is taken. If there is
        // none, nothing is appended and the pair ends up in automatic mode.
        if (!level) {
            const auto it = section.ancestorsByPair.find(pairKey(first, second));
            if (it != section.ancestorsByPair.end() && !it->second.isEmpty()) level = it->second.first();
        }
        if (level)
            exceptions.append(ReferenceConstraintException{RefExceptionKind::pinLevel, {first, second}, level, {}});
    }
}

void SheetEditorState::setPairOrdered(const QString& first, const QString& second, bool ordered) {
    exceptions.removeIf([&](const ReferenceConstraintException& e) {
        return e.kind == RefExceptionKind::unorderedPair && samePair(e.columns, first, second);
    });
    if (!ordered)
        exceptions.append(
            ReferenceConstraintException{RefExceptionKind::unorderedPair, {first, second}, std::nullopt, {}});
}

QList<ReferencePair> SheetEditorState::shownPairs() const {
    QList<ReferencePair> out;
    for (const ReferencePair& pair : referencePairs()) {
        // Until an analysis has been stored in the section, this set is empty and the leaf check
        // alone filters the pairs.
        if (section.backReferenceColumns.contains(pair.first) || section.backReferenceColumns.contains(pair.second))
            continue;
        if (isLeaf(pair.first) || isLeaf(pair.second)) continue;
        out.append(pair);
    }
    return out;
}

Task<ReferenceSectionState> SheetEditorState::computeSectionState() const {
    // The inputs are copied at the call, so later edits do not reach a running analysis. The
    // caller must ask again after changing leaves or pair modes.
    return computeSection(SectionInputs{metadatas_, sheetKey_, descriptor_, exceptions});
}

// ---- unique constraints and linkable references ----------------------------------------------

QStringList SheetEditorState::optionalReferenceColumns() const {
    QStringList out;
    for (const QString& code : referenceColumns())
        if (!descriptor_.columns.at(code).mandatory) out << code;
    return out;
}

void SheetEditorState::addUniqueConstraint() {
    // Walking the columns turns the unordered selection into a list in column order and leaves out
    // codes the sheet does not have.
    QStringList taken;
    for (const auto& [code, column] : descriptor_.columns)
        if (pendingUnique.contains(code)) taken << code;
    if (taken.isEmpty()) return;
    // Equal size plus containment makes the comparison independent of order: {b, a} already covers
    // a new {a, b}.
    const bool exists = std::any_of(uniqueConstraints.begin(), uniqueConstraints.end(), [&](const UniqueConstraint& u) {
        return u.columns.size() == taken.size() &&
               std::all_of(taken.begin(), taken.end(), [&](const QString& c) { return u.columns.contains(c); });
    });
    if (!exists) uniqueConstraints.append(UniqueConstraint{taken});
    // The selection is cleared even when the constraint already existed.
    pendingUnique.clear();
}

void SheetEditorState::deleteUniqueConstraint(int index) {
    if (index >= 0 && index < uniqueConstraints.size()) uniqueConstraints.removeAt(index);
}

// Nothing is returned while the link flags equal the initial ones, which tells the receiver that
// the columns are unchanged. Otherwise the whole column map is returned, not just the columns that
// differ.
std::optional<PersistentColumnMap> SheetEditorState::columnsIfChanged() const {
    if (linkEnabled == initialLinkEnabled_) return std::nullopt;
    PersistentColumnMap out;
    for (const auto& [code, column] : descriptor_.columns) {
        out.insert_or_assign(
            code, column.type == ColumnType::Reference ? column.copyWith(linkEnabled.contains(code)) : column.clone());
    }
    return out;
}

// ---- change detection and result -------------------------------------------------------------

QString SheetEditorState::encodedExceptions(const QList<ReferenceConstraintException>& list) {
    return encodedSorted(list);
}

QString SheetEditorState::encodedUnique(const QList<UniqueConstraint>& list) { return encodedSorted(list); }

// Order counts for title columns, form virtual columns and actions, but not for exceptions and
// unique constraints, which are compared as sorted text.
bool SheetEditorState::hasChanges() const {
    if (label != initialLabel_) return true;
    // A separator edit is ignored while the title does not use one, matching result(), which then
    // returns the initial separator.
    if (labelUsesSeparator() && separator != initialSeparator_) return true;
    if (selectedColumns != initialColumns_) return true;
    if (doneColumn != initialDoneColumn_) return true;
    if (selectedFormVirtualColumns != initialFormVirtualColumns_) return true;
    // Comparing sizes first keeps the index below valid for the initial list as well.
    if (actions.size() != initialActions_.size()) return true;
    for (int i = 0; i < actions.size(); ++i)
        if (actions[i].type != initialActions_[i].type || actions[i].column != initialActions_[i].column) return true;
    if (encodedExceptions(exceptions) != encodedExceptions(initialExceptions_)) return true;
    if (encodedUnique(uniqueConstraints) != encodedUnique(initialUniqueConstraints_)) return true;
    return linkEnabled != initialLinkEnabled_;
}

// Does not check canSave itself, so the caller has to do that before using the result.
SheetEditorResult SheetEditorState::result() const {
    SheetEditorResult out;
    out.label = label.trimmed();
    out.titleColumns = selectedColumns;
    out.separator = labelUsesSeparator() ? separator : initialSeparator_;
    // An unset done column is passed on as an empty string, the form in which the descriptor holds
    // "none".
    out.doneColumn = doneColumn.value_or(QString());
    out.formVirtualColumns = selectedFormVirtualColumns;
    out.actions = actions;
    out.exceptions = exceptions;
    out.uniqueConstraints = uniqueConstraints;
    out.columns = columnsIfChanged();
    return out;
}

}  // namespace gridlark
