// Spreadsheets: the catalogue, copies, versions, permissions and the public flag.
#include "service.h"
#include "sheet_store.h"

#include <httplib.h>

#include <QString>

namespace gridlark::server {

namespace {

bool matchesFilter(const std::string& name, const std::optional<std::string>& filter) {
    if (!filter || filter->empty()) return true;
    return QString::fromStdString(name).contains(QString::fromStdString(*filter), Qt::CaseInsensitive);
}

// The examples' account takes nothing from anyone: a spreadsheet handed to it would be listed as
// an official example while its giver still wrote to it.
void refuseExamplesAccount(const std::string& username) {
    if (username == kExamplesAccount)
        throw HttpError{400, ojson{{"errorCode", "USER_NOT_FOUND"}, {"message", "this account receives no spreadsheet"}}.dump()};
}

void checkName(const std::string& name) {
    if (name.find_first_not_of(" \t") == std::string::npos) fail(400, "a name is required");
    if (name.size() > 200) fail(400, "the name is too long");
}

}  // namespace

void Service::addCatalogueRoutes() {
    route("GET", "spreadsheets", Auth::User, [this](Call& c) {
        const auto filter = c.param("filter");
        Stmt s = db().prepare(
            "SELECT id, name FROM spreadsheets WHERE owner_id = ? OR id IN (SELECT spreadsheet_id FROM permissions WHERE user_id = ?) "
            "ORDER BY id");
        s.bindAll(c.me().id, c.me().id);
        ojson list = ojson::array();
        std::vector<std::int64_t> ids;
        while (s.step())
            if (matchesFilter(s.text(1), filter)) ids.push_back(s.integer(0));
        for (auto id : ids) list.push_back(spreadsheetJson(id, c.me()));
        c.send(200, list);
    });

    route("GET", "spreadsheets/public", Auth::User, [this](Call& c) {
        const auto filter = c.param("filter");
        Stmt s = db().prepare("SELECT id, name FROM spreadsheets WHERE is_public = 1 ORDER BY id");
        std::vector<std::int64_t> ids;
        while (s.step())
            if (matchesFilter(s.text(1), filter)) ids.push_back(s.integer(0));
        ojson list = ojson::array();
        for (auto id : ids) list.push_back(spreadsheetJson(id, c.me()));
        c.send(200, list);
    });

    route("GET", R"(spreadsheets/(\d+))", Auth::User, [this](Call& c) {
        const auto id = c.id(1);
        ojson dto;
        {
            ReadTogether reads(db());
            require(id, c.me(), Access::Public);
            dto = spreadsheetJson(id, c.me());
        }
        c.send(200, dto);
    });

    route("POST", "spreadsheets", Auth::User, [this](Call& c) {
        const json body = c.body();
        const std::string name = textOf(body, "name");
        checkName(name);
        const std::string description = textOf(body, "description", false), language = textOf(body, "language", false);
        Transaction tx(db());
        const auto id = createSpreadsheet(name, description, language.empty() ? "en" : language, c.me().id);
        tx.commit();
        c.send(201, spreadsheetJson(id, c.me()));
    });

    route("PUT", R"(spreadsheets/(\d+))", Auth::User, [this](Call& c) {
        const auto id = c.id(1);
        const json body = c.body();
        const auto newOwner = optTextOf(body, "newOwnerMail");
        require(id, c.me(), newOwner && !newOwner->empty() ? Access::Owner : Access::Admin);
        const std::string name = textOf(body, "name");
        checkName(name);
        const auto description = optTextOf(body, "description"), language = optTextOf(body, "language");
        Transaction tx(db());
        if (newOwner && !newOwner->empty()) {
            const auto target = db().queryInt("SELECT id FROM users WHERE email = ?", *newOwner);
            if (!target) failCode("USER_NOT_FOUND");
            refuseExamplesAccount(userById(*target)->username);
            const auto previous = db().queryInt("SELECT owner_id FROM spreadsheets WHERE id = ?", id);
            db().run("UPDATE spreadsheets SET owner_id = ? WHERE id = ?", *target, id);
            db().run("DELETE FROM permissions WHERE spreadsheet_id = ? AND user_id = ?", id, *target);
            if (previous && *previous != *target)
                db().run("INSERT OR REPLACE INTO permissions(spreadsheet_id, user_id, type) VALUES (?, ?, 'ADMIN')", id, *previous);
        }
        db().run("UPDATE spreadsheets SET name = ?, description = COALESCE(?, description), language = COALESCE(?, language), "
                 "updated_at = ? WHERE id = ?",
                 name, description, language, nextRevision(), id);
        tx.commit();
        c.send(200, spreadsheetJson(id, c.me()));
    });

    route("DELETE", R"(spreadsheets/(\d+))", Auth::User, [this](Call& c) {
        const auto id = c.id(1);
        // The system administrator removes any spreadsheet: one that nobody else may (the
        // examples' account's own, an abandoned one) would otherwise stay for good.
        if (c.me().role == "ROLE_ADMIN") {
            if (!db().queryInt("SELECT id FROM spreadsheets WHERE id = ?", id)) fail(404, "spreadsheet not found");
        } else {
            require(id, c.me(), Access::Owner);
        }
        Transaction tx(db());
        deleteSpreadsheet(id);
        tx.commit();
        c.res.status = 204;
    });

    auto copyName = [this](Call& c, std::int64_t id) {
        auto name = c.param("newName");
        if (name && !name->empty()) {
            checkName(*name);
            return *name;
        }
        Stmt s = db().prepare("SELECT name FROM spreadsheets WHERE id = ?");
        s.bind(1, id);
        return s.step() ? s.text(0) + " (copy)" : std::string("Copy");
    };

    // The members go along with a copy only for a caller who may read them on the source: any
    // reader of a public spreadsheet may copy it, and would otherwise own a list of its members.
    auto copyMembers = [](Call& c, Access access) {
        return c.param("copyPermissions").value_or("") == "true" && int(access) >= int(Access::Admin);
    };

    route("POST", R"(spreadsheets/(\d+)/copy)", Auth::User, [this, copyName, copyMembers](Call& c) {
        const auto id = c.id(1);
        const Access access = require(id, c.me(), Access::Public);
        const std::string name = copyName(c, id);
        Transaction tx(db());
        const auto copy = copySpreadsheet(id, name, c.me().id, copyMembers(c, access));
        tx.commit();
        c.send(201, spreadsheetJson(copy, c.me()));
    });

    // ---- versions ----

    auto versionJson = [this](std::int64_t versionId) {
        Stmt s = db().prepare("SELECT id, name, created_at, sheet_count FROM versions WHERE id = ?");
        s.bind(1, versionId);
        if (!s.step()) fail(404, "version not found");
        ojson v{{"id", s.integer(0)}};
        v["versionName"] = s.optText(1) ? ojson(*s.optText(1)) : ojson(nullptr);
        v["createdAt"] = isoTime(s.integer(2));
        v["sheetCount"] = s.integer(3);
        return v;
    };

    route("GET", R"(spreadsheets/(\d+)/versions)", Auth::User, [this, versionJson](Call& c) {
        const auto id = c.id(1);
        require(id, c.me(), Access::View);
        std::vector<std::int64_t> ids;
        Stmt s = db().prepare("SELECT id FROM versions WHERE spreadsheet_id = ? ORDER BY id DESC");
        s.bind(1, id);
        while (s.step()) ids.push_back(s.integer(0));
        ojson list = ojson::array();
        for (auto v : ids) list.push_back(versionJson(v));
        c.send(200, list);
    });

    route("POST", R"(spreadsheets/(\d+)/versions)", Auth::User, [this, versionJson](Call& c) {
        const auto id = c.id(1);
        require(id, c.me(), Access::Edit);
        const json body = c.bodyOrEmpty();
        auto name = optTextOf(body, "name");
        if (name && name->size() > 200) fail(400, "the name is too long");
        json snapshot = json::array();
        const auto sheets = this->sheets().sheetsOf(id);
        for (const auto& sheet : sheets)
            snapshot.push_back({{"name", sheet.name}, {"rows", this->sheets().rowsCopy(sheet.id)}});
        Transaction tx(db());
        db().run("INSERT INTO versions(spreadsheet_id, name, created_at, sheet_count, data) VALUES (?, ?, ?, ?, ?)", id, name,
                 nowMicros(), std::int64_t(sheets.size()), snapshot.dump(-1, ' ', false, json::error_handler_t::replace));
        const auto versionId = db().lastId();
        tx.commit();
        c.send(201, versionJson(versionId));
    });

    // The rows of a version, checked to belong to the spreadsheet.
    auto versionData = [this](std::int64_t spreadsheetId, std::int64_t versionId) {
        Stmt s = db().prepare("SELECT data FROM versions WHERE id = ? AND spreadsheet_id = ?");
        s.bindAll(versionId, spreadsheetId);
        if (!s.step()) fail(404, "version not found");
        return json::parse(s.text(0));
    };

    route("POST", R"(spreadsheets/(\d+)/versions/(\d+)/copy)", Auth::User, [this, versionData, copyName, copyMembers](Call& c) {
        const auto id = c.id(1), versionId = c.id(2);
        const Access access = require(id, c.me(), Access::View);
        const json data = versionData(id, versionId);
        const std::string name = copyName(c, id);
        Transaction tx(db());
        const auto copy = copySpreadsheet(id, name, c.me().id, copyMembers(c, access));
        Batch batch;
        batch.revision = nextRevision();
        for (const auto& sheet : sheets().sheetsOf(copy)) sheets().deleteSheet(batch, sheet.id);
        for (const auto& sheet : data) {
            const auto sheetId = sheets().createSheet(batch, copy, sheet["name"].get<std::string>());
            sheets().replaceRows(batch, sheetId, sheet["rows"].get<std::vector<Cells>>());
        }
        sheets().finish(batch);
        touchSpreadsheet(copy, batch.revision);
        tx.commit();
        c.send(201, spreadsheetJson(copy, c.me()));
    });

    route("DELETE", R"(spreadsheets/(\d+)/versions/(\d+))", Auth::User, [this](Call& c) {
        const auto id = c.id(1), versionId = c.id(2);
        require(id, c.me(), Access::Admin);
        db().run("DELETE FROM versions WHERE id = ? AND spreadsheet_id = ?", versionId, id);
        if (db().changes() == 0) fail(404, "version not found");
        c.res.status = 204;
    });

    route("POST", R"(spreadsheets/(\d+)/versions/(\d+)/restore)", Auth::User, [this, versionData](Call& c) {
        const auto id = c.id(1), versionId = c.id(2);
        require(id, c.me(), Access::Admin);
        const json data = versionData(id, versionId);
        Transaction tx(db());
        Batch batch;
        batch.revision = nextRevision();
        try {
            std::set<std::string> kept;
            for (const auto& sheet : data) {
                const std::string name = sheet["name"].get<std::string>();
                kept.insert(name);
                auto existing = sheets().sheetByName(id, name);
                const auto sheetId = existing ? existing->id : sheets().createSheet(batch, id, name);
                sheets().replaceRows(batch, sheetId, sheet["rows"].get<std::vector<Cells>>());
            }
            for (const auto& sheet : sheets().sheetsOf(id))
                if (!kept.count(sheet.name)) sheets().deleteSheet(batch, sheet.id);
            sheets().finish(batch);
            touchSpreadsheet(id, batch.revision);
            tx.commit();
        } catch (...) {
            sheets().abort(batch);
            throw;
        }
        c.send(200, spreadsheetJson(id, c.me()));
    });

    // ---- permissions ----

    route("GET", R"(spreadsheets/(\d+)/permissions)", Auth::User, [this](Call& c) {
        const auto id = c.id(1);
        require(id, c.me(), Access::Admin);
        Stmt s = db().prepare(
            "SELECT u.id, u.username, u.email, p.type FROM permissions p JOIN users u ON u.id = p.user_id "
            "WHERE p.spreadsheet_id = ? ORDER BY u.username");
        s.bind(1, id);
        ojson list = ojson::array();
        while (s.step())
            list.push_back({{"id", s.integer(0)}, {"username", s.text(1)}, {"email", s.text(2)}, {"permissionType", s.text(3)}});
        c.send(200, list);
    });

    route("POST", R"(spreadsheets/(\d+)/permissions)", Auth::User, [this](Call& c) {
        const auto id = c.id(1);
        const auto access = require(id, c.me(), Access::Admin);
        const json body = c.body();
        const std::string who = textOf(body, "username"), type = textOf(body, "permissionType");
        if (type != "VIEW" && type != "EDIT" && type != "ADMIN") fail(400, "permissionType is VIEW, EDIT or ADMIN");
        if (type == "ADMIN" && access != Access::Owner) fail(403, "only the owner names administrators");
        const auto target = userByEmailOrName(who);
        if (!target) failCode("USER_NOT_FOUND");
        refuseExamplesAccount(target->username);
        if (db().queryInt("SELECT owner_id FROM spreadsheets WHERE id = ?", id) == target->id) failCode("TARGET_USER_IS_OWNER");
        db().run("INSERT OR REPLACE INTO permissions(spreadsheet_id, user_id, type) VALUES (?, ?, ?)", id, target->id, type);
        c.send(200, ojson{{"message", "Permission granted"}});
    });

    route("DELETE", R"(spreadsheets/(\d+)/permissions/([^/]+))", Auth::User, [this](Call& c) {
        const auto id = c.id(1);
        require(id, c.me(), Access::Admin);
        const auto target = userByEmailOrName(c.match(2));
        if (!target) failCode("USER_NOT_FOUND");
        if (db().queryInt("SELECT owner_id FROM spreadsheets WHERE id = ?", id) == target->id) failCode("TARGET_USER_IS_OWNER");
        db().run("DELETE FROM permissions WHERE spreadsheet_id = ? AND user_id = ?", id, target->id);
        c.res.status = 204;
    });

    route("PUT", R"(spreadsheets/(\d+)/public)", Auth::User, [this](Call& c) {
        const auto id = c.id(1);
        require(id, c.me(), Access::Admin);
        const auto flag = c.param("isPublic");
        if (flag != "true" && flag != "false") fail(400, "isPublic is true or false");
        db().run("UPDATE spreadsheets SET is_public = ?, updated_at = ? WHERE id = ?", std::int64_t(*flag == "true"), nextRevision(), id);
        c.send(200, spreadsheetJson(id, c.me()));
    });
}

}  // namespace gridlark::server
