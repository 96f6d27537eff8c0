#pragma once
// The two dialogs of the expression builders' "Function" and "Operator" buttons. Each completes
// with the chosen text (a function name, a sample expression or an operator), or with none when
// dismissed. What a choice becomes in the text is functionChoiceText / operatorChoiceText.
#include "filters/function_defs.h"
#include "l10n/app_localizations.h"
#include "platform/async.h"
#include "platform/ordered_map.h"

#include <QDialog>
#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QBoxLayout;
class QFrame;
class QPushButton;
class QResizeEvent;
class QToolButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace gridlark {

// Lists the given names in their order; a row chooses the name, its help button opens or closes
// the function's details (description, parameters, samples), a sample's copy button chooses the
// sample. Object names for finding the parts: "functionRow:<name>", "functionHelp:<name>",
// "functionDetails", "sampleCopy:<index>", "pickerCancel". Up and Down walk the rows, Enter
// chooses the focused one, Escape and Cancel dismiss.
class FunctionPickerDialog : public QDialog {
    Q_OBJECT
public:
    FunctionPickerDialog(OrderedMap<QString, FunctionDef> functions, QStringList names,
                         const AppLocalizations& localizations, QWidget* parent = nullptr);

    const std::optional<QString>& chosen() const { return chosen_; }
    // The function whose details are open, none when closed.
    const std::optional<QString>& openDetails() const { return openDetails_; }
    void toggleDetails(const QString& name);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Row {
        QPushButton* pick;
        QToolButton* help;
    };
    void choose(const QString& text);
    void rebuildDetails();
    // Details beside the list in a roomy dialog, under it in a narrow one.
    void arrange();

    OrderedMap<QString, FunctionDef> functions_;
    std::unique_ptr<AppLocalizations> localizations_;
    std::optional<QString> chosen_;
    std::optional<QString> openDetails_;
    QBoxLayout* body_ = nullptr;
    QScrollArea* listScroll_ = nullptr;
    int listWidth_ = 0;
    QFrame* divider_ = nullptr;
    QScrollArea* details_ = nullptr;
    QHash<QString, Row> rows_;
};

// Math, Comparison and Logical operators under bold headings; a row chooses its operator.
// Operator rows are named "operatorRow:<operator>".
class OperatorPickerDialog : public QDialog {
    Q_OBJECT
public:
    explicit OperatorPickerDialog(const AppLocalizations& localizations, QWidget* parent = nullptr);
    void choose(const QString& op);
    const std::optional<QString>& chosen() const { return chosen_; }

private:
    std::optional<QString> chosen_;
};

// Opens the picker over `screen` and completes when it closes (or when the screen goes).
// `functions` is conditionFunctions() or valueFunctions(), `names` the matching sorted list.
// The screen's catalogue gives the texts, English without one.
Task<std::optional<QString>> showFunctionPickerDialog(QWidget* screen, OrderedMap<QString, FunctionDef> functions,
                                                      QStringList names);
Task<std::optional<QString>> showOperatorPickerDialog(QWidget* screen);

}  // namespace gridlark
