#pragma once
// The editors of the spreadsheet's views: the page of main views and form views, the editor of
// one ordered list of views, and the dialog of one view.
#include "forms/route_page.h"
#include "platform/async.h"
#include "model/sheet.h"
#include "ui/navigator.h"

#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QWidget>
#include <deque>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QVBoxLayout;

namespace gridlark {

class ConditionExpressionBuilder;
class ExpressionLabelTranslator;
class FrontStore;
class ReorderableLines;

// The dialog of one view; its result is the new view, or nothing when cancelled.
class ViewEditor : public QDialog {
    Q_OBJECT
public:
    ViewEditor(std::optional<FormDescriptor> view, std::shared_ptr<const MetaDatas> metadatas,
               std::optional<QString> parentSheet, std::shared_ptr<FrontStore> store, QWidget* parent = nullptr);

    QStringList _getAvailableSheetNames() const;
    OrderedMap<QString, QString> _getAvailableColumns() const;
    QStringList _getAvailableRefPaths() const;
    QString _refPathLabel(const QString& path) const;
    void _onViewSheetNameChanged(const std::optional<QString>& sheet);
    void _onColumnsChanged(const QStringList& columns);
    // Validates; closes with the view when every field is valid.
    bool _save();
    std::optional<FormDescriptor> result() const { return result_; }

    // The dialog's fields.
    QLineEdit* labelField() const { return label_; }
    QComboBox* sheetField() const { return sheet_; }
    QComboBox* refPathField() const { return refPath_; }
    QComboBox* sortColumnField() const { return sortColumn_; }
    QComboBox* sortOrderField() const { return sortOrder_; }
    QComboBox* addColumnField() const { return addColumn_; }
    QStringList chosenColumns() const { return columns_; }
    std::optional<QString> chosenSheet() const { return chosenSheet_; }
    std::optional<QString> chosenRefPath() const { return chosenRefPath_; }
    std::optional<QString> chosenSortColumn() const { return chosenSort_; }
    QString errorOf(const QString& field) const;
    void setCondition(const QString& condition) { condition_ = condition; }

private:
    void rebuildSheetParts();
    void rebuildColumns();

    std::shared_ptr<const MetaDatas> metadatas_;
    std::optional<QString> parentSheet_;
    std::shared_ptr<FrontStore> store_;
    bool isNew_;
    std::optional<QString> chosenSheet_;
    std::optional<QString> chosenRefPath_;
    QStringList columns_;
    QString condition_;
    std::optional<QString> chosenSort_;
    bool sortAscending_ = true;
    std::optional<FormDescriptor> result_;

    QLineEdit* label_;
    QComboBox* sheet_;
    QComboBox* refPath_ = nullptr;
    QLabel* labelError_;
    QLabel* sheetError_;
    QLabel* refError_ = nullptr;
    QWidget* conditionHolder_;
    QVBoxLayout* conditionLayout_;
    QWidget* columnsHolder_;
    QVBoxLayout* columnsLayout_;
    QComboBox* addColumn_ = nullptr;
    QWidget* sortHolder_;
    QComboBox* sortColumn_ = nullptr;
    QComboBox* sortOrder_ = nullptr;
};

// One ordered list of views, saved through its callback at every change.
class ViewsEditor : public QWidget {
    Q_OBJECT
public:
    using ChangeCallback = std::function<Task<void>(QList<FormDescriptor>)>;
    ViewsEditor(QList<FormDescriptor> views, ChangeCallback onChanged, std::shared_ptr<const MetaDatas> metadatas,
                std::optional<QString> parentSheet, std::shared_ptr<FrontStore> store, QWidget* parent = nullptr);
    ~ViewsEditor() override;

    const QList<FormDescriptor>& views() const { return _views; }
    bool saving() const { return saving_; }
    Task<void> _addView();
    Task<void> _updateView(int index);
    Task<void> _removeView(int index);
    Task<void> _reorderView(int oldIndex, int newIndex);
    QString _conditionDisplay(const FormDescriptor& view);
    QPushButton* addButton() const { return add_; }
    // The lines of the expanded card of a view, as shown.
    QStringList detailsOf(int index);

    // Test seam: the next view dialogs answer these instead of being shown.
    static std::deque<std::optional<FormDescriptor>>& scriptedDialogAnswers();

private:
    Task<void> _notifyChange();
    Task<std::optional<FormDescriptor>> runDialog(std::optional<FormDescriptor> view);
    void rebuild();

    QList<FormDescriptor> _views;
    ChangeCallback onChanged_;
    std::shared_ptr<const MetaDatas> metadatas_;
    std::optional<QString> parentSheet_;
    std::shared_ptr<FrontStore> store_;
    bool saving_ = false;
    std::map<QString, std::unique_ptr<ExpressionLabelTranslator>> translators_;
    QWidget* box_;
    QVBoxLayout* boxLayout_;
    QPushButton* add_;
    QWidget* veil_;
};

// How the page saves into the schema; the store's own by default. The edit is applied to the
// schema as it stands just before the save, one save of the spreadsheet at a time, so changes
// saved meanwhile elsewhere are kept.
struct SchemaAccess {
    using Edit = std::function<std::optional<MetaDatas>(const MetaDatas&)>;
    std::function<Task<void>(Edit)> edit;
};

class EditViewsPage : public RoutePage, public PageLeaveGuard {
    Q_OBJECT
public:
    EditViewsPage(std::shared_ptr<const MetaDatas> metadatas, std::shared_ptr<FrontStore> store,
                  std::optional<SchemaAccess> access = std::nullopt, QWidget* parent = nullptr);

    Task<void> _saveMainViews(QList<FormDescriptor> views);
    Task<void> _saveFormViews(QString sheet, QList<FormDescriptor> views);
    void requestBack() override { pop(changed_); }
    // The navigator's back button: the page leaves by itself with the changed flag.
    Task<bool> mayLeave() override;
    QString title() const override;

    bool changed() const { return changed_; }
    std::optional<QString> errorMessage() const { return error_; }
    ViewsEditor* mainEditor() const { return mainEditor_; }
    // Opens the tile of a sheet's form views (made anew from the last saved list).
    ViewsEditor* openSheetTile(const QString& sheet);
    QString sheetSubtitle(const QString& sheet) const;

private:
    void showError();

    std::shared_ptr<const MetaDatas> metadatas_;
    std::shared_ptr<FrontStore> store_;
    SchemaAccess access_;
    QList<FormDescriptor> _mainViews;
    OrderedMap<QString, QList<FormDescriptor>> _formViews;
    std::optional<QString> error_;
    bool changed_ = false;
    QWidget* banner_;
    QLabel* bannerText_;
    ViewsEditor* mainEditor_;
    QHash<QString, QWidget*> tileBodies_;
    QHash<QString, QLabel*> subtitles_;
};

}  // namespace gridlark
