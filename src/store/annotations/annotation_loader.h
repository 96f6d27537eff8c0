#pragma once
// What every map view shows: one map row's picture reference, title and the location pins
// placed on it, read from the open spreadsheet's cached schema and rows.
#include "platform/async.h"
#include "store/engines/annotation_engine.h"
#include "model/spot_changes.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace gridlark {

class FrontStore;
struct MetaDatas;

// One location marker on a map.
struct MapPin {
    QString sheet;   // the locations sheet
    QString rowKey;  // the location row, or a temporary "~n" for one still to create
    QString column;  // the ANNOTATION column holding the point
    QString label;
    AnnotationPoint point;

    bool isRow(const QString& otherSheet, const QString& otherKey) const {
        return sheet == otherSheet && rowKey == otherKey;
    }
    bool operator==(const MapPin& other) const = default;
};

// A map row loaded for display; an empty one (no key) stands for a map row not created yet.
struct LoadedMap {
    AnnotationMap map;
    QString mapRowKey;
    QString title;
    std::optional<QString> picture;  // the picture cell's media reference
    QList<MapPin> pins;

    static LoadedMap empty(AnnotationMap map) { return LoadedMap{std::move(map), {}, {}, std::nullopt, {}}; }
    QList<MapPin> pinsExcept(const QString& sheet, const QString& rowKey) const;
};

// A location row with the map it sits on.
struct RowOnMap {
    LoadedMap map;
    PinColumn pinColumn;
    AnnotationPoint point;
};

class AnnotationLoader {
public:
    static Task<LoadedMap> loadMap(std::shared_ptr<FrontStore> store, std::shared_ptr<const MetaDatas> schema,
                                   AnnotationMap map, QString mapRowKey);
    // Pin columns in schema order, each one's rows in sheet order; a locations sheet that is not
    // loaded gives no pins.
    static Task<QList<MapPin>> pinsOn(std::shared_ptr<FrontStore> store, std::shared_ptr<const MetaDatas> schema,
                                      QString mapSheet, QString pictureColumn, QString mapRowKey);
    // The map a picture field shows, when its column is a map; never fails.
    static Task<std::optional<LoadedMap>> mapOfPicture(std::shared_ptr<FrontStore> store, QString sheet,
                                                       std::optional<QString> rowKey, QString pictureColumn);
    // The map a location row sits on, with its point; never fails.
    static Task<std::optional<RowOnMap>> mapOfRow(std::shared_ptr<FrontStore> store, QString sheet, QString rowKey);
    // The map of an ANNOTATION column's row; failures of the load reach the caller.
    static Task<std::optional<LoadedMap>> loadFor(std::shared_ptr<FrontStore> store, QString column,
                                                  std::optional<QString> mapRowKey, QString sheet);
    // A map's picture: the bytes handed over, else its stored file; none when it cannot be read.
    static Task<std::optional<QByteArray>> pictureOf(std::shared_ptr<FrontStore> store, const LoadedMap& map,
                                                     std::optional<QByteArray> given);
    // The pins with unsaved changes applied: edited pins keep their place, new ones go last.
    static QList<MapPin> withPending(const QList<MapPin>& pins, const QList<SpotChange>& pending,
                                     const PinColumn& pinColumn);
};

}  // namespace gridlark
