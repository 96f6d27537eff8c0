/*
 * Declares two dialogs that edit a private copy of a column's settings and give back a
 * ColumnSettings value only when confirmed. Callers normally go through the static ask(), which
 * constructs the dialog, runs it and awaits the outcome. The field accessors expose the live
 * widgets, and state() shows the edits made so far, before any validation.
 */
#pragma once
// The modal dialogs in which a stored column or a virtual column is added or edited. They change
// nothing themselves: on confirmation they close with the settings map that the data grid hands
// to the schema edits.
#include "platform/async.h"
#include "structure/column_settings.h"

#include <QDialog>
#include <memory>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;

namespace gridlark {

class CheckLine;
class ChoiceField;
class FrontStore;
class LabeledField;
class ValueExpressionBuilder;

// Covers the stored types, each with its own option box, plus the required option that they share.
class ColumnSettingsDialog : public QDialog {
    Q_OBJECT
public:
    // metadatas must not be null: the constructor already dereferences it to build the state.
    // Without a column the dialog adds one, otherwise it edits the given one.
    ColumnSettingsDialog(std::optional<PersistentColumnDescriptor> column, std::shared_ptr<const MetaDatas> metadatas,
                         QString sheet, QWidget* parent = nullptr);

    // Opens the dialog and completes with its settings, or nothing when cancelled.
    static Task<std::optional<ColumnSettings>> ask(QWidget* parent, std::optional<PersistentColumnDescriptor> column,
                                                   std::shared_ptr<const MetaDatas> metadatas, QString sheet);

    const ColumnSettingsState& state() const { return state_; }
    // Hides the int result() of QDialog. It stays empty until _confirm() succeeds.
    std::optional<ColumnSettings> result() const { return result_; }
    // Validates; closes with the settings when every field passes.
    bool _confirm();

    LabeledField* labelField() const { return label_; }
    ChoiceField* typeField() const { return type_; }
    QCheckBox* sequenceBox() const;
    LabeledField* prefixField() const { return prefix_; }
    LabeledField* digitsField() const { return digits_; }
    LabeledField* numberFormatField() const { return numberFormat_; }
    LabeledField* linesField() const { return lines_; }
    QCheckBox* includeTimeBox() const { return includeTime_; }
    ChoiceField* referenceField() const { return reference_; }
    // Null when no button is registered for the policy.
    QRadioButton* policyButton(OnDeletePolicy policy) const;
    ChoiceField* annotationRefField() const { return annotationRef_; }
    ChoiceField* annotationPictureField() const { return annotationPicture_; }
    ChoiceField* annotationLabelField() const { return annotationLabel_; }
    QCheckBox* offlineBox() const;
    QCheckBox* requiredBox() const;
    QPushButton* confirmButton() const { return confirm_; }
    QPushButton* cancelButton() const { return cancel_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Needs every widget below to exist, so the constructor calls it last.
    void redraw();
    void fillAnnotationLists();

    // Must stay declared before state_: members are initialised in this order, and state_ is built
    // from *metadatas_.
    std::shared_ptr<const MetaDatas> metadatas_;
    QString sheet_;
    // The fields write each edit here at once; validation and the result read this and not the
    // widgets.
    ColumnSettingsState state_;
    std::optional<ColumnSettings> result_;

    // The widgets belong to their Qt parents. These plain pointers have no value until the
    // constructor assigns them.
    LabeledField* label_;
    ChoiceField* type_;
    QWidget* stringBox_;
    CheckLine* sequence_;
    // Nested in stringBox_, so it shows only when both the type and the sequence option allow it.
    QWidget* sequenceFields_;
    LabeledField* prefix_;
    LabeledField* digits_;
    QWidget* numberBox_;
    LabeledField* numberFormat_;
    QWidget* dateBox_;
    QCheckBox* includeTime_;
    QWidget* paragraphBox_;
    LabeledField* lines_;
    QWidget* annotationBox_;
    ChoiceField* annotationRef_;
    ChoiceField* annotationPicture_;
    ChoiceField* annotationLabel_;
    QWidget* referenceBox_;
    ChoiceField* reference_;
    // Button ids are OnDeletePolicy values cast to int.
    QButtonGroup* policies_;
    QLabel* clearHelp_;
    QWidget* mediaBox_;
    CheckLine* offline_;
    CheckLine* required_;
    QPushButton* cancel_;
    QPushButton* confirm_;
};

// Covers a column computed from an expression. It has its own state type but yields the same
// ColumnSettings as the stored dialog.
class VirtualColumnSettingsDialog : public QDialog {
    Q_OBJECT
public:
    // store may be null; metadatas may not, as the reference list is read from it.
    VirtualColumnSettingsDialog(std::optional<VirtualColumnDescriptor> column,
                                std::shared_ptr<const MetaDatas> metadatas, QString sheet,
                                std::shared_ptr<FrontStore> store, QWidget* parent = nullptr);

    static Task<std::optional<ColumnSettings>> ask(QWidget* parent, std::optional<VirtualColumnDescriptor> column,
                                                   std::shared_ptr<const MetaDatas> metadatas, QString sheet,
                                                   std::shared_ptr<FrontStore> store);

    const VirtualColumnSettingsState& state() const { return state_; }
    std::optional<ColumnSettings> result() const { return result_; }
    // Returns false and leaves the dialog open when a field fails, true once it has been accepted.
    bool _confirm();
    // What the expression editor reports after each change, in code form.
    void _onExpressionChanged(const QString& code);

    LabeledField* labelField() const { return label_; }
    ChoiceField* typeField() const { return type_; }
    LabeledField* numberFormatField() const { return numberFormat_; }
    LabeledField* linesField() const { return lines_; }
    QCheckBox* includeTimeBox() const { return includeTime_; }
    QCheckBox* hideDateBox() const { return hideDate_; }
    ChoiceField* referenceField() const { return reference_; }
    ValueExpressionBuilder* expressionEditor() const { return expression_; }
    QPushButton* confirmButton() const { return confirm_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void redraw();
    // Rebuilds the display types around the current one, which is kept in the list even if it is
    // not on offer.
    void fillTypes();

    std::shared_ptr<const MetaDatas> metadatas_;
    QString sheet_;
    VirtualColumnSettingsState state_;
    std::optional<ColumnSettings> result_;

    LabeledField* label_;
    ValueExpressionBuilder* expression_;
    ChoiceField* type_;
    QWidget* numberBox_;
    LabeledField* numberFormat_;
    QWidget* dateBox_;
    QCheckBox* includeTime_;
    // Redrawn from the state, because changing includeTime_ can affect it.
    QCheckBox* hideDate_;
    QWidget* paragraphBox_;
    LabeledField* lines_;
    QWidget* referenceBox_;
    ChoiceField* reference_;
    QPushButton* confirm_;
};

}  // namespace gridlark
