#pragma once
// The dialog of the value builder's Column button: the user walks from the edited sheet to
// related sheets one reference at a time, then picks a column; the dialog writes the path.
#include "platform/async.h"

#include <QDialog>
#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

class QComboBox;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace gridlark {

class AppLocalizations;
class ExpressionLabelTranslator;
struct MetaDatas;

// One step of the walk: a sheet, how it was reached and what is chosen on it.
struct ColumnLevel {
    QString sheet;
    std::optional<QString> linkColumn;  // the reference column followed to reach this sheet (incoming)
    std::optional<QString> column;      // the chosen column, or the reference column followed on
    QString direction;                  // "incoming" or "outgoing"; empty on the first level
};

// The walk's levels and rules, apart from any widget.
class ColumnWalk {
public:
    ColumnWalk(std::shared_ptr<const MetaDatas> metadatas, QString sheet);

    const QList<ColumnLevel>& levels() const { return levels_; }
    // The value the field of level i shows as chosen; none when nothing is.
    std::optional<QString> chosenValue(int i) const;
    // A choice ("column:C", "incoming:X:C", "outgoing:C:T") at level i; the levels after i go.
    void choose(int i, const QString& value);
    // False while the walk is a single level without a column.
    bool canInsert() const;
    // The code-form path (or column) the walk stands for.
    QString buildExpression() const;

private:
    std::shared_ptr<const MetaDatas> metadatas_;
    QList<ColumnLevel> levels_;
};

class ValueColumnDialog : public QDialog {
    Q_OBJECT
public:
    ValueColumnDialog(std::shared_ptr<const MetaDatas> metadatas, QString sheet, const AppLocalizations& localizations,
                      QWidget* parent = nullptr);
    ~ValueColumnDialog() override;

    const ColumnWalk& walk() const { return walk_; }
    // The code-form text to insert once accepted; none when cancelled.
    const std::optional<QString>& insertion() const { return result_; }

    void done(int r) override;

    static constexpr int kAreaHeight = 300;
    static constexpr int kScrollMs = 300;

signals:
    // Once, when the dialog first closes. A dialog can be closed twice before the awaiting task
    // resumes (Cancel, then the screen going away), and each finished signal would resume it.
    void closedOnce();

private:
    void rebuildLevels();
    void fillChoices(QComboBox* box, const QString& sheet);
    // Each level's entries are told from that level's sheet.
    ExpressionLabelTranslator& translatorFor(const QString& sheet);
    void chosen(int level, const QString& value);
    void scrollToEnd();

    std::shared_ptr<const MetaDatas> metadatas_;
    QHash<QString, std::shared_ptr<ExpressionLabelTranslator>> translators_;
    std::unique_ptr<AppLocalizations> localizations_;
    ColumnWalk walk_;
    std::optional<QString> result_;
    QScrollArea* area_ = nullptr;
    QWidget* levelsPane_ = nullptr;
    QPushButton* insert_ = nullptr;
    bool closed_ = false;
};

// Opens the dialog over `screen` and completes with the code-form text to insert, or none.
// The screen's catalogue gives the texts, English without one.
Task<std::optional<QString>> showValueColumnDialog(QWidget* screen, std::shared_ptr<const MetaDatas> metadatas,
                                                   QString sheet);

}  // namespace gridlark
