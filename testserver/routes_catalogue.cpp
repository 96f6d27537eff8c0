// Spreadsheets: the catalogue, copies, versions, permissions and the public flag.
#include "request_body.h"
#include "service.h"
#include "sheet_store.h"

#include <httplib.h>

#include <QString>

namespace gridlark::server {

namespace {

// An absent or empty filter keeps every name. Otherwise the filter may stand anywhere in the name
// and case is ignored: "bud" keeps "Budget 2024". Both texts go through QString so that letters
// outside ASCII are compared without case too, which a comparison byte by byte would not do.
bool matchesFilter(const std::string& name, const std::optional<std::string>& filter) {
    if (!filter || filter->empty()) return true;
    return QString::fromStdString(name).contains(QString::fromStdString(*filter), Qt::CaseInsensitive);
}

// The examples' account takes nothing from anyone: a spreadsheet handed to it would be listed as
// an official example while its giver still wrote to it.
void refuseExamplesAccount(const std::string& username) {
    if (username == kExamplesAccount)
        throw HttpError{
            // The error code is the one an unknown recipient gives, so a client that handles that
            // code handles this refusal as well; the message carries the actual reason.
            400, ojson{{"errorCode", "USER_NOT_FOUND"}, {"message", "this account receives no spreadsheet"}}.dump()};
}

void checkName(const std::string& name) {
    // An empty name is caught here too: with no character to find, the search also answers npos.
    if (name.find_first_not_of(" \t") == std::string::npos) fail(400, "a name is required");
    // The length is counted in bytes, not letters: 150 letters of two bytes each in UTF-8 make 300
    // and are refused.
    if (name.size() > 200) fail(400, "the name is too long");
}

}  // namespace

// Registers the handlers; the numbers given to c.id and c.match are the parentheses of the route's
// pattern, so adding a group shifts them. The writes that open storage().write() share one shape:
// check the caller's access and read the input, write, commit, then build the answer from a new
// storage().direct(), so that it shows what was stored.
void Service::addCatalogueRoutes() {
    // The reads of the catalogue read the database alone, in transactions of their own: they run
    // beside each other and beside the sheets' reads and writes.
    route(
        "GET", "spreadsheets", Auth::User,
        [this](Call& c) {
            const auto filter = c.param("filter");
            const auto tx = storage().direct();
            ojson list = ojson::array();
            // The name is tested before spreadsheetJson is called, so nothing is built for a
            // spreadsheet that the filter drops.
            for (const auto& spreadsheet : tx->spreadsheetsOf(c.me().id))
                if (matchesFilter(spreadsheet.name, filter))
                    list.push_back(spreadsheetJson(*tx, spreadsheet.id, c.me()));
            c.send(200, list);
        },
        Locking::Shared);

    route(
        "GET", "spreadsheets/public", Auth::User,
        [this](Call& c) {
            const auto filter = c.param("filter");
            const auto tx = storage().direct();
            ojson list = ojson::array();
            for (const auto& spreadsheet : tx->publicSpreadsheets())
                if (matchesFilter(spreadsheet.name, filter))
                    list.push_back(spreadsheetJson(*tx, spreadsheet.id, c.me()));
            c.send(200, list);
        },
        Locking::Shared);

    route(
        "GET", R"(spreadsheets/(\d+))", Auth::User,
        [this](Call& c) {
            const auto id = c.id(1);
            // Declared outside the block so that the read transaction has ended before the answer
            // is sent. Inside, the two expect calls come before the first read and followLogsRead
            // after the last, while the transaction is still open.
            ojson dto;
            {
                const auto reads = storage().read();
                sheets().expectSpreadsheetRead(id);
                reads->expectSpreadsheetRead(id, c.me().id);
                require(*reads, id, c.me(), Access::Public);
                dto = spreadsheetJson(*reads, id, c.me());
                sheets().followLogsRead();
            }
            c.send(200, dto);
        },
        Locking::Shared, Session::Remembered);

    route("POST", "spreadsheets", Auth::User, [this](Call& c) {
        // The body is parsed and the name checked before the write transaction is opened, so a
        // refused request opens none.
        const json body = c.body();
        const std::string name = textOf(body, "name");
        checkName(name);
        const std::string description = textOf(body, "description", false), language = textOf(body, "language", false);
        const auto tx = storage().write();
        const auto id = createSpreadsheet(*tx, name, description, language.empty() ? "en" : language, c.me().id);
        tx->commit();
        c.send(201, spreadsheetJson(*storage().direct(), id, c.me()));
    });

    route("PUT", R"(spreadsheets/(\d+))", Auth::User, [this](Call& c) {
        const auto id = c.id(1);
        const json body = c.body();
        const auto newOwner = optTextOf(body, "newOwnerMail");
        // The access needed depends on the body, which is why the body is parsed first: handing
        // the spreadsheet to a new owner takes Owner, any other change Admin. An empty
        // newOwnerMail counts as absent.
        require(*storage().direct(), id, c.me(), newOwner && !newOwner->empty() ? Access::Owner : Access::Admin);
        const std::string name = textOf(body, "name");
        checkName(name);
        // Kept as optionals, so that a field left out stays distinct from one sent empty.
        const auto description = optTextOf(body, "description"), language = optTextOf(body, "language");
        const auto tx = storage().write();
        // The transfer and the new name share one transaction: an unknown or refused recipient
        // throws before the commit, and the name is then not changed either.
        if (newOwner && !newOwner->empty()) {
            const auto target = tx->accountIdByEmail(*newOwner);
            if (!target) failCode("USER_NOT_FOUND");
            refuseExamplesAccount(userById(*tx, *target)->username);
            tx->transferSpreadsheet(id, *target);
        }
        tx->renameSpreadsheet(id, name, description, language, nextRevision(*tx));
        tx->commit();
        c.send(200, spreadsheetJson(*storage().direct(), id, c.me()));
    });

    route("DELETE", R"(spreadsheets/(\d+))", Auth::User, [this](Call& c) {
        const auto id = c.id(1);
        // The system administrator removes any spreadsheet: one that nobody else may (the
        // examples' account's own, an abandoned one) would otherwise stay for good.
        if (c.me().role == "ROLE_ADMIN") {
            // This branch skips require, so an id that does not exist has to be caught here.
            if (!storage().direct()->spreadsheetExists(id)) fail(404, "spreadsheet not found");
        } else {
            require(*storage().direct(), id, c.me(), Access::Owner);
        }
        const auto tx = storage().write();
        deleteSpreadsheet(*tx, id);
        tx->commit();
        c.res.status = 204;
    });

    // Shared by both copy routes. A newName of spaces is refused rather than replaced, since only
    // an absent or empty one falls back to the source's name: "Budget" gives "Budget (copy)".
    auto copyName = [this](Call& c, std::int64_t id) {
        auto name = c.param("newName");
        if (name && !name->empty()) {
            checkName(*name);
            return *name;
        }
        const auto source = storage().direct()->spreadsheet(id);
        return source ? source->name + " (copy)" : std::string("Copy");
    };

    // The members go along with a copy only for a caller who may read them on the source: any
    // reader of a public spreadsheet may copy it, and would otherwise own a list of its members.
    auto copyMembers = [](Call& c, Access access) {
        // The flag must be exactly "true". The comparison by number relies on Access listing its
        // levels from the weakest to the strongest.
        return c.param("copyPermissions").value_or("") == "true" && int(access) >= int(Access::Admin);
    };

    route("POST", R"(spreadsheets/(\d+)/copy)", Auth::User, [this, copyName, copyMembers](Call& c) {
        const auto id = c.id(1);
        // The level found is kept, because copyMembers needs it to decide whether the members may
        // go along.
        const Access access = require(*storage().direct(), id, c.me(), Access::Public);
        const std::string name = copyName(c, id);
        const auto tx = storage().write();
        const auto copy = copySpreadsheet(*tx, id, name, c.me().id, copyMembers(c, access));
        tx->commit();
        c.send(201, spreadsheetJson(*storage().direct(), copy, c.me()));
    });

    // ---- versions ----

    auto versionJson = [](const VersionRecord& version) {
        ojson v{{"id", version.id}};
        // An unnamed version still carries the key, with null, so clients find the same members in
        // every version.
        v["versionName"] = version.name ? ojson(*version.name) : ojson(nullptr);
        v["createdAt"] = isoTime(version.createdAt);
        v["sheetCount"] = version.sheetCount;
        return v;
    };

    route("GET", R"(spreadsheets/(\d+)/versions)", Auth::User, [this, versionJson](Call& c) {
        const auto id = c.id(1);
        const auto tx = storage().direct();
        require(*tx, id, c.me(), Access::View);
        ojson list = ojson::array();
        for (const auto& version : tx->versionsOf(id)) list.push_back(versionJson(version));
        c.send(200, list);
    });

    route("POST", R"(spreadsheets/(\d+)/versions)", Auth::User, [this, versionJson](Call& c) {
        const auto id = c.id(1);
        require(*storage().direct(), id, c.me(), Access::Edit);
        // The body may be missing altogether, since a version needs no name; a name that is given
        // is only held to the length limit.
        const json body = c.bodyOrEmpty();
        auto name = optTextOf(body, "name");
        if (name && name->size() > 200) fail(400, "the name is too long");
        // [{"name": ..., "rows": [[...], ...]}, ...] as JSON writes it, each sheet's rows written
        // straight from its cells rather than through a tree of JSON values of every cell.
        // Appended a piece at a time: a sheet's text is then held once beside the snapshot, never
        // copied again into a concatenation of its own.
        std::string snapshot = "[";
        // The local list hides the method of the same name, hence this->sheets() in the loop
        // below.
        const auto sheets = this->sheets().sheetsOf(id);
        for (const auto& sheet : sheets) {
            // A size above 1 means that something follows the opening bracket, so a comma is due.
            // Two sheets give [{"name":"A","rows":...},{"name":"B","rows":...}], and no sheet at
            // all gives [].
            if (snapshot.size() > 1) snapshot += ',';
            snapshot += "{\"name\":";
            // With the replace handler, bytes that are not valid UTF-8 become the replacement
            // character; the default handler would throw.
            snapshot += json(sheet.name).dump(-1, ' ', false, json::error_handler_t::replace);
            snapshot += ",\"rows\":";
            snapshot += this->sheets().rowsJson(sheet.id);
            snapshot += '}';
            // Tested after each sheet, so the work stops at the first one that passes the limit.
            // The shift turns bytes into MB for the message: 67108864 >> 20 is 64.
            if (snapshot.size() > options_.maxVersionBytes)
                fail(413, "the spreadsheet is too large to keep as a version (at most " +
                              std::to_string(options_.maxVersionBytes >> 20) + " MB)");
        }
        snapshot += ']';
        // Opened once the snapshot is complete, so the transaction is not held while the cells are
        // written out as text.
        const auto tx = storage().write();
        const auto versionId = tx->addVersion(id, name, nowMicros(), std::int64_t(sheets.size()), snapshot);
        tx->commit();
        const auto version = storage().direct()->version(versionId);
        if (!version) fail(404, "version not found");
        c.send(201, versionJson(*version));
    });

    // The sheets of a version, checked to belong to the spreadsheet, read straight into packed
    // rows: a tree of the whole snapshot held ten times its text and more.
    auto versionData = [this](std::int64_t spreadsheetId, std::int64_t versionId) {
        const auto data = storage().direct()->versionData(spreadsheetId, versionId);
        if (!data) fail(404, "version not found");
        return readVersionSheets(*data);
    };

    route("POST", R"(spreadsheets/(\d+)/versions/(\d+)/copy)", Auth::User,
          [this, versionData, copyName, copyMembers](Call& c) {
              const auto id = c.id(1), versionId = c.id(2);
              const Access access = require(*storage().direct(), id, c.me(), Access::View);
              auto data = versionData(id, versionId);
              const std::string name = copyName(c, id);
              const auto tx = storage().write();
              // The plain copy leaves the last argument at its default. Here it is false, and the
              // sheets are created below from the version's data.
              const auto copy = copySpreadsheet(*tx, id, name, c.me().id, copyMembers(c, access), false);
              // One batch gathers the changes to all sheets under a single revision. It must be
              // finished before the commit, and aborted on any exception, so that sheets and
              // database move together.
              Batch batch;
              batch.revision = nextRevision(*tx);
              try {
                  for (auto& [sheetName, rows] : data) {
                      const auto sheetId = sheets().createSheet(batch, copy, sheetName);
                      sheets().replaceRows(batch, sheetId, std::move(rows));
                  }
                  sheets().finish(batch);
                  touchSpreadsheet(*tx, copy, batch.revision);
                  tx->commit();
              } catch (...) {
                  sheets().abort(batch);
                  throw;
              }
              c.send(201, spreadsheetJson(*storage().direct(), copy, c.me()));
          });

    route("DELETE", R"(spreadsheets/(\d+)/versions/(\d+))", Auth::User, [this](Call& c) {
        const auto id = c.id(1), versionId = c.id(2);
        const auto tx = storage().direct();
        require(*tx, id, c.me(), Access::Admin);
        // Looked up by both ids, so a version of another spreadsheet is answered like one that
        // does not exist.
        if (!tx->deleteVersion(id, versionId)) fail(404, "version not found");
        c.res.status = 204;
    });

    route("POST", R"(spreadsheets/(\d+)/versions/(\d+)/restore)", Auth::User, [this, versionData](Call& c) {
        const auto id = c.id(1), versionId = c.id(2);
        require(*storage().direct(), id, c.me(), Access::Admin);
        // Read before anything is opened for writing: a version that is missing or cannot be read
        // leaves the spreadsheet untouched.
        auto data = versionData(id, versionId);
        const auto tx = storage().write();
        Batch batch;
        batch.revision = nextRevision(*tx);
        try {
            std::set<std::string> kept;
            for (auto& [name, rows] : data) {
                kept.insert(name);
                // Sheets are matched by name, and one that still exists keeps its id. With A and B
                // in the version and B and C in the spreadsheet, B is overwritten, A is created
                // and C is deleted below.
                auto existing = sheets().sheetByName(id, name);
                const auto sheetId = existing ? existing->id : sheets().createSheet(batch, id, name);
                sheets().replaceRows(batch, sheetId, std::move(rows));
            }
            for (const auto& sheet : sheets().sheetsOf(id))
                if (!kept.count(sheet.name)) sheets().deleteSheet(batch, sheet.id);
            sheets().finish(batch);
            touchSpreadsheet(*tx, id, batch.revision);
            tx->commit();
        } catch (...) {
            sheets().abort(batch);
            throw;
        }
        c.send(200, spreadsheetJson(*storage().direct(), id, c.me()));
    });

    // ---- permissions ----

    route("GET", R"(spreadsheets/(\d+)/permissions)", Auth::User, [this](Call& c) {
        const auto id = c.id(1);
        const auto tx = storage().direct();
        require(*tx, id, c.me(), Access::Admin);
        // Indexed by the numeric value of the member's right, so this table must change together
        // with Access. The three lowest levels are all shown as VIEW.
        static const char* rightNames[] = {"VIEW", "VIEW", "VIEW", "EDIT", "ADMIN", "ADMIN"};
        ojson list = ojson::array();
        for (const auto& member : tx->members(id))
            list.push_back({{"id", member.userId},
                            {"username", member.username},
                            {"email", member.email},
                            {"permissionType", rightNames[int(member.right)]}});
        c.send(200, list);
    });

    route("POST", R"(spreadsheets/(\d+)/permissions)", Auth::User, [this](Call& c) {
        const auto id = c.id(1);
        const auto tx = storage().direct();
        const auto access = require(*tx, id, c.me(), Access::Admin);
        const json body = c.body();
        const std::string who = textOf(body, "username"), type = textOf(body, "permissionType");
        // Checked first because the choice passed to setRight below takes whatever is neither
        // ADMIN nor EDIT as VIEW.
        if (type != "VIEW" && type != "EDIT" && type != "ADMIN") fail(400, "permissionType is VIEW, EDIT or ADMIN");
        if (type == "ADMIN" && access != Access::Owner) fail(403, "only the owner names administrators");
        const auto target = userByEmailOrName(*tx, who);
        if (!target) failCode("USER_NOT_FOUND");
        refuseExamplesAccount(target->username);
        // The owner is refused so that no lesser right is recorded beside his ownership.
        if (tx->ownerOf(id) == target->id) failCode("TARGET_USER_IS_OWNER");
        tx->setRight(id, target->id, type == "ADMIN" ? Access::Admin : type == "EDIT" ? Access::Edit : Access::View);
        c.send(200, ojson{{"message", "Permission granted"}});
    });

    route("DELETE", R"(spreadsheets/(\d+)/permissions/([^/]+))", Auth::User, [this](Call& c) {
        const auto id = c.id(1);
        const auto tx = storage().direct();
        require(*tx, id, c.me(), Access::Admin);
        const auto target = userByEmailOrName(*tx, c.match(2));
        if (!target) failCode("USER_NOT_FOUND");
        if (tx->ownerOf(id) == target->id) failCode("TARGET_USER_IS_OWNER");
        tx->removeRight(id, target->id);
        c.res.status = 204;
    });

    route("PUT", R"(spreadsheets/(\d+)/public)", Auth::User, [this](Call& c) {
        const auto id = c.id(1);
        const auto tx = storage().direct();
        require(*tx, id, c.me(), Access::Admin);
        const auto flag = c.param("isPublic");
        // A missing parameter equals neither text and is refused as well, so the flag has a value
        // when it is read below.
        if (flag != "true" && flag != "false") fail(400, "isPublic is true or false");
        tx->setPublic(id, *flag == "true", nextRevision(*tx));
        c.send(200, spreadsheetJson(*tx, id, c.me()));
    });
}

}  // namespace gridlark::server
