// Sheet data jobs (export, import in two steps, PDF) and whole-spreadsheet archives. The archive
// formats are described in README.md beside this file.
#include "archive.h"
#include "pdf_render.h"
#include "request_body.h"
#include "service.h"
#include "sheet_store.h"

#include <httplib.h>

#include <simdjson.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace gridlark::server {

namespace {

// The name an imported spreadsheet gets: its own, or when the user already sees a spreadsheet of
// that name, the name followed by " (2)", " (3)"... (the first that none of his bears), so that
// the copy can be told apart in his list. Read under the service lock, with the creation.
std::string jobsDistinctSpreadsheetName(StorageTx& tx, const std::string& name, std::int64_t userId) {
    std::set<std::string> used;
    // The list is a temporary, so its names are moved out instead of copied.
    for (auto& spreadsheet : tx.spreadsheetsOf(userId)) used.insert(std::move(spreadsheet.name));
    // The comparison is exact, so "budget" and "Budget" count as different names.
    if (!used.contains(name)) return name;
    // At most as many tries as names in use plus one: one of them is free.
    for (std::size_t n = 2;; ++n) {
        // With "Budget" and "Budget (2)" in use, n = 2 gives a name already taken and n = 3 gives
        // "Budget (3)", which is returned.
        std::string candidate = name + " (" + std::to_string(n) + ")";
        if (!used.contains(candidate)) return candidate;
    }
}

const ZipLimits kArchiveLimits;
// At most 18 digits are taken, so the number fits a 64-bit integer and std::stoll cannot overflow
// on it. This pattern serves searches inside a cell; its twin below serves texts that must be a
// reference from end to end.
const std::regex kMediaReference(R"(_media_(\d{1,18}))");
const std::regex kMediaReferenceWhole(R"(_media_(\d{1,18}))");

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives nullopt, while an
// empty file gives an empty string, so callers can tell the two apart.
std::optional<std::string> readJobFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A file name extension from the first bytes, so exported media open with the right application.
std::string extensionOf(const std::string& bytes) {
    // The length is passed along with the pattern, and data shorter than the pattern does not
    // match. Callers may hand over just the head of a file: 16 bytes are enough for each test
    // here.
    auto starts = [&](const char* magic, std::size_t n) {
        return bytes.size() >= n && bytes.compare(0, n, magic, n) == 0;
    };
    if (starts("\xFF\xD8\xFF", 3)) return ".jpg";
    if (starts("\x89PNG", 4)) return ".png";
    if (starts("GIF8", 4)) return ".gif";
    if (starts("%PDF", 4)) return ".pdf";
    // RIFF is a container that sound and video files use too, so the name at bytes 8 to 11 has to
    // confirm the picture format.
    if (starts("RIFF", 4) && bytes.size() > 12 && bytes.compare(8, 4, "WEBP") == 0) return ".webp";
    if (starts("PK\x03\x04", 4)) return ".zip";
    // Unknown content gets no extension; callers append the result as it is.
    return "";
}

// Each character adds six bits to value, and bits holds the number of waiting bits less eight, so
// a byte is ready once it reaches zero. For "TWFu", T brings bits to -2, W to 4 and 'M' is
// written, F to 2 and 'a' is written, u to 0 and 'n' is written. Bits left over at the end that do
// not fill a byte are dropped.
std::string base64Decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int value = 0, bits = -8;
    for (char c : text) {
        // Padding ends the text, and whatever follows it is ignored. Line breaks are skipped, but
        // any other character outside the alphabet, a space included, refuses the request.
        if (c == '=') break;
        if (c == '\n' || c == '\r') continue;
        const auto index = alphabet.find(c);
        if (index == std::string::npos) fail(400, "a picture is not Base64");
        value = (value << 6) + int(index);
        bits += 6;
        if (bits >= 0) {
            out.push_back(char((value >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

// Rewrites the references of an archive to the ids its media got here; an id the map lacks stays
// as it is. With 7 mapped to 41, "_media_7, _media_9" becomes "_media_41, _media_9". The text is
// gone through once and new ids are not looked at again, so mapping 7 to 9 and 9 to 7 in one
// import works.
std::string replaceMediaIds(const std::string& cell, const std::map<std::string, std::int64_t>& ids) {
    if (cell.find("_media_") == std::string::npos) return cell;
    std::string out;
    std::size_t last = 0;
    for (std::sregex_iterator it(cell.begin(), cell.end(), kMediaReference), end; it != end; ++it) {
        out += cell.substr(last, std::size_t(it->position()) - last);
        auto found = ids.find((*it)[1].str());
        out += found == ids.end() ? it->str() : "_media_" + std::to_string(found->second);
        last = std::size_t(it->position() + it->length());
    }
    return out + cell.substr(last);
}

// An import's application: its rows read straight into cells, every other member as a tree.
// A sheet's worth of rows as a tree took longer to read than all the rest of the import.
struct ApplyBody {
    std::vector<Cells> rows;
    // Starts as an empty object, so looking up a member works even when the body holds nothing but
    // rows.
    json rest = json::object();
};

ApplyBody readApplyBody(const std::string& text) {
    // The parser owns the memory that the document and its strings point into, so it must live
    // until the cells have been copied out of them.
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    if (parser.parse(text).get(document) != simdjson::SUCCESS) fail(400, "the body is not JSON");
    simdjson::dom::object object;
    if (document.get_object().get(object) != simdjson::SUCCESS) fail(400, "the body is not a JSON object");
    ApplyBody body;
    bool hasRows = false;
    for (const auto field : object) {
        if (field.key != "rows") {
            // Small members are turned back into text and parsed as an ordinary tree, so the
            // handler can use the same helpers as for any other body. When a key comes twice, the
            // later one wins.
            body.rest[std::string(field.key)] = json::parse(simdjson::minify(field.value));
            continue;
        }
        simdjson::dom::array list;
        if (field.value.get_array().get(list) != simdjson::SUCCESS) fail(400, "\"rows\" must be a list of rows");
        hasRows = true;
        // A second "rows" member replaces the first, in line with the other members, instead of
        // adding to it.
        body.rows.clear();
        body.rows.reserve(list.size());
        for (const auto rowValue : list) {
            simdjson::dom::array row;
            if (rowValue.get_array().get(row) != simdjson::SUCCESS) fail(400, "\"rows\" must be a list of rows");
            Cells& cells = body.rows.emplace_back();
            cells.reserve(row.size());
            for (const auto cell : row) {
                std::string_view value;
                // Text is copied as it is and null becomes an empty cell. Anything else is kept as
                // compact JSON text: true becomes "true" and [1, 2] becomes "[1,2]".
                if (cell.get_string().get(value) == simdjson::SUCCESS)
                    cells.emplace_back(value);
                else if (cell.is_null())
                    cells.emplace_back();
                else
                    cells.push_back(json::parse(simdjson::minify(cell)).dump());
            }
        }
    }
    // A missing member is refused, since under the replace mode it would read as an order to empty
    // the sheet. An empty list is accepted.
    if (!hasRows) fail(400, "\"rows\" must be a list of rows");
    return body;
}

// The rows written, and the sheet's version that holds them: a client that read the sheet
// before can keep its copy at that version instead of reading the whole sheet again.
std::string appliedAnswer(const std::vector<Cells>& rows, std::int64_t version) {
    // The text is put together row by row, without a JSON tree of all the cells.
    std::string out = "{\"rows\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        out += SheetStore::encodeCells(rows[i]);
    }
    out += "],\"version\":";
    out += std::to_string(version);
    out += '}';
    return out;
}

}  // namespace

// Registers the jobs. A sheet import takes two calls: extract unpacks the archive into a staging
// folder and hands out a token, apply turns that token into rows and media, and the staging DELETE
// drops it. Routes marked Locking::Handler take lock() themselves, around the parts that need it.
// The helper lambdas are captured by copy because they are locals of this method, while the
// handlers run after it has returned.
void Service::addJobRoutes() {
    // Takes the sheet's id from the first group, so each sheet route must keep the id as its first
    // parenthesis.
    auto readableSheet = [this](Call& c, Access needed) {
        return sheetFor(*storage().direct(), c.id(1), c.me(), needed);
    };

    // ---- sheet export ----

    route("GET", R"(sheets/(\d+)/export/medias)", Auth::User, [this, readableSheet](Call& c) {
        const auto info = readableSheet(c, Access::Public);
        const auto tx = storage().direct();
        // Every media reference in the sheet's cells, with the name its file takes in an export.
        ojson result = ojson::object();
        for (const auto& row : sheets().rowsCopy(info.id))
            for (const auto& cell : row) {
                // Most cells name no media: a search for the marker is far cheaper than the pattern.
                if (cell.find("_media_") == std::string::npos) continue;
                for (std::sregex_iterator it(cell.begin(), cell.end(), kMediaReference), end; it != end; ++it) {
                    const std::string reference = it->str();
                    // A reference found again needs no second look at the database or at the file.
                    if (result.contains(reference)) continue;
                    const auto mediaId = std::stoll((*it)[1].str());
                    // A cell is free text and can name any number, so ids that are not linked to
                    // this spreadsheet are left out.
                    if (!tx->mediaLinked(info.spreadsheetId, mediaId)) continue;
                    std::string head;
                    // The head of the file is all that extensionOf needs, so a large media is not
                    // read whole. A file that cannot be opened leaves the head empty, and the name
                    // then has no extension.
                    if (std::ifstream in{mediaPath(mediaId, false), std::ios::binary}) {
                        head.resize(16);
                        in.read(head.data(), 16);
                        // Cut to what was really read, as a file shorter than 16 bytes would leave
                        // zero bytes at the end.
                        head.resize(std::size_t(in.gcount()));
                    }
                    // Media 42 whose file starts as a PNG is listed as "_media_42":
                    // "media/42.png".
                    result[reference] = "media/" + std::to_string(mediaId) + extensionOf(head);
                }
            }
        c.send(200, result);
    });

    route("POST", R"(sheets/(\d+)/export/zip)", Auth::User, [this, readableSheet](Call& c) {
        const auto info = readableSheet(c, Access::Public);
        // Taken under the user's id, ahead of the heavy part: parsing the body, reading the media
        // and writing the archive.
        holdExportTurn(c.me().id);
        const json body = c.body();
        const std::string csv = textOf(body, "csv");
        // The table comes under the name that the import's extraction looks for, so an export can
        // be imported again.
        std::vector<ZipEntry> entries{{"data.csv", csv}};
        if (auto it = body.find("medias"); it != body.end() && !it->is_null()) {
            if (!it->is_object()) fail(400, "\"medias\" must be an object");
            static const std::regex entryName(R"(media/[A-Za-z0-9_.-]{1,100})");
            for (const auto& [reference, name] : it->items()) {
                std::smatch m;
                if (!std::regex_match(reference, m, kMediaReferenceWhole))
                    fail(400, "a media reference is _media_ and digits");
                const auto mediaId = std::stoll(m[1].str());
                // Checked for each media, because the list comes from the client. A media that is
                // not linked gets the same answer as one whose file is missing.
                if (!storage().direct()->mediaLinked(info.spreadsheetId, mediaId))
                    fail(404, "media " + m[1].str() + " not found");
                auto bytes = readJobFile(mediaPath(mediaId, false));
                if (!bytes) fail(404, "media " + m[1].str() + " not found");
                // The name proposed by the client is used if it is one plain file name under
                // media/ without "..". Otherwise the entry is named after the id: "media/photo
                // 1.jpg" has a space, so a JPEG with id 42 goes in as "media/42.jpg".
                std::string entry = name.is_string() ? name.get<std::string>() : std::string();
                if (!std::regex_match(entry, entryName) || entry.find("..") != std::string::npos)
                    entry = "media/" + m[1].str() + extensionOf(*bytes);
                entries.push_back({entry, std::move(*bytes)});
            }
        }
        c.sendBytes(200, writeZip(entries), "application/zip");
    });

    // ---- sheet import: extraction, application, cancellation ----

    auto purgeStaging = [this] {
        const auto tx = storage().direct();
        std::error_code ignored;
        // The folders go first, since the records are what names them. The error code argument
        // keeps a folder that cannot be removed from stopping the call.
        for (const auto& folder : tx->expiredStaging(nowMicros()))
            std::filesystem::remove_all(stagingDir() / folder, ignored);
        tx->deleteExpiredStaging(nowMicros());
    };

    route("POST", R"(sheets/(\d+)/import/extract)", Auth::User, [this, readableSheet, purgeStaging](Call& c) {
        const auto info = readableSheet(c, Access::Edit);
        if (!c.req.is_multipart_form_data() || !c.req.has_file("file"))
            fail(400, "a multipart part named file is required");
        // The client words an unusable archive itself, from the error code; the reason stays in
        // "message" for the log.
        std::vector<ZipEntry> entries;
        try {
            entries = readZip(c.req.get_file_value("file").content, kArchiveLimits);
        } catch (const HttpError& refused) {
            // Parsed without exceptions: a body that is not JSON gives a value that is no object,
            // and the message below is then empty.
            const json reason = json::parse(refused.body, nullptr, false);
            // Status 413 means the archive is over the limit, and the code then carries that limit
            // in MB after the colon, so that the client can show it. Any other refusal counts as
            // an invalid archive.
            const std::string code = refused.status == 413
                                         ? "IMPORT_ZIP_MAX_SIZE:" + std::to_string(kArchiveLimits.maxBytes >> 20)
                                         : std::string("IMPORT_INVALID_ZIP");
            throw HttpError{
                400,
                ojson{{"errorCode", code}, {"message", reason.is_object() ? reason.value("message", "") : ""}}.dump()};
        }
        // Expired stagings are cleared here and in apply, as part of ordinary calls.
        purgeStaging();
        std::optional<std::string> csv;
        // The folder's name is a random value of its own, separate from the token handed to the
        // client below.
        const std::string folder = randomToken().substr(0, 24);
        const auto dir = stagingDir() / folder;
        std::filesystem::create_directories(dir);
        json index = json::object();
        int n = 0;
        for (const auto& entry : entries) {
            if (entry.name == "data.csv") {
                csv = entry.data;
                continue;
            }
            // Staged under a name of our own; the archive's name is only a key of the index.
            std::string file = "e";
            file += std::to_string(n++);
            std::ofstream(dir / file, std::ios::binary).write(entry.data.data(), std::streamsize(entry.data.size()));
            // If the archive holds two entries of the same name, the index keeps the later one.
            index[entry.name] = file;
        }
        // That data.csv is absent is known only after the whole archive has been gone through,
        // when other entries are already staged. No record names the folder yet, so purgeStaging
        // would not find it and it has to be removed here.
        if (!csv) {
            std::filesystem::remove_all(dir);
            throw HttpError{
                400,
                ojson{{"errorCode", "IMPORT_MISSING_DATA_CSV"}, {"message", "the archive has no data.csv"}}.dump()};
        }
        // The temporary stream is closed at the end of this statement, so the index is written out
        // before the record below makes the folder known. Entry names that are not valid UTF-8 are
        // repaired instead of throwing.
        std::ofstream(dir / "index.json") << index.dump(-1, ' ', false, json::error_handler_t::replace);
        const std::string token = randomToken();
        const auto expires =
            nowMicros() + std::chrono::duration_cast<std::chrono::microseconds>(options().stagingLifetime).count();
        // The record holds the hash of the token, and the token itself goes to the client alone;
        // later calls hash what they receive to find the record. It is bound to this sheet and
        // this user.
        storage().direct()->addStaging(NewStaging{sha256Hex(token), info.id, c.me().id, expires, folder});
        c.send(200, ojson{{"csv", *csv}, {"stagingToken", token}});
    });

    route(
        "POST", R"(sheets/(\d+)/import/apply)", Auth::User,
        [this, readableSheet, purgeStaging](Call& c) {
            // A unique_lock rather than a guard, because it is released below while the thumbnails
            // are drawn.
            std::unique_lock alone(lock());
            const auto info = readableSheet(c, Access::Edit);
            ApplyBody parsed = readApplyBody(c.req.body);
            const json& body = parsed.rest;
            const std::string mode = textOf(body, "mode");
            if (mode != "add" && mode != "replace") fail(400, "mode is add or replace");
            // Adding rows is EDIT's; replacing a whole sheet, like clearing it, and writing the schema
            // sheet are ADMIN's, as the application offers them.
            Access needed = mode == "replace" || info.name == kMetadatasSheet ? Access::Admin : Access::Edit;
            const std::string token = textOf(body, "stagingToken");
            std::vector<Cells>& rows = parsed.rows;
            // Positions of the columns whose cells name staged files, counted from zero as they
            // index straight into a row.
            std::vector<std::int64_t> fileColumns;
            if (auto it = body.find("fileColumns"); it != body.end() && !it->is_null()) {
                if (!it->is_array()) fail(400, "\"fileColumns\" must be a list of positions");
                for (const auto& column : *it) {
                    if (!column.is_number_integer() || column.get<std::int64_t>() < 0)
                        fail(400, "\"fileColumns\" must be a list of positions");
                    fileColumns.push_back(column.get<std::int64_t>());
                }
            }
            // Reads an optional list of objects, where absent or null counts as empty. It also
            // raises needed when an entry touches the schema sheet, so both calls must come before
            // checkStaged, which hands needed to checkWrite.
            auto listOf = [&](const char* key) {
                auto it = body.find(key);
                if (it == body.end() || it->is_null()) return json::array();
                if (!it->is_array()) fail(400, std::string("\"") + key + "\" must be a list");
                for (const auto& entry : *it) {
                    if (!entry.is_object()) fail(400, std::string("\"") + key + "\" must be a list of objects");
                    // Another spreadsheet's sheet is as unknown here as one that does not exist.
                    const auto sheet = sheets().sheet(intOf(entry, "sheetId"));
                    if (!sheet || sheet->spreadsheetId != info.spreadsheetId) fail(404, "sheet not found");
                    if (sheet->name == kMetadatasSheet) needed = Access::Admin;
                }
                return *it;
            };
            const json cascade = listOf("cascadeDeletes"), clears = listOf("referenceClears");
            purgeStaging();
            std::filesystem::path dir;
            std::optional<std::string> appVersion;
            // Finds the folder by the token's hash, the sheet and the user, so a token of another
            // sheet or user is answered as gone. It sets dir and appVersion and checks the right
            // to write, and it is called again after the lock has been released.
            auto checkStaged = [&] {
                const auto tx = storage().direct();
                const auto folder = tx->stagingFolder(sha256Hex(token), info.id, c.me().id);
                if (!folder) fail(410, "the staged import is gone");
                dir = stagingDir() / *folder;
                appVersion = checkWrite(*tx, c, info.spreadsheetId, needed);
            };
            checkStaged();
            // A missing index reads as an empty object and a damaged one as a value that is no
            // object. In both cases no cell finds a staged file, and the cells keep their text.
            const json index = json::parse(readJobFile(dir / "index.json").value_or("{}"), nullptr, false);
            // The staged file a cell of a file column names, if any.
            auto stagedFileOf = [&](const std::string& cell) -> std::optional<std::string> {
                if (cell.empty() || !index.is_object()) return std::nullopt;
                // The exact name is tried first, then the same name under media/: a cell
                // "photo.jpg" finds the entry "media/photo.jpg".
                for (const std::string& name : {cell, "media/" + cell})
                    if (index.contains(name) && index[name].is_string()) return index[name].get<std::string>();
                return std::nullopt;
            };
            // The small images of the pictures are drawn outside the turn, then everything is checked
            // again: another call may have written or withdrawn the staged import meanwhile.
            std::map<std::string, ImportedThumbnail> thumbnails;
            // Collects the staged files that the cells name, each once however many cells name it.
            // The write below looks them up with at(), so every file it can meet must have an
            // entry here, even one whose thumbnail stays empty.
            for (const auto& row : rows)
                for (const auto column : fileColumns)
                    if (std::size_t(column) < row.size())
                        if (const auto file = stagedFileOf(row[std::size_t(column)]); file && !thumbnails.count(*file))
                            thumbnails[*file] = ImportedThumbnail{};
            if (!thumbnails.empty()) {
                alone.unlock();
                auto drawing = startImportThumbnails(c.me().id);
                for (auto& [file, thumbnail] : thumbnails)
                    if (const auto bytes = readJobFile(dir / file)) thumbnail = importThumbnail(drawing, *bytes);
                // The drawing is given up before the lock is taken back, so that waiting for the
                // lock does not keep it from others.
                drawing = {};
                alone.lock();
                checkStaged();
            }
            // New media, deletions, cleared references and the rows themselves go through one
            // transaction and one batch. An entry refused halfway throws out of the callback, so
            // the import is not applied in part.
            writeTransaction(
                info.spreadsheetId,
                [&](StorageTx& tx, Batch& batch) {
                    // Cells of file columns naming a staged entry become media of the spreadsheet.
                    for (auto& row : rows)
                        for (const auto column : fileColumns) {
                            // Rows may be shorter than the column list expects; they have nothing
                            // to replace there.
                            if (std::size_t(column) >= row.size()) continue;
                            std::string& cell = row[std::size_t(column)];
                            const auto file = stagedFileOf(cell);
                            if (!file) continue;
                            const auto bytes = readJobFile(dir / *file);
                            // A staged file that cannot be read leaves the cell's text as it was.
                            if (!bytes) continue;
                            const auto& thumbnail = thumbnails.at(*file);
                            // The cell is changed in place, so the rows written and the rows sent
                            // back both carry the new reference. Each cell gets a media of its
                            // own, even when two cells name the same file.
                            cell = "_media_" + std::to_string(storeMedia(tx, info.spreadsheetId, *bytes,
                                                                         thumbnail.bytes, thumbnail.later));
                        }
                    for (const auto& entry : cascade)
                        sheets().deleteRow(batch, entry["sheetId"].get<std::int64_t>(), textOf(entry, "expectedId"));
                    for (const auto& entry : clears) {
                        auto values = entry.find("values");
                        if (values == entry.end() || !values->is_array())
                            fail(400, "a reference clear has its full row in values");
                        Cells cells;
                        // A value that is not a string becomes an empty cell, so the row keeps its
                        // length and its columns stay in place.
                        for (const auto& cell : *values)
                            cells.push_back(cell.is_string() ? cell.get<std::string>() : "");
                        sheets().updateRow(batch, entry["sheetId"].get<std::int64_t>(), cells);
                    }
                    // The rows are passed without a move in both modes, because appliedAnswer
                    // still needs them after the transaction.
                    if (mode == "replace")
                        sheets().replaceRows(batch, info.id, rows);
                    else
                        sheets().appendRows(batch, info.id, rows);
                },
                appVersion);
            // Dropped only once the write has succeeded: after a failed one, the client can send
            // the same token again.
            storage().direct()->deleteStaging(sha256Hex(token));
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
            // The sheet is looked up again for the version it has after the write; info still
            // holds the one from before.
            c.sendJson(200, appliedAnswer(rows, sheets().sheet(info.id).value_or(info).version));
        },
        Locking::Handler);

    route("DELETE", R"(sheets/(\d+)/import/staging)", Auth::User, [this, readableSheet](Call& c) {
        const auto info = readableSheet(c, Access::Edit);
        const auto token = c.param("token");
        if (!token || token->empty()) fail(400, "the token parameter is required");
        const auto tx = storage().direct();
        // A token that matches nothing is answered with 204 as well, so cancelling twice, or after
        // the import was applied, is no error.
        if (const auto folder = tx->stagingFolder(sha256Hex(*token), info.id, c.me().id)) {
            std::error_code ignored;
            std::filesystem::remove_all(stagingDir() / *folder, ignored);
            tx->deleteStaging(sha256Hex(*token));
        }
        c.res.status = 204;
    });

    // ---- PDF ----

    route(
        "POST", R"(sheets/(\d+)/pdf)", Auth::User,
        [this, readableSheet](Call& c) {
            std::map<std::string, std::string> pictures;
            std::map<std::string, PdfOverlay> overlays;
            std::string html;
            std::int64_t spreadsheetId = 0;
            {
                // Held just for the access check. Parsing, decoding and rendering run without the
                // lock, and each media below takes it again for its own lookup.
                std::lock_guard guard(lock());
                spreadsheetId = readableSheet(c, Access::Public).spreadsheetId;
            }
            const json body = c.body();
            html = textOf(body, "html");
            // These keys become names of files beside the page, so the pattern allows neither a
            // slash nor a dot.
            static const std::regex key("[A-Za-z0-9_-]{1,100}");
            if (auto it = body.find("images"); it != body.end() && !it->is_null()) {
                if (!it->is_object()) fail(400, "\"images\" must be an object");
                for (const auto& [name, value] : it->items()) {
                    if (!std::regex_match(name, key) || !value.is_string())
                        fail(400, "an image is a key and Base64 text");
                    pictures[name] = base64Decode(value.get<std::string>());
                }
            }
            if (auto it = body.find("overlays"); it != body.end() && !it->is_null()) {
                if (!it->is_object()) fail(400, "\"overlays\" must be an object");
                for (const auto& [name, value] : it->items()) {
                    if (!std::regex_match(name, key) || !value.is_object())
                        fail(400, "an overlay is a key and an object");
                    std::smatch m;
                    const std::string media = textOf(value, "media");
                    if (!std::regex_match(media, m, kMediaReferenceWhole))
                        fail(400, "an overlay's media is _media_ and digits");
                    // Stays empty when the media is not linked to this spreadsheet or its file
                    // cannot be read. The overlay is passed on all the same, with an empty picture
                    // under it.
                    std::optional<std::string> picture;
                    {
                        std::lock_guard guard(lock());
                        if (storage().direct()->mediaLinked(spreadsheetId, std::stoll(m[1].str())))
                            picture = readJobFile(mediaPath(std::stoll(m[1].str()), false));
                    }
                    // The marker layer is laid over the stored picture by the renderer, in its render
                    // place: decoding a stranger's pictures costs time and memory that only the
                    // render's limits bound.
                    overlays[name] = PdfOverlay{picture.value_or(std::string()), base64Decode(textOf(value, "png"))};
                }
            }
            // The document names stored media "media:_media_N" and the plans sent with it
            // "local:KEY"; both become files beside the page.
            std::string page;
            // The second group has the same form as the keys above, so a reference can only lead
            // to a plain file name. src="local:plan1" becomes src="plan1", and
            // src="media:_media_7" becomes src="m_media_7".
            static const std::regex source(R"re(src="(media|local):([A-Za-z0-9_-]{1,100})")re");
            std::size_t last = 0;
            for (std::sregex_iterator it(html.begin(), html.end(), source), end; it != end; ++it) {
                const std::smatch& m = *it;
                // The text between two matches is copied unchanged, and the rest after the last
                // match is added behind the loop.
                page.append(html, last, std::size_t(m.position(0)) - last);
                last = std::size_t(m.position(0) + m.length(0));
                std::string file = m[2].str();
                std::smatch id;
                const std::string reference = m[2].str();
                if (m[1].str() == "media") {
                    file = "m" + reference;
                    // A stored media is loaded once, however often the page shows it. A picture or
                    // overlay that the client sent under the same name, such as "m_media_7", is
                    // used instead of the stored file.
                    if (!pictures.count(file) && !overlays.count(file) &&
                        std::regex_match(reference, id, kMediaReferenceWhole)) {
                        std::optional<std::string> bytes;
                        std::lock_guard guard(lock());
                        // A media that is not linked to this spreadsheet is not loaded; the page
                        // then names a file that is not there.
                        if (storage().direct()->mediaLinked(spreadsheetId, std::stoll(id[1].str())))
                            bytes = readJobFile(mediaPath(std::stoll(id[1].str()), false));
                        if (bytes) pictures[file] = std::move(*bytes);
                    }
                }
                page += "src=\"" + file + "\"";
            }
            page.append(html, last, std::string::npos);
            c.sendBytes(200, renderPdf(options(), page, pictures, overlays, c.me().id), "application/pdf");
        },
        Locking::Handler);

    // ---- whole spreadsheet archives ----

    route("GET", R"(spreadsheets/(\d+)/export/zip)", Auth::User, [this](Call& c) {
        const auto id = c.id(1);
        const auto tx = storage().direct();
        require(*tx, id, c.me(), Access::View);
        const auto spreadsheet = tx->spreadsheet(id);
        if (!spreadsheet) fail(404, "spreadsheet not found");
        holdExportTurn(c.me().id);
        ojson manifest{{"format", "gridlark-spreadsheet"},
                       {"formatVersion", 1},
                       {"name", spreadsheet->name},
                       {"description", spreadsheet->description.value_or("")},
                       {"language", spreadsheet->language.value_or("")}};
        // Written only when the spreadsheet has one, so the absence of the key keeps its meaning.
        if (spreadsheet->appVersion) manifest["appVersion"] = *spreadsheet->appVersion;
        std::vector<ZipEntry> entries;
        ojson sheetList = ojson::array();
        int n = 0;
        for (const auto& sheet : sheets().sheetsOf(id)) {
            // Entries are numbered, "sheets/0.json", "sheets/1.json" and so on, and the manifest
            // ties each one to its sheet's name. The sheet's name thus never has to serve as a
            // path.
            const std::string entry = "sheets/" + std::to_string(n++) + ".json";
            sheetList.push_back({{"name", sheet.name}, {"entry", entry}});
            entries.push_back({entry, sheets().rowsJson(sheet.id)});
        }
        manifest["sheets"] = sheetList;
        ojson mediaList = ojson::array();
        for (const auto mediaId : tx->mediaOf(id)) {
            auto bytes = readJobFile(mediaPath(mediaId, false));
            // A media whose file cannot be read is left out of the list and of the archive alike,
            // since the import refuses a manifest that names an entry the archive lacks.
            if (!bytes) continue;
            const std::string entry = "media/" + std::to_string(mediaId);
            // The id is written as text, the form in which the import reads it back.
            mediaList.push_back({{"id", std::to_string(mediaId)}, {"entry", entry}});
            entries.push_back({entry, std::move(*bytes)});
        }
        manifest["media"] = mediaList;
        // The manifest is finished last, because it lists the sheets and media gathered above, but
        // it is put first in the archive.
        entries.insert(entries.begin(), ZipEntry{"manifest.json", manifest.dump(2)});
        c.sendBytes(200, writeZip(entries), "application/zip");
    });

    // The archive is unpacked and read before the lock is taken: only the writes hold up others.
    route(
        "POST", "spreadsheets/import/zip", Auth::User,
        [this](Call& c) {
            if (!c.req.is_multipart_form_data() || !c.req.has_file("file"))
                fail(400, "a multipart part named file is required");
            // One entry is unpacked at a time, and a sheet's rows are read from it into packed
            // rows before the next: the archive never lies in memory unpacked whole.
            // The part as the request holds it: the library's own getter answers a copy.
            const std::string& bytes = c.req.files.find("file")->second.content;
            ZipReader archive(bytes, kArchiveLimits);
            // Each entry is read once: an entry named many times would be stored as many times.
            std::set<std::string> named;
            auto entryData = [&](const std::string& name) {
                if (!archive.has(name)) fail(400, "the archive lacks " + name);
                if (!named.insert(name).second) fail(400, "the manifest names " + name + " twice");
                return archive.read(name);
            };
            // Parsed without exceptions: text that is not JSON gives a value that is no object,
            // and the test below refuses it.
            const json manifest = json::parse(entryData("manifest.json"), nullptr, false);
            if (!manifest.is_object() || optTextOf(manifest, "format") != "gridlark-spreadsheet")
                fail(400, "not a Gridlark spreadsheet archive");
            // Read before anything is written: a field of the wrong type refuses the archive.
            const std::string description = optTextOf(manifest, "description").value_or("");
            const std::string language = optTextOf(manifest, "language").value_or("en");
            const std::string name = textOf(manifest, "name");
            // The same bounds as for a name typed by a user: not blank and at most 200 bytes.
            if (name.find_first_not_of(" \t") == std::string::npos || name.size() > 200)
                fail(400, "the archive's name is not usable");
            auto sheetsIt = manifest.find("sheets");
            if (sheetsIt == manifest.end() || !sheetsIt->is_array()) fail(400, "the manifest lists no sheets");
            static const std::regex sheetName("[A-Za-z0-9_]{1,100}");
            std::vector<std::pair<std::string, PackedRows>> sheetData;
            std::set<std::string> seen;
            for (const auto& sheet : *sheetsIt) {
                if (!sheet.is_object()) fail(400, "a sheet of the manifest is not an object");
                const std::string code = textOf(sheet, "name");
                // A name that comes twice is refused, because both entries would be written to the
                // same sheet and the later would replace the earlier.
                if (!std::regex_match(code, sheetName) || !seen.insert(code).second)
                    fail(400, "a sheet name is not usable");
                // Read as it is unpacked: the entry's text is never held whole beside its rows.
                const std::string entry = textOf(sheet, "entry");
                // The checks of entryData are made again here, as that helper returns the whole
                // text of an entry and this one is to be streamed.
                if (!archive.has(entry)) fail(400, "the archive lacks " + entry);
                if (!named.insert(entry).second) fail(400, "the manifest names " + entry + " twice");
                // Owns the buffer that the stream on the next line reads from, so it must be
                // declared before it and live as long.
                const auto unpacked = archive.stream(entry);
                std::istream text(unpacked.get());
                sheetData.emplace_back(code, readSheetRows(text, archive.statedSize(entry)));
            }
            std::vector<std::pair<std::string, std::string>> media;
            if (auto it = manifest.find("media"); it != manifest.end() && !it->is_null()) {
                if (!it->is_array()) fail(400, "the manifest's media is not a list");
                for (const auto& item : *it) {
                    if (!item.is_object()) fail(400, "a media of the manifest is not an object");
                    const std::string oldId = textOf(item, "id");
                    // The id stays text and later serves as the key for the digits found in cells:
                    // an id "007" matches "_media_007" but not "_media_7".
                    if (!isDigits(oldId)) fail(400, "a media id is digits");
                    if (std::any_of(media.begin(), media.end(), [&](const auto& m) { return m.first == oldId; }))
                        fail(400, "the manifest names media " + oldId + " twice");
                    media.emplace_back(oldId, entryData(textOf(item, "entry")));
                }
            }
            // Runs parallel to media: thumbnails[i] belongs to media[i], so both must keep the
            // same order until the files are stored.
            std::vector<ImportedThumbnail> thumbnails;
            thumbnails.reserve(media.size());
            {
                // The block ends the drawing before the lock below is taken, so slow pictures hold
                // up no other call.
                auto drawing = startImportThumbnails(c.me().id);
                for (const auto& [oldId, bytes] : media) thumbnails.push_back(importThumbnail(drawing, bytes));
            }
            std::lock_guard guard(lock());
            const auto tx = storage().write();
            FilesOfWrite files;
            const std::string distinctName = jobsDistinctSpreadsheetName(*tx, name, c.me().id);
            const auto id = createSpreadsheet(*tx, distinctName, description, language, c.me().id);
            std::map<std::string, std::int64_t> newIds;
            for (std::size_t i = 0; i < media.size(); ++i) {
                auto& [oldId, bytes] = media[i];
                newIds[oldId] = storeMedia(*tx, id, bytes, thumbnails[i].bytes, thumbnails[i].later);
                // Swapping with an empty string frees the picture's memory at once, where clear()
                // could keep it reserved. The bytes are not needed again after storeMedia.
                std::string().swap(bytes);
            }
            Batch batch;
            batch.revision = nextRevision(*tx);
            for (auto& [code, rows] : sheetData) {
                // One search through the packed text spares sheets without references from being
                // unpacked. Without any media in the manifest there is nothing to map, and the
                // cells stay as they are.
                if (!newIds.empty() && rows.text().find("_media_") != std::string_view::npos) {
                    PackedRows renamed;
                    rows.forEach([&](Cells&& cells) {
                        // Packed rows are not edited in place, so every cell is added to a new
                        // set, changed or not, and each row is closed after its last cell.
                        for (const auto& cell : cells) renamed.addCell(replaceMediaIds(cell, newIds));
                        renamed.endRow();
                    });
                    rows = std::move(renamed);
                }
                // The new spreadsheet may already have a sheet of this name from its creation;
                // that one is then filled instead of a second being created.
                const auto existing = sheets().sheetByName(id, code);
                const auto sheetId = existing ? existing->id : sheets().createSheet(batch, id, code);
                sheets().replaceRows(batch, sheetId, std::move(rows));
            }
            try {
                // The batch is finished and the spreadsheet touched with the same revision before
                // the commit, and the files are marked as kept only after it. On a failure in
                // between, the batch is aborted and the files are not confirmed.
                sheets().finish(batch);
                touchSpreadsheet(*tx, id, batch.revision);
                tx->commit();
                files.kept();
            } catch (...) {
                sheets().abort(batch);
                throw;
            }
            c.send(200, spreadsheetJson(*storage().direct(), id, c.me()));
        },
        Locking::Handler);
}

}  // namespace gridlark::server
