#pragma once
// The "Edit Sheet" dialog: the sheet-level options of one sheet (label, title columns and
// separator, done column, form virtual columns, row actions, reference constraints, unique
// constraints and linkable references). It works on copies and writes nothing; Save closes it
// with a SheetEditorResult, every other way out with nothing, after asking when something
// changed.
#include "platform/async.h"
#include "structure/sheet_editor_state.h"

#include <QDialog>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace gridlark {

class ColumnsEditor;
class LabeledField;

class SheetEditor : public QDialog {
    Q_OBJECT
public:
    SheetEditor(SheetDescriptor descriptor, QString sheetKey, std::shared_ptr<const MetaDatas> metadatas,
                QWidget* parent = nullptr);

    // Opens the dialog; completes with the result of Save, or nothing.
    static Task<std::optional<SheetEditorResult>> ask(QWidget* parent, SheetDescriptor descriptor, QString sheetKey,
                                                      std::shared_ptr<const MetaDatas> metadatas);

    SheetEditorState& state() { return state_; }
    std::optional<SheetEditorResult> result() const { return result_; }
    // Closes with nothing, after the discard question when something changed.
    Task<void> _handleClose();
    Task<bool> _confirmDiscard();
    void _save();
    // Runs the reference analysis for the current exceptions and shows it.
    Task<void> _computeSectionState();
    // Redraws every section from the state.
    void rebuild();

    QLineEdit* labelField() const;
    QLabel* labelError() const { return labelError_; }
    QWidget* separatorSection() const { return separatorSection_; }
    QLineEdit* separatorField() const { return separator_; }
    ColumnsEditor* titleEditor() const { return titleEditor_; }
    ColumnsEditor* formVirtualEditor() const { return formVirtualEditor_; }
    QComboBox* doneColumnField() const { return doneColumn_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* addActionButton() const { return addAction_; }
    QWidget* referenceSection() const { return referenceSection_; }
    QWidget* uniqueSection() const { return uniqueSection_; }
    QWidget* linkSection() const { return linkSection_; }

protected:
    void reject() override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refresh();
    void buildActions();
    void buildReferenceConstraints();
    void buildUniqueConstraints();
    void buildLinkExisting();
    void setLeaf(const QString& column, bool leaf);
    void setPairMode(const QString& first, const QString& second, PairMode mode, std::optional<QString> ancestor);

    SheetEditorState state_;
    std::optional<SheetEditorResult> result_;
    bool closing_ = false;

    LabeledField* label_;
    QLabel* labelError_;
    ColumnsEditor* titleEditor_;
    QWidget* separatorSection_;
    QLineEdit* separator_;
    QComboBox* doneColumn_;
    ColumnsEditor* formVirtualEditor_ = nullptr;
    QVBoxLayout* actionsLayout_;
    QScrollArea* actionsScroll_ = nullptr;
    QPushButton* addAction_;
    QWidget* referenceSection_;
    QWidget* uniqueSection_;
    QWidget* linkSection_;
    QPushButton* save_;
};

}  // namespace gridlark
