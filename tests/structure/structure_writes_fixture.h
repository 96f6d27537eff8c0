#pragma once
// A firm's spreadsheet on the real local service, with what the structure tests compare: the
// service's stored schema as an outline, its sheets and rows, and the client's current schema.
#include "sync/live_fixture.h"

#include "parser/parser.h"

namespace gridlark::test {

class StructureWrites : public LiveFixture {
protected:
    // The service's stored schema, as the outline it was written from.
    SheetGrid serviceSchemaRows() {
        SheetGrid grid;
        for (const QString& row : serviceRows(QStringLiteral("_METADATAS"))) grid << row.split(QLatin1Char('|'));
        return grid;
    }
    static SheetGrid outlineOf(const MetaDatas& metadatas) {
        SheetGrid grid;
        for (const QStringList& row : Parser().formatMetadatas(metadatas)) grid << rowText(row).split(QLatin1Char('|'));
        return grid;
    }
    QStringList serviceSheetNames() {
        const auto infos = nlohmann::json::parse(
            server().request("GET", "spreadsheets/" + std::to_string(spreadsheetId), owner.token).body);
        QStringList names;
        for (const auto& entry : infos.at("sheets"))
            names << QString::fromStdString(entry.at("name").get<std::string>());
        names.sort();
        return names;
    }
    OrderedMap<QString, QStringList> allServiceRows() {
        OrderedMap<QString, QStringList> rows;
        for (const QString& sheet : kFirmsSheets) rows.insert_or_assign(sheet, serviceRows(sheet));
        return rows;
    }
    static MetaDatas currentSchema(LiveClient& client) { return waitTask(client.front->getMetadatas())->clone(); }
};

}  // namespace gridlark::test
