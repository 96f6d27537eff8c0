#pragma once
// A dialog to choose a row of a sheet, or to ask for a new one.
#include "forms/reference_suggestion_field.h"

#include <QDialog>
#include <QVariant>

namespace gridlark {

class ReferenceDialog : public QDialog {
    Q_OBJECT
public:
    // The answer of the create entry.
    static inline const QString kCreate = QStringLiteral("__reference_dialog_create__");

    // `fields.onCreate` is ignored: the dialog offers creation itself when it may.
    explicit ReferenceDialog(ReferenceSuggestionField::Fields fields, QWidget* parent = nullptr);

    bool _canCreate() const;
    ReferenceSuggestionField* field() const { return field_; }
    // Nothing when dismissed or after a choice; kCreate for the create entry.
    QVariant answer() const { return answer_; }
    // Shows the dialog and completes with its answer.
    static Task<QVariant> show(ReferenceSuggestionField::Fields fields, QWidget* parent);

private:
    ReferenceSuggestionField* field_;
    QVariant answer_;
    bool canCreate_ = false;
};

}  // namespace gridlark
