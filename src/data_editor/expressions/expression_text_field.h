#pragma once
// The control in which users write one expression (a condition, a virtual column's
// calculation) in label form: a title, then a bordered box with the owner's action buttons, a
// validation line, a two-line text area and a help line, and a completion list that floats
// under the text area while a word is typed. It knows nothing of sheets or validation rules:
// the owner gives it the vocabulary, the current errors and the buttons, and gets every change
// of the text. Insertions go through state(); the text rules are in expression_text_editing.h.
#include "filters/expression_action.h"
#include "filters/expression_text_editing.h"
#include "platform/async.h"

#include <QList>
#include <QListWidget>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QAbstractScrollArea;
class QFrame;
class QHBoxLayout;
class QKeyEvent;
class QLabel;
class QPlainTextEdit;
class QToolButton;

namespace gridlark {

class ExpressionTextFieldState;

class ExpressionTextField : public QWidget {
    Q_OBJECT
public:
    struct Fields {
        QString initialText;  // read once, when the control is made
        QString label;
        QString hintText;
        QString helperText;
        QList<ExpressionAction> actions;
        QStringList errors;  // empty: the text is valid
        std::function<void(const QString&)> onChanged;
        int minLines = 2;
        int maxLines = 2;
        QList<AutocompleteSuggestion> suggestions;  // in display order; empty turns completion off
        bool showValidation = false;
    };

    explicit ExpressionTextField(Fields fields, QWidget* parent = nullptr);
    ~ExpressionTextField() override;

    // The owner's rebuild: everything but initialText is applied to the live control.
    void setFields(Fields fields);
    const Fields& fields() const { return fields_; }
    ExpressionTextFieldState* state() const { return state_; }

    // Below this window width, plain actions show their icon only.
    static constexpr int kCompactWindowWidth = 600;
    // The address whose "/<language>/user-manual/expressions/" page the help button opens.
    static constexpr const char* kWebSite = "https://gridlark.app";

private:
    friend class ExpressionTextFieldState;
    Fields fields_;
    ExpressionTextFieldState* state_ = nullptr;
};

class ExpressionTextFieldState : public QObject {
    Q_OBJECT
public:
    explicit ExpressionTextFieldState(ExpressionTextField* field);
    ~ExpressionTextFieldState() override;

    // The listed completion's detail (a function's description), shown under its text.
    static constexpr int kDetailRole = Qt::UserRole + 1;

    QString text() const;
    // Each sets the new text, places the caret, reports the text to onChanged and gives the focus
    // back to the text area.
    void insertAtCursor(const QString& inserted);
    void insertFunctionCall(const QString& call);
    void insertReplacingBlock(const QString& token);

    QPlainTextEdit* textArea() const { return textArea_; }
    // The floating list while it is shown, else null.
    QListWidget* completionList() const { return completionLayer_; }
    const QList<AutocompleteSuggestion>& visibleSuggestions() const { return visibleSuggestions_; }
    // What a tap on the listed completion at `index` does.
    void applySuggestion(int index);

    // Called by the field when its fields change.
    void rebuild();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TextSelection selection() const;
    void setEdit(const TextEdit& edit);
    void typedChange();
    void onTextChangedForAutocomplete();
    bool listShown() const;
    // The keys of the open list: Down and Up enter and move, Enter chooses, Escape closes the
    // list alone, Tab closes it and moves on. True when the key was taken.
    bool listKey(QKeyEvent* key);
    void moveInList(int row);
    void showList();
    void hideList();
    void placeList();
    void focusGained();
    void focusLost();
    void attachScrollArea();
    void enclosingScrolled();
    void buildActions();
    void updateActionLook();
    void updateValidationLine();
    void openHelp();
    bool compact() const;
    static Task<void> revealAfterFocus(QPointer<ExpressionTextFieldState> self);
    static Task<void> hideAfterFocusLoss(QPointer<ExpressionTextFieldState> self);

    ExpressionTextField* field_;
    QLabel* title_ = nullptr;
    QFrame* box_ = nullptr;
    QWidget* actionRow_ = nullptr;
    QHBoxLayout* actionLayout_ = nullptr;
    QList<QToolButton*> actionButtons_;
    QFrame* validationLine_ = nullptr;
    QLabel* validationIcon_ = nullptr;
    QLabel* validationMessage_ = nullptr;
    QToolButton* helpButton_ = nullptr;
    QPlainTextEdit* textArea_ = nullptr;
    QLabel* helper_ = nullptr;
    QPointer<QListWidget> completionLayer_;
    QList<AutocompleteSuggestion> visibleSuggestions_;
    QPointer<QAbstractScrollArea> scrollPosition_;
    QPointer<QWidget> watchedWindow_;
    bool applying_ = false;
    bool caretPlaced_ = false;
    std::optional<QString> dismissedText_;  // the text when Escape closed the list
};

}  // namespace gridlark
