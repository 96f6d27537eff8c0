/*
 * Holds the key and label of one reference, which setReference() can replace at any time, while
 * the sheet, the store and the return callback stay as constructed.
 */
#pragma once
// The label of the row a reference points to, with a "Go to" button that opens that row's form.
#include "platform/async.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QToolButton;

namespace gridlark {

class CancelRemoveController;
class ElidedLabel;
class FrontStore;

class ReferenceText : public QWidget {
    Q_OBJECT
public:
    ReferenceText(std::optional<QString> label, std::optional<QString> rowKey, QString sheet,
                  std::shared_ptr<FrontStore> store, std::function<void()> onReturn,
                  QPointer<CancelRemoveController> cancelRemove, QWidget* parent = nullptr);

    void setReference(std::optional<QString> label, std::optional<QString> rowKey);
    QString labelText() const;
    QToolButton* goButton() const { return go_; }
    ElidedLabel* label() const { return label_; }
    // Ends at once when there is no key; otherwise it completes after the opened page has closed.
    Task<void> _navigateToReference();

private:
    ElidedLabel* label_;
    QToolButton* go_;
    // Absent and empty mean the same: nothing to open.
    std::optional<QString> rowKey_;
    QString sheet_;
    std::shared_ptr<FrontStore> store_;
    std::function<void()> onReturn_;
    // Not owned: it turns null when the controller is destroyed, whereas store_ keeps the store
    // alive.
    QPointer<CancelRemoveController> cancelRemove_;
    QString fullLabel_;
};

}  // namespace gridlark
