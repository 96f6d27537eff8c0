#pragma once
// The control with which the user picks an ordered subset of a sheet's columns: the chosen
// columns as a list reordered by dragging and thinned out with a remove button, and the others
// in a drop-down list for adding. It reports every change to its owner and saves nothing.
#include "platform/ordered_map.h"

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

class QComboBox;
class QLabel;
class QVBoxLayout;

namespace gridlark {

class ColumnsEditor : public QWidget {
    Q_OBJECT
public:
    // Receives the selection in its new order after every add, remove and move.
    using ChangeCallback = std::function<void(const QStringList&)>;

    // The selection is read once; a later change of the owner's list does not reach the control.
    ColumnsEditor(QStringList selected, OrderedMap<QString, QString> candidates, ChangeCallback onChanged,
                  int width = 200, int height = 200, bool required = false, QWidget* parent = nullptr);

    const QStringList& selection() const { return selection_; }
    // The candidates that are not selected, in candidate order.
    QStringList _getUnselectedColumns() const;
    QString labelOf(const QString& key) const;
    void _addColumn(const QString& key);
    void _removeColumn(const QString& key);
    // `newIndex` counts positions in the list before the line is taken out.
    void _reorderColumn(int oldIndex, int newIndex);

    QComboBox* addField() const { return add_; }
    QWidget* listArea() const { return area_; }
    QLabel* requiredLine() const { return required_; }

private:
    void rebuild();
    void changed();

    QStringList selection_;
    OrderedMap<QString, QString> candidates_;
    ChangeCallback onChanged_;
    bool requiredFlag_;
    QWidget* area_;
    QVBoxLayout* areaLayout_;
    QWidget* content_ = nullptr;
    QComboBox* add_;
    QLabel* required_;
};

}  // namespace gridlark
