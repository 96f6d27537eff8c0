// The demo spreadsheet and the large generated one.
#include "service.h"
#include "sheet_store.h"

namespace gridlark::server {

void seedDemoSpreadsheet(Service& service, std::int64_t ownerId) {
    service.createSpreadsheet("Demo", "What Gridlark does", "en", ownerId);
}

void seedLargeSpreadsheet(Service& service, std::int64_t ownerId, int rows) {
    const auto id = service.createSpreadsheet("Large", "Generated rows for measuring", "en", ownerId);
    Batch batch;
    batch.revision = service.nextRevision();
    const auto sheet = service.sheets().createSheet(batch, id, "ITEMS");
    std::vector<Cells> data;
    data.reserve(std::size_t(rows));
    for (int i = 0; i < rows; ++i)
        data.push_back({"I" + std::to_string(i), "Élément n°" + std::to_string(i), std::to_string(i % 997), "2024-01-01",
                        "Ligne une\nligne deux", "TRUE", std::to_string(i * 3), "Zoë", "x", "y"});
    service.sheets().appendRows(batch, sheet, data);
    service.sheets().finish(batch);
}

}  // namespace gridlark::server
