#pragma once
// The small operations other screens call around references to locations: a location's marker
// and dot colour, the choice of the map a record's location is placed on, opening the
// locations page on a map, the coloured dot shown before such a reference, and the form a
// located row opens in.
#include "forms/route_page.h"
#include "locations/annotation_page.h"
#include "platform/ordered_map.h"
#include "model/row_values.h"
#include "store/annotations/annotation_loader.h"
#include "model/context.h"

#include <QByteArray>
#include <QColor>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

namespace gridlark {

class CancelRemoveController;
class FrontStore;

class AnnotationReferenceActions {
public:
    // The dialog value that asks for a new map row; never a row key.
    static inline const QString kCreateMap = QStringLiteral("__annotation_map_create__");

    // The marker of a location row; nothing for an empty key, an unplaced row, or any error.
    static Task<std::optional<AnnotationPoint>> pointOf(std::shared_ptr<FrontStore> store, QString sheet, QString key);
    // Grey without a marker, the default colour for a marker without one, else its colour.
    static QColor dotColor(const std::optional<AnnotationPoint>& point);

    // The key of the map row to place a referencing record's location on, or nothing.
    static Task<std::optional<QString>> chooseMap(QWidget* context, std::shared_ptr<FrontStore> store, bool allowCreate,
                                                  QString currentKey, QString referenceColumn, QString sheet,
                                                  Context parentContext, RowValues rowValues, QString locationsSheet);
    // Opens the locations page on a map row; the key selected there, or nothing.
    static Task<std::optional<QString>> openPage(QWidget* context, std::shared_ptr<FrontStore> store, bool selectable,
                                                 QString selectedKey, bool editable,
                                                 std::optional<AnnotationPage::EditingRow> editingRow,
                                                 QString mapRowKey, QString locationsSheet);
    // Opens the locations page of a map picture from the row form; completes when it closes.
    static Task<void> openMapPage(QWidget* context, std::shared_ptr<FrontStore> store, bool editable,
                                  QList<SpotChange> initialChanges, bool ignoreStoredPicture, QString pictureColumn,
                                  QString mapRowKey, QString mapSheet, std::optional<QByteArray> bytes = std::nullopt,
                                  std::function<Task<bool>(QList<SpotChange>)> onSave = {});

private:
    static Task<std::optional<QString>> createMap(QWidget* context, std::shared_ptr<FrontStore> store,
                                                  QString referenceColumn, QString sheet, Context parentContext,
                                                  RowValues rowValues, QString locationsSheet);
};

// The small dot in the marker's colour shown before a reference to a location.
class AnnotationDot : public QWidget {
    Q_OBJECT
public:
    AnnotationDot(std::shared_ptr<FrontStore> store, QString sheet, QString rowKey, QWidget* parent = nullptr);
    // Reads the marker again (a rebuild); the answer of a superseded read is dropped.
    void reload();
    std::optional<QColor> shownColor() const { return color_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<FrontStore> store_;
    QString sheet_;
    QString rowKey_;
    std::optional<QColor> color_;
    int generation_ = 0;
};

class LocatedRowRouting {
public:
    // The form page of a row, or, for a located row, of the map row it sits on.
    static Task<RoutePage*> formRoute(std::shared_ptr<FrontStore> store, QString sheet, std::optional<QString> key,
                                      Context parentContext, bool editMode,
                                      QPointer<CancelRemoveController> cancelRemove);
};

}  // namespace gridlark
