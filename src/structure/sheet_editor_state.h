#pragma once
// The sheet editor's working state: a current and an initial copy of every sheet-level option it
// edits (label, title columns and separator, done column, form virtual columns, actions,
// reference-constraint exceptions, unique constraints, linkable references), the change
// detection between them, and the result of Save. The reference constraints section reads its
// analysis from the reference constraint engine, run over the schema as given and as it would
// be after Save.
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "model/sheet.h"
#include "store/edits/sheet_edits.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace gridlark {

// Code -> label, in column order.
using ColumnLabels = OrderedMap<QString, QString>;

enum class PairMode { autoMode, off, pin };

// One constraint of the spreadsheet that runs through a containment link: the sheet holding the
// pair, its two columns and the sheet they are constrained at, each as a label (or a code).
struct RefImpact {
    QString sheet;
    QString first;
    QString second;
    QString ancestor;
    bool operator==(const RefImpact& other) const = default;
};

// The analysis behind the reference constraints section, replaced whole by each computation.
struct ReferenceSectionState {
    OrderedMap<QString, QStringList> ancestorsByPair;  // by pair key
    bool computed = false;
    bool relevant = false;
    QSet<QString> backReferenceColumns;
    OrderedMap<QString, QList<RefImpact>> impactsByColumn;
};

struct ReferencePair {
    QString first;
    QString second;
    bool operator==(const ReferencePair& other) const = default;
};

class SheetEditorState {
public:
    SheetEditorState(SheetDescriptor descriptor, QString sheetKey, std::shared_ptr<const MetaDatas> metadatas);

    const SheetDescriptor& descriptor() const { return descriptor_; }
    const QString& sheetKey() const { return sheetKey_; }
    const std::shared_ptr<const MetaDatas>& metadatas() const { return metadatas_; }

    // ---- column maps, in column order
    ColumnLabels availableColumnsMap() const;  // stored columns other than the key
    ColumnLabels dateColumns() const;          // stored non-key DATE columns
    ColumnLabels virtualColumnsMap() const;
    ColumnLabels actionColumnsMap() const;  // stored non-key columns, then virtual columns
    QString columnLabel(const QString& code) const;
    QString sheetLabel(const QString& code) const;

    // ---- label, title, separator, done column, form virtual columns
    QString label;
    QString separator;
    QStringList selectedColumns;
    std::optional<QString> doneColumn;
    QStringList selectedFormVirtualColumns;
    bool isDuplicateLabel() const;
    bool labelUsesSeparator() const;
    bool canSave() const;

    // ---- actions
    static constexpr int kMaxActions = 5;
    QList<ActionDescriptor> actions;
    bool canAddAction() const;
    void addAction();
    void setActionType(int index, ActionType type);
    void setActionColumn(int index, const QString& column);
    void removeAction(int index);
    void reorderAction(int oldIndex, int newIndex);

    // ---- reference constraints
    QList<ReferenceConstraintException> exceptions;
    ReferenceSectionState section;
    QStringList referenceColumns() const;
    QList<ReferencePair> referencePairs() const;
    static QString pairKey(const QString& a, const QString& b);
    bool isLeaf(const QString& column) const;
    PairMode pairMode(const QString& first, const QString& second) const;
    std::optional<QString> pinnedAncestor(const QString& first, const QString& second) const;
    bool isPairOrdered(const QString& first, const QString& second) const;
    // Each of these changes the exceptions; the first two call for a new computation.
    void setLeaf(const QString& column, bool leaf);
    void setPairMode(const QString& first, const QString& second, PairMode mode,
                     const std::optional<QString>& ancestor = std::nullopt);
    void setPairOrdered(const QString& first, const QString& second, bool ordered);
    // The pairs that get a card: neither column a back-reference nor a leaf.
    QList<ReferencePair> shownPairs() const;
    // The analysis for the current exceptions (runs the engine; touches no state).
    Task<ReferenceSectionState> computeSectionState() const;

    // ---- unique constraints and linkable references
    QList<UniqueConstraint> uniqueConstraints;
    QSet<QString> pendingUnique;
    QSet<QString> linkEnabled;
    QStringList optionalReferenceColumns() const;
    void addUniqueConstraint();
    void deleteUniqueConstraint(int index);
    std::optional<PersistentColumnMap> columnsIfChanged() const;

    // ---- change detection and result
    bool hasChanges() const;
    SheetEditorResult result() const;

    static QString encodedExceptions(const QList<ReferenceConstraintException>& list);
    static QString encodedUnique(const QList<UniqueConstraint>& list);

private:
    SheetDescriptor descriptor_;
    QString sheetKey_;
    std::shared_ptr<const MetaDatas> metadatas_;

    QString initialLabel_;
    QString initialSeparator_;
    QStringList initialColumns_;
    std::optional<QString> initialDoneColumn_;
    QStringList initialFormVirtualColumns_;
    QList<ActionDescriptor> initialActions_;
    QList<ReferenceConstraintException> initialExceptions_;
    QList<UniqueConstraint> initialUniqueConstraints_;
    QSet<QString> initialLinkEnabled_;
};

}  // namespace gridlark
