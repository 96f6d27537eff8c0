#pragma once
// The searchable list of the rows of a sheet that may be chosen as a reference.
#include "platform/async.h"
#include "platform/async_signal.h"
#include "platform/ordered_map.h"
#include "model/row_values.h"
#include "model/context.h"
#include "store/front/front_store.h"
#include "store/view_lists/list_search.h"

#include <QList>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QAbstractItemView;
class QTableView;
class QPushButton;
class QStackedWidget;

namespace gridlark {

class SuggestionModel;

class ReferenceSuggestionField : public QWidget {
    Q_OBJECT
public:
    struct Fields {
        std::shared_ptr<FrontStore> store;
        QString targetSheet;
        std::function<void(FormSuggestionItem)> onSelected;
        std::optional<QString> sourceSheet;
        std::optional<QString> sourceColumn;
        std::optional<RowValues> rowValues;
        std::optional<QString> rowKey;
        std::optional<QString> linkColumn;
        std::optional<QString> parentRowKey;
        Context parentContext;
        std::function<void()> onCreate;
    };
    explicit ReferenceSuggestionField(Fields fields, QWidget* parent = nullptr);

    QLineEdit* searchField() const { return search_; }
    // The rows shown: row i is the suggestion at position i of the search.
    QAbstractItemView* list() const;
    QPushButton* createButton() const { return create_; }
    bool loading() const { return _loading; }
    // The labels shown, in order.
    QStringList shownLabels() const;
    QString emptyText() const;
    // Completes when the first load has ended.
    Task<void> loaded();

    void _selectSuggestion(const FormSuggestionItem& item);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    Task<void> _loadSuggestions();
    Task<void> _loadTargetLabel();
    void _onTextChanged();
    void _filterSuggestions(const QString& query);
    void showState();
    // The create entry's text, shortened to the field's width (a long sheet label).
    void fitCreateText();

    Fields fields_;
    QLineEdit* search_;
    QPushButton* create_;
    QStackedWidget* body_;
    QTableView* list_;
    SuggestionModel* model_;
    QLabel* empty_;
    QString createText_;
    QList<FormSuggestionItem> _allSuggestions;
    // The labels of every suggestion, searched as the user types.
    LabelSearch _labelSearch;
    // The positions of the suggestions shown, in order.
    std::vector<int> _shown;
    bool _loading = true;
    AsyncSignal loadedSignal_;
    QString _lastQuery;
    std::optional<QString> _targetLabel;
    quint64 loadGeneration_ = 0;
};

}  // namespace gridlark
