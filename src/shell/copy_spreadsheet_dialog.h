#pragma once
// The name of a new copy of a spreadsheet and, when offered, whether the copy takes over the
// sharing options of the original.
#include "platform/async.h"

#include <QDialog>
#include <QString>
#include <optional>

class QCheckBox;

namespace gridlark {

class LabeledField;

struct CopySpreadsheetResult {
    QString name;  // trimmed, never empty
    bool copyPermissions = false;
};

class CopySpreadsheetDialog : public QDialog {
    Q_OBJECT
public:
    CopySpreadsheetDialog(QString spreadsheetName, bool showCopyPermissions, QWidget* parent);

    static Task<std::optional<CopySpreadsheetResult>> show(QWidget* parent, QString spreadsheetName,
                                                           bool showCopyPermissions);

    void submit();
    const std::optional<CopySpreadsheetResult>& result() const { return result_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void fillDefaultName();

    QString spreadsheetName_;
    LabeledField* name_;
    QCheckBox* permissions_ = nullptr;
    std::optional<CopySpreadsheetResult> result_;
};

}  // namespace gridlark
