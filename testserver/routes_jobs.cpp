// Sheet data jobs and whole-spreadsheet archives.
#include "service.h"
#include "sheet_store.h"

#include <httplib.h>

#include <regex>

namespace gridlark::server {

void Service::addJobRoutes() {
    route("GET", R"(sheets/(\d+)/export/medias)", Auth::User, [this](Call& c) {
        const auto info = sheets().sheet(c.id(1));
        if (!info) fail(404, "sheet not found");
        require(info->spreadsheetId, c.me(), Access::Public);
        // Media references in the sheet's cells, each with its media's record as text.
        static const std::regex reference(R"(_media_(\d{1,18}))");
        ojson result = ojson::object();
        for (const auto& row : sheets().rowsCopy(info->id))
            for (const auto& cell : row)
                for (std::sregex_iterator it(cell.begin(), cell.end(), reference), end; it != end; ++it)
                    result[(*it)[0].str()] = cell;
        c.send(200, result);
    });
}

}  // namespace gridlark::server
