#pragma once
// Small schemas for the structure dialogs: built in code so that each test shows the columns
// it relies on.
#include "model/sheet.h"

#include <memory>

namespace gridlark::test {

inline PersistentColumnDescriptor stored(const QString& code, const QString& type, const QString& label,
                                         TypeDescriptorPtr typeDescriptor = nullptr, QString reference = {},
                                         bool key = false, bool mandatory = false) {
    if (!typeDescriptor) typeDescriptor = std::make_shared<TypeSpecificDescriptor>();
    return PersistentColumnDescriptor(code, type, typeDescriptor, label, std::move(reference), key, false, false,
                                      mandatory);
}

inline PersistentColumnDescriptor refColumn(const QString& code, const QString& label, const QString& target,
                                            bool mandatory = false) {
    return stored(code, QStringLiteral("REFERENCE"), label, nullptr, target, false, mandatory);
}

inline VirtualColumnDescriptor computed(const QString& code, const QString& type, const QString& label,
                                        const QString& expression = {}, TypeDescriptorPtr typeDescriptor = nullptr,
                                        QString reference = {}) {
    if (!typeDescriptor) typeDescriptor = std::make_shared<TypeSpecificDescriptor>();
    return VirtualColumnDescriptor(code, type, label, typeDescriptor, std::move(reference), expression);
}

// A sheet with a key column "ID" and the given columns after it.
inline SheetDescriptor sheetOf(const QString& label, QList<PersistentColumnDescriptor> columns,
                               QList<VirtualColumnDescriptor> virtuals = {}) {
    PersistentColumnMap map;
    map.insert_or_assign(QStringLiteral("ID"),
                         stored(QStringLiteral("ID"), QStringLiteral("STRING"), label + " ID", nullptr, {}, true));
    QStringList title;
    for (const auto& c : columns) {
        map.insert_or_assign(c.columnCode, c);
        if (title.isEmpty() && c.type == QLatin1String("STRING")) title << c.columnCode;
    }
    VirtualColumnMap vmap;
    for (const auto& v : virtuals) vmap.insert_or_assign(v.columnCode, v);
    SheetDescriptor sheet(label, map, vmap, {}, QStringLiteral("A"), 1, QStringLiteral("Z"), 1000, QStringLiteral("ID"),
                          title);
    return sheet;
}

inline std::shared_ptr<const MetaDatas> schemaOf(std::initializer_list<std::pair<QString, SheetDescriptor>> sheets) {
    auto meta = std::make_shared<MetaDatas>();
    for (const auto& [code, sheet] : sheets) meta->descriptors.insert_or_assign(code, sheet);
    return meta;
}

// Sites hold buildings, buildings hold rooms; an inspection names a site and a room, which must
// lie on that site. Staff belong to a site; an inspector is one of the staff.
inline std::shared_ptr<const MetaDatas> inspectionsSchema() {
    const QString s = QStringLiteral("STRING");
    return schemaOf({
        {"SITES", sheetOf("Sites", {stored("NAME", s, "Name")})},
        {"BUILDINGS", sheetOf("Buildings", {stored("NAME", s, "Name"), refColumn("SITE", "Site", "SITES", true)})},
        {"ROOMS", sheetOf("Rooms", {stored("NAME", s, "Name"), refColumn("BUILDING", "Building", "BUILDINGS", true)})},
        {"STAFF", sheetOf("Staff", {stored("NAME", s, "Name"), refColumn("SITE", "Site", "SITES", true)})},
        {"INSPECTIONS",
         sheetOf("Inspections", {stored("TITLE", s, "Title"), refColumn("SITE", "Site", "SITES"),
                                 refColumn("ROOM", "Room", "ROOMS"), refColumn("INSPECTOR", "Inspector", "STAFF")})},
    });
}

}  // namespace gridlark::test
