#pragma once
// The form of one row: one field per column, the row's buttons, saving, validation and the
// guard against leaving unsaved changes.
#include "forms/form_field_frame.h"
#include "forms/form_route.h"
#include "forms/location_seams.h"
#include "model/eval_value.h"
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "model/row_values.h"
#include "model/custom_file_state.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QScrollArea;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;
class QHBoxLayout;

namespace gridlark {

class CancelRemoveController;
class CustomFileFormField;
class CustomImageFormField;
class FrontStore;
struct SpotSaveProgress;
class MyCustomFormState;

// The text of a field and its selection, kept while the field's widget is rebuilt. The
// selection is a base (anchor) and an extent (caret) offset; -1 means the caret was never
// placed, as after the text is replaced from outside the field.
class TextController : public QObject {
    Q_OBJECT
public:
    explicit TextController(QString text, QObject* parent = nullptr) : QObject(parent), text_(std::move(text)) {}
    const QString& text() const { return text_; }
    // Replaces the text; the caret is reset (base -1).
    void setText(const QString& text) {
        baseOffset_ = extentOffset_ = -1;
        if (text == text_) return;
        text_ = text;
        emit changed(text_);
    }
    int baseOffset() const { return baseOffset_; }
    int extentOffset() const { return extentOffset_; }
    void setSelection(int base, int extent) {
        baseOffset_ = base;
        extentOffset_ = extent;
    }

signals:
    void changed(const QString& text);

private:
    QString text_;
    int baseOffset_ = -1;
    int extentOffset_ = -1;
};

// The focus of one text field, kept across rebuilds: attached to each new editor of its
// column. When the editor gains the focus it places the caret by the column's controller:
// never placed, at the end; at or past the end of a non-empty text, one before the end and
// then at the end (so the move is signalled even when the caret already sat there); anywhere
// else, where it was (undoing the select-all that a Tab into a line edit would make).
class FocusNode : public QObject {
    Q_OBJECT
public:
    FocusNode(std::function<TextController*()> controller, QObject* parent = nullptr)
        : QObject(parent), controller_(std::move(controller)) {}
    void attach(QWidget* editor);
    QWidget* editor() const { return editor_; }
    // Selection changes made by the last focus gain, in order (collapsed carets), for tests.
    QList<int> lastPlacements;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<TextController*()> controller_;
    QPointer<QWidget> editor_;
};

class MyCustomForm : public QWidget {
    Q_OBJECT
public:
    using Fields = FormRoute::Fields;
    explicit MyCustomForm(Fields fields, QWidget* parent = nullptr);
    ~MyCustomForm() override;

    const Fields& fields() const { return fields_; }
    MyCustomFormState* state() const { return state_; }
    // From now on the form edits the row that saving it created.
    void adoptCreatedRow(const QString& key) {
        fields_.rowKey = key;
        fields_.initialValues.reset();
    }

private:
    Fields fields_;
    MyCustomFormState* state_;
};

class MyCustomFormState : public QObject {
    Q_OBJECT
public:
    MyCustomFormState(MyCustomForm* form, QWidget* host);
    ~MyCustomFormState() override;

    // ---- state ---------------------------------------------------------------------------------
    SheetRow values;
    RowValues initialTexts;
    OrderedMap<QString, CustomFileState> files;
    QString primaryKey;
    PersistentColumnMap columns;
    QList<FormDescriptor> forms;
    QString doneColumn;
    OrderedMap<QString, QString> referenceLabels;
    OrderedMap<QString, PinColumn> pinnedTargets;
    OrderedMap<QString, PinColumn> picturePins;
    OrderedMap<QString, QList<SpotChange>> pendingSpots;
    // What earlier attempts of saving a column's spot changes wrote: a retry after a partial
    // failure creates no location twice.
    OrderedMap<QString, std::shared_ptr<SpotSaveProgress>> spotProgress;
    QStringList fixedColumns;
    OrderedMap<QString, QStringList> pairDrivers;
    OrderedMap<QString, QStringList> pairDependents;
    OrderedMap<QString, QPointer<FormFieldFrame>> referenceFieldKeys;
    QStringList formVirtualColumns;
    QList<ActionDescriptor> actions;
    VirtualColumnMap virtualColumns;
    OrderedMap<QString, EvalValue> virtualValues;
    OrderedMap<QString, QString> virtualReferenceLabels;
    std::optional<QString> virtualValuesRowKey;
    RowValues actionValues;  // the row's text of each action's column, stored or computed
    std::optional<QString> actionValuesRowKey;
    QTimer* fieldRefreshTimer = nullptr;
    OrderedMap<QString, bool> referenceExists;
    OrderedMap<QString, bool> pairCompatible;
    QSet<QString> uniqueConflicts;
    FormKey formKey;
    OrderedMap<QString, FocusNode*> focusNodes;
    OrderedMap<QString, TextController*> textControllers;
    OrderedMap<QString, QPointer<FormFieldFrame>> fileFieldKeys;
    bool editMode = false;
    bool canEdit = false;
    CancelRemoveController* _cancelRemove = nullptr;
    bool loaded = false;
    int refreshCount = 0;

    // ---- operations ----------------------------------------------------------------------------
    Task<void> load();
    void rebuild();
    void switchToEdit();
    bool isDone() const;
    Task<void> toggleDone();
    Task<void> save();
    Task<void> deleteRow();
    Task<void> back(QVariant result = {});
    bool hasUnsavedChanges() const;
    Task<bool> _showUnsavedChangesDialog();
    Task<bool> _validateForm();
    RowValues _collectFormValues() const;
    QStringList _autoSequenceColumns(const RowValues& collected) const;
    bool _surfaceStoreConflict(std::exception_ptr error);
    Task<std::optional<QString>> _confirmSaveAndCreate(QString message);
    Task<void> _saveThenReopenForm(QString message);
    Task<void> _navigateToView(int index);
    Task<void> _loadVirtualValues(bool force = false);
    QStringList _virtualColumnsToLoad() const;
    Task<void> _refreshActionStates();
    Task<QString> _resolveActionRawValue(ActionDescriptor action);
    QString _actionDisplayValue(const ActionDescriptor& action) const;
    Task<void> runAction(ActionDescriptor action);
    std::optional<QString> _uniqueError(const QString& column) const;
    TextController* getTextController(const QString& column);
    FocusNode* _fieldFocusNode(const QString& column);
    void _scheduleFieldRefresh();
    Task<void> reloadReferenceLabels();
    // Called when a page pushed over the form is closed.
    void returnedToPage();

    // Reference fields.
    Task<bool> _pairDriversChosen(QString column);
    RowValues _siblingReferenceValues(const QString& column) const;
    void applySelection(const QString& column, const QString& id, const QString& label);
    void clearReference(const QString& column);
    Task<void> _clearPairDependents(QString column);
    void _clearDependentLocations(const QString& column);
    Task<void> searchReference(QString column);

    // The widgets, for tests and the page.
    QWidget* topBar() const { return topBar_; }
    QToolButton* button(const QString& objectName) const;
    FormFieldFrame* fieldOf(const QString& column) const;
    QWidget* virtualPanel() const { return virtualPanel_; }
    QString rowKeyText() const;
    bool isNewRow() const;

private:
    Task<void> loadRow();
    void adoptRow(const DatasRow& row);
    void buildPage();
    void rebuildTopBar();
    void rebuildFields();
    void rebuildVirtualPanel();
    QWidget* _compEdit(int position);
    QWidget* textField(const QString& column, const PersistentColumnDescriptor& descriptor);
    QWidget* readOnlyField(const QString& column, const PersistentColumnDescriptor& descriptor, bool linkify);
    QWidget* referenceField(const QString& column, const PersistentColumnDescriptor& descriptor);
    QWidget* sequenceField(const QString& column, const PersistentColumnDescriptor& descriptor,
                           const SequenceDescriptor& sequence);
    QWidget* fileField(const QString& column, const PersistentColumnDescriptor& descriptor);
    QWidget* annotationField(const QString& column, const PersistentColumnDescriptor& descriptor);
    AnnotationFieldArgs annotationArgs(const QString& column);
    // Puts a field built anew in the place of the old one.
    void replaceField(const QString& column, QWidget* old, QWidget* fresh);
    Task<void> pickDate(QString column);
    Task<void> _regenerateSequence(QString column, SequenceDescriptor sequence);
    // True when every column's location changes were saved.
    Task<bool> _applyPendingSpots(QString mapRowKey);
    // After a new row was created but its location changes were not all saved: the page stays
    // on the created row, so that saving again writes that row instead of creating another.
    void _stayOnCreatedRow(const QString& key);
    Task<void> _checkPendingSpotDeletions();
    Task<bool> _exitIfRowDeleted();
    Task<void> _refreshAllReferenceExists();
    std::optional<QString> fileValidator(const PersistentColumnDescriptor& descriptor,
                                         const std::optional<CustomFileState>& state, const QString& column) const;
    void pop(QVariant result);

    MyCustomForm* form_;
    QWidget* host_;
    QStackedWidget* stack_;
    QWidget* topBar_ = nullptr;
    QHBoxLayout* buttonsRow_ = nullptr;
    QToolButton* viewsMenu_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* fieldsHolder_ = nullptr;
    QVBoxLayout* fieldsLayout_ = nullptr;
    QWidget* virtualPanel_ = nullptr;
    OrderedMap<QString, QPointer<FormFieldFrame>> fieldFrames_;
    OrderedMap<QString, std::function<void()>> refreshers_;
};

}  // namespace gridlark
