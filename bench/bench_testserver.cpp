// The local service measured end to end over HTTP on loopback: a batch of 100 row updates on a
// 100,000-row sheet, a full synchronisation of that sheet (10 columns), a delta of 10 changes,
// the media references of that sheet for an export, 2,000 rows put in across it, and (with
// --load SECONDS) 20 concurrent clients making mixed calls, with p50 and p99 latency. With
// --memory, the peak memory one large batch, rows call or archive import takes, against the size
// of its body.
#include "archive.h"
#include "service.h"
#include "sheet_store.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace {

using gridlark::server::json;

// Both the size asked of the service for its large sheet and the range the benchmarks draw keys
// and row indexes from, so the two stay in step when it changes. The benchmark names and printed
// labels carry the figure as text and don't follow it.
constexpr int kRows = 100000;

// The data checksum a client holding every sheet of a spreadsheet (its answer, `dto`) sends.
std::string checksumOf(const json& dto) {
    // Each entry is a sheet's name and its revision, and the pair's order (name first, then
    // revision) is what the sort below uses, so the result doesn't depend on the order the answer
    // lists sheets in.
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& s : dto.at("sheets")) {
        // The first 26 characters hold a timestamp down to microseconds, and a zone or other
        // suffix after them is dropped.
        std::string revision = s.at("updatedAt").get<std::string>().substr(0, 26);
        // When the last three digits are zero the revision is cut to milliseconds:
        // "2024-02-02T10:11:12.345000" becomes "2024-02-02T10:11:12.345", while "...12.345678"
        // keeps its 26 characters. A different form here would give a different hash for the same
        // data.
        if (revision.substr(23) == "000") revision.resize(23);
        entries.emplace_back(s.at("name"), revision);
    }
    std::sort(entries.begin(), entries.end());
    std::string text;
    // Two sheets A and B give "A:revision|B:revision|", with the closing bar after the last one
    // too.
    for (const auto& [name, revision] : entries) text += name + ":" + revision + "|";
    return gridlark::server::sha256Hex(text);
}

// Runs a real service in this process, on a thread of its own and in a temporary directory, and
// logs in as the demo user. The members are destroyed in reverse order, so the directory, declared
// first, is removed only after the service that uses it is gone.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<gridlark::server::Service> service;
    std::thread thread;
    int port = 0;
    std::string token;
    long long spreadsheet = 0, sheet = 0;

    Fixture() {
        gridlark::server::Options options;
        options.dataDir = dir.path().toStdString();
        options.seed = "users";
        options.adminPassword = "bench-admin-1";
        options.demoPassword = "bench-demo-1";
        options.largeRows = kRows;
        // The service's own variable: a PostgreSQL database to measure on instead of SQLite.
        if (const char* url = std::getenv("GRIDLARK_DATABASE_URL"); url && *url) options.database = url;
        // Order matters here: bind gives the port every client needs, then listen, which blocks,
        // goes to its own thread, and only then can the login below be sent.
        service = std::make_unique<gridlark::server::Service>(options);
        port = service->bind();
        thread = std::thread([this] { service->listen(); });
        auto reply =
            client().Post("/v1/auth/login", R"({"username":"demo","password":"bench-demo-1"})", "application/json");
        // Kept for the whole run: headers() puts it in every authorised request, and memoryPerBody
        // writes it into its hand-made request head.
        token = json::parse(reply->body).at("token");
        const json list = json::parse(get("/v1/spreadsheets"));
        // The large sheet is found by its names in the catalogue, not by fixed ids. Both ids stay
        // 0 when the names don't match, so a renamed seed shows up as refused requests, not as an
        // error here.
        for (const auto& s : list)
            if (s.at("name") == "Grand tableau") {
                spreadsheet = s.at("id");
                for (const auto& sh : s.at("sheets"))
                    if (sh.at("name") == "ROWS") sheet = sh.at("id");
            }
    }
    ~Fixture() {
        // stop has to come before join: the thread ends only when listen returns, and a thread
        // destroyed without being joined would terminate the process.
        service->stop();
        thread.join();
    }
    // A new client for each call, so callers share no connection state. The 60 second read timeout
    // leaves room for the slow answers on the large sheet.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        return c;
    }
    httplib::Headers headers() const { return {{"Authorization", "Bearer " + token}}; }
    // Gives the body whatever the status, and an empty string when no answer came. Callers that
    // parse the result then get an exception from the JSON parser.
    std::string get(const std::string& path) const {
        auto r = client().Get(path.c_str(), headers());
        return r ? r->body : std::string();
    }
    // Reads the spreadsheet again at each call, because a write can change the revisions the
    // checksum is made of.
    std::string checksum() const {
        return checksumOf(json::parse(get("/v1/spreadsheets/" + std::to_string(spreadsheet))));
    }
    // Sends one batch and gives its HTTP status, or 0 when no answer came. An empty sum means the
    // large spreadsheet, whose checksum is then read first; a batch on another spreadsheet must
    // pass its own.
    int batch(const json& operations, const std::string& sum = {}) const {
        httplib::Headers h = headers();
        h.emplace("Gridlark-Data-Checksum", sum.empty() ? checksum() : sum);
        auto r =
            client().Post("/v1/sheets/batchUpdate", h, json{{"operations", operations}}.dump(), "application/json");
        return r ? r->status : 0;
    }
    // Makes random updates of the large sheet's rows, each naming its row by key ("L0" to
    // "L99999"). A row may be drawn twice in one batch. Callers seed the generator with a
    // constant, so each run sends the same sequence.
    json updates(int count, std::mt19937& random) const {
        json ops = json::array();
        for (int i = 0; i < count; ++i) {
            const int row = int(random() % kRows);
            // Appended rather than concatenated: GCC 12 warns wrongly about `"L" + to_string` here.
            std::string key = "L", text = "Élément modifié ";
            key.append(std::to_string(row));
            text.append(std::to_string(random()));
            ops.push_back(
                {{"type", "UPDATE_ROW"},
                 {"sheetId", sheet},
                 {"values", {key, text, "1", "2024-02-02", "Ligne une\nligne deux", "3", "Zoë", "crème", "x", "y"}}});
        }
        return ops;
    }
};

// Built at the first call and shared by all that follows, so every benchmark sees the rows changed
// by those before it. Callers fetch it ahead of their timing loop, which keeps the start of the
// service out of the figures.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_Batch100UpdatesOn100kRows(benchmark::State& state) {
    auto& f = fixture();
    std::mt19937 random(1);
    for (auto _ : state) {
        // Drawing the updates and reading the checksum stay outside the timing. The checksum is
        // read in each iteration, since the batch before it changed the sheet.
        state.PauseTiming();
        const json ops = f.updates(100, random);
        const std::string sum = f.checksum();
        httplib::Headers h = f.headers();
        h.emplace("Gridlark-Data-Checksum", sum);
        auto c = f.client();
        state.ResumeTiming();
        // The timed part covers writing the operations out as JSON and opening the connection, as
        // the client connects at its first request.
        auto r = c.Post("/v1/sheets/batchUpdate", h, json{{"operations", ops}}.dump(), "application/json");
        if (!r || r->status != 200) state.SkipWithError("batch refused");
    }
}
// The count is fixed, so the changes left to later benchmarks are known: 30 iterations of 100 make
// 3,000 updates.
BENCHMARK(BM_Batch100UpdatesOn100kRows)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_FullSync100kRowsBy10(benchmark::State& state) {
    auto& f = fixture();
    const std::string body = json{{"sheetId", f.sheet}}.dump();
    // Size of the last accepted answer, reported below in millions of bytes. It stays 0 when every
    // call was refused.
    std::size_t bytes = 0;
    for (auto _ : state) {
        // No lastKnownVersion is sent, which is what makes this a full synchronisation; the delta
        // benchmark sends one.
        auto r = f.client().Post("/v1/sheets/sync", f.headers(), body, "application/json");
        if (!r || r->status != 200)
            state.SkipWithError("sync refused");
        else
            bytes = r->body.size();
    }
    state.counters["MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_FullSync100kRowsBy10)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DeltaOf10Changes(benchmark::State& state) {
    auto& f = fixture();
    std::mt19937 random(2);
    // The version a client holds after reading the sheet once.
    auto versionOf = [](const std::string& body) {
        // The version is picked out of the text so that a whole sheet needn't be parsed for one
        // number. The searched mark is 10 characters long, hence at + 10, and stoll stops at the
        // first character that isn't a digit.
        const auto at = body.find("\"version\":");
        return std::stoll(body.substr(at + 10));
    };
    long long version = versionOf(
        f.client().Post("/v1/sheets/sync", f.headers(), json{{"sheetId", f.sheet}}.dump(), "application/json")->body);
    for (auto _ : state) {
        state.PauseTiming();
        // Ten updates made while the clock is stopped, so that the next call has something to
        // bring back. If the same row is drawn twice, fewer than ten distinct rows have changed.
        f.batch(f.updates(10, random));
        const std::string body = json{{"sheetId", f.sheet}, {"lastKnownVersion", version}}.dump();
        auto c = f.client();
        state.ResumeTiming();
        auto r = c.Post("/v1/sheets/sync", f.headers(), body, "application/json");
        // A full answer would also have status 200, so the flag is checked as well: without this
        // the benchmark could time full synchronisations under the name of a delta.
        if (!r || r->status != 200 || r->body.find("\"isFullSync\":false") == std::string::npos) {
            state.SkipWithError("no delta");
            // Leaving the loop is needed, as the line below would read a version from a reply that
            // may not exist.
            break;
        }
        // Moving the version on keeps each delta to the changes of its own iteration. With the
        // first version kept, the tenth call would cover 100 updates and not 10.
        version = versionOf(r->body);
    }
}
BENCHMARK(BM_DeltaOf10Changes)->Unit(benchmark::kMillisecond)->Iterations(30);

// The media an export of the whole large sheet carries: every cell is looked at once.
void BM_ExportMediasOf100kRows(benchmark::State& state) {
    auto& f = fixture();
    const std::string path = "/v1/sheets/" + std::to_string(f.sheet) + "/export/medias";
    for (auto _ : state) {
        auto r = f.client().Get(path.c_str(), f.headers());
        if (!r || r->status != 200) state.SkipWithError("export refused");
    }
}
BENCHMARK(BM_ExportMediasOf100kRows)->Unit(benchmark::kMillisecond)->Iterations(5);

// 2,000 rows put in at places spread over the large sheet, in one batch: the sheet's rows move
// once for them all, not once for each.
void BM_Insert2000RowsAcross100kRows(benchmark::State& state) {
    auto& f = fixture();
    // Runs on across iterations, so the keys never repeat: five iterations use N0 to N9999.
    int next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        json entries = json::array();
        for (int i = 0; i < 2000; ++i, ++next) {
            std::string key = "N";
            key.append(std::to_string(next));
            // Steps of 7919 taken modulo the row count spread the places: 0, 7919, 15838 and so on
            // to 95028, then 2947. As 7919 shares no factor with 100,000, no index comes twice
            // within a batch. The largest product, 9999 * 7919, is about 79 million and fits an
            // int.
            entries.push_back({{"rowIndex", (next * 7919) % kRows}, {"values", {key, "inséré", "1"}}});
        }
        const json ops = json::array({{{"type", "INSERT_ROWS"}, {"sheetId", f.sheet}, {"insertRows", entries}}});
        httplib::Headers h = f.headers();
        h.emplace("Gridlark-Data-Checksum", f.checksum());
        auto c = f.client();
        state.ResumeTiming();
        auto r = c.Post("/v1/sheets/batchUpdate", h, json{{"operations", ops}}.dump(), "application/json");
        if (!r || r->status != 200) state.SkipWithError("insertion refused");
    }
}
// Five iterations leave 10,000 more rows in the sheet, which the deletions registered after it
// then work on.
BENCHMARK(BM_Insert2000RowsAcross100kRows)->Unit(benchmark::kMillisecond)->Iterations(5);

// A selection of 100 rows spread over the large sheet deleted in one batch. Last of the
// benchmarks: the rows it removes are gone for the others.
void BM_Delete100RowsOf100kRows(benchmark::State& state) {
    auto& f = fixture();
    // Kept across iterations so that each batch names rows not yet deleted. 997 shares no factor
    // with 100,000, so the 1,000 keys used are all different: L0, L997 and so on to L99700, then
    // L697. Repeats would begin only after 100,000 keys.
    int next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        json entries = json::array();
        for (int i = 0; i < 100; ++i, ++next) {
            std::string key = "L";
            key.append(std::to_string((next * 997) % kRows));
            entries.push_back({{"sheetId", f.sheet}, {"expectedId", key}});
        }
        // The operation's own sheetId is 0 because each entry names its sheet.
        const json ops = json::array({{{"type", "DELETE_ROWS"}, {"sheetId", 0}, {"deleteRows", entries}}});
        httplib::Headers h = f.headers();
        h.emplace("Gridlark-Data-Checksum", f.checksum());
        auto c = f.client();
        state.ResumeTiming();
        auto r = c.Post("/v1/sheets/batchUpdate", h, json{{"operations", ops}}.dump(), "application/json");
        if (!r || r->status != 200) state.SkipWithError("deletion refused");
    }
}
// Benchmarks run in the order they are registered, so this line must stay after the others. It
// takes out 10 times 100 rows.
BENCHMARK(BM_Delete100RowsOf100kRows)->Unit(benchmark::kMillisecond)->Iterations(10);

// ---- memory held by one request, against the size of its body ----

// A field of /proc/self/status, in bytes ("VmRSS", or "VmHWM" for the peak since the last reset).
double statusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    // A line reads like "VmRSS:   123456 kB": stod skips the blanks after the colon and stops
    // before the unit, and the factor 1024 turns it into bytes. A field that isn't there gives 0.
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(line.find(':') + 1)) * 1024.0;
    return 0;
}

// One request sent straight from its bytes, so that no client copy of the body is measured with
// the service; returns the status.
int sendRaw(int port, const std::string& head, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return 0;
    }
    for (const std::string* part : {&head, &body})
        for (std::size_t sent = 0; sent < part->size();) {
            // send may take only part of what it is given, so the loop goes on from the count
            // already sent. MSG_NOSIGNAL turns a connection closed by the other side into an error
            // return; the default signal would end the whole process.
            const ssize_t n = ::send(fd, part->data() + sent, part->size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += std::size_t(n);
        }
    std::string answer;
    char buffer[4096];
    // Only the status line is awaited; the rest of the answer is left unread, so it takes no
    // memory here. It can arrive in pieces, hence the search through all that was received so far.
    while (answer.find("\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, std::size_t(n));
    }
    ::close(fd);
    const auto space = answer.find(' ');
    // In "HTTP/1.1 200 OK" the number starts just after the first blank, and atoi stops at the
    // next one.
    return space == std::string::npos ? 0 : std::atoi(answer.c_str() + space + 1);
}

// Rows as the application writes them: ten columns of short texts, a key first.
json benchRows(int count, int seed) {
    json rows = json::array();
    for (int i = 0; i < count; ++i)
        rows.push_back({"M" + std::to_string(seed) + "-" + std::to_string(i), "Élément " + std::to_string(i * 7),
                        std::to_string(i % 1000), "2024-02-02", "Ligne une\nligne deux", "3", "Zoë", "crème brûlée",
                        "x", "_media_" + std::to_string(i % 50)});
    return rows;
}

// Peak memory of the process while the service handles one request, over the memory it held
// before, against the body's size. Printed as a table; the target is at most 4 times the body.
void memoryPerBody() {
    auto& f = fixture();
    std::cout << "memory held by one request (peak over before), against its body:\n";
    int spreadsheetSeed = 0;
    // Sends one request and prints its line of the table. The service runs in this process, so the
    // process's own figures include it. The body already exists when "before" is read and so isn't
    // part of the peak. Extra headers must each end with a line break, and may be empty.
    auto measure = [&](const std::string& what, const std::string& path, std::string headers, const std::string& body,
                       const std::string& contentType, std::size_t unpacked = 0) {
        headers += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + f.token +
                                 "\r\n" + headers + "Connection: close\r\n\r\n";
        ::malloc_trim(0);
        // Writing 5 resets the peak to the memory held now. The stream is a temporary, so it is
        // closed, and the write done, before the next line reads the figure. The trim above first
        // returns free heap to the system; otherwise the request could reuse it without the peak
        // rising.
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
        const double before = statusBytes("VmRSS");
        const auto started = std::chrono::steady_clock::now();
        const int status = sendRaw(f.port, head, body);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double peak = statusBytes("VmHWM") - before;
        std::cout << "  " << what << ": status " << status << ", body " << double(body.size()) / 1e6 << " MB";
        if (unpacked) std::cout << " (" << double(unpacked) / 1e6 << " MB unpacked)";
        std::cout << ", peak +" << peak / 1e6 << " MB = " << peak / double(body.size()) << "x the body, " << seconds
                  << " s\n";
    };
    // Makes an empty spreadsheet under a new name, stores its id through the reference and returns
    // the id of its first sheet. Each measure thus starts from data no earlier one has touched.
    auto freshSheet = [&](long long& spreadsheet) {
        httplib::Headers h = f.headers();
        const std::string name = "Mesure " + std::to_string(++spreadsheetSeed);
        auto created =
            f.client().Post("/v1/spreadsheets", h, json{{"name", name}, {"description", ""}, {"language", "fr"}}.dump(),
                            "application/json");
        spreadsheet = json::parse(created->body).at("id");
        const json dto = json::parse(f.get("/v1/spreadsheets/" + std::to_string(spreadsheet)));
        return dto.at("sheets").at(0).at("id").get<long long>();
    };
    // Called among the arguments of measure, so the read and its parsing are over before the peak
    // is reset.
    auto sumOf = [&](long long spreadsheet) {
        return checksumOf(json::parse(f.get("/v1/spreadsheets/" + std::to_string(spreadsheet))));
    };
    // Each size is twice the one before, so a steady ratio in the table means memory grows in line
    // with the body.
    for (const int rows : {50000, 100000, 200000, 400000}) {
        long long spreadsheet = 0;
        const long long sheet = freshSheet(spreadsheet);
        const json ops = json::array({{{"type", "APPEND_ROWS"}, {"sheetId", sheet}, {"rows", benchRows(rows, rows)}}});
        measure("batch of " + std::to_string(rows) + " rows", "/v1/sheets/batchUpdate",
                "Gridlark-Data-Checksum: " + sumOf(spreadsheet) + "\r\n", json{{"operations", ops}}.dump(),
                "application/json");
    }
    {
        long long spreadsheet = 0;
        const long long sheet = freshSheet(spreadsheet);
        measure("rows call of 100000 rows", "/v1/sheets/" + std::to_string(sheet) + "/rows/multiple",
                "Gridlark-Data-Checksum: " + sumOf(spreadsheet) + "\r\n", json{{"rows", benchRows(100000, 7)}}.dump(),
                "application/json");
    }
    // One row updated by its key right after some two million one-cell rows were appended to a
    // sheet whose rows were found by key before (the update builds the key index again), then
    // after as many were appended to the schema sheet (the key columns are read from it again).
    for (const bool schema : {false, true}) {
        long long spreadsheet = 0;
        const long long outline = freshSheet(spreadsheet);
        // The new spreadsheet's first sheet is the schema sheet, so a data sheet is created beside
        // it, and its id is then looked up by name.
        const json created = json::array(
            {{{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheet}, {"sheetName", "DONNEES"}}});
        f.batch(created, sumOf(spreadsheet));
        long long sheet = 0;
        const json dto = json::parse(f.get("/v1/spreadsheets/" + std::to_string(spreadsheet)));
        for (const auto& listed : dto.at("sheets"))
            if (listed.at("name") == "DONNEES") sheet = listed.at("id");
        // The inner json::array calls are needed: a braced list of pairs that each start with a
        // string would become an object with the keys k1 and k2. The update in the same batch
        // makes the service look a row up by key before the large append.
        const json keyed = json::array({{{"type", "APPEND_ROWS"},
                                         {"sheetId", sheet},
                                         {"rows", json::array({json::array({"k1", "a"}), json::array({"k2", "b"})})}},
                                        {{"type", "UPDATE_ROW"}, {"sheetId", sheet}, {"values", {"k2", "B"}}}});
        if (f.batch(keyed, sumOf(spreadsheet)) != 200) std::cout << "  (the keyed rows were refused)\n";
        // The large append goes to the data sheet in the first pass and to the schema sheet in the
        // second; the update that follows is on the data sheet both times.
        const long long target = schema ? outline : sheet;
        std::string body =
            R"({"operations":[{"type":"APPEND_ROWS","sheetId":)" + std::to_string(target) + R"(,"rows":[)";
        // The body is written as text, with no JSON tree of two million rows built on the client
        // side. Each row after the first adds 11 characters, so reaching 25,165,824 bytes takes
        // about 2.3 million rows.
        for (std::size_t count = 0; body.size() < (24u << 20); ++count)
            body += count ? R"(,["abcdef"])" : R"(["abcdef"])";
        // Closes, in order, the rows, the operation, the list of operations and the whole object.
        body += "]}]}";
        const std::string where = schema ? " to the schema sheet" : "";
        measure("batch of 24 MB of one-cell rows" + where, "/v1/sheets/batchUpdate",
                "Gridlark-Data-Checksum: " + sumOf(spreadsheet) + "\r\n", body, "application/json");
        // This body is tiny, so its ratio comes out huge; the peak in MB is the figure to read on
        // this line.
        const json update = json::array({{{"type", "UPDATE_ROW"}, {"sheetId", sheet}, {"values", {"k1", "A"}}}});
        measure("  then one row updated by key", "/v1/sheets/batchUpdate",
                "Gridlark-Data-Checksum: " + sumOf(spreadsheet) + "\r\n", json{{"operations", update}}.dump(),
                "application/json");
    }
    // A whole spreadsheet archive of two large sheets, as an export writes it.
    for (const int rows : {50000, 150000}) {
        // The same text fills both sheets of the archive, which is why the unpacked size given to
        // measure is twice its length. The ratio is still taken against the body as sent.
        const std::string sheetText = benchRows(rows, 3).dump();
        const json manifest{
            {"format", "gridlark-spreadsheet"},
            {"formatVersion", 1},
            {"name", "Import mesuré"},
            {"description", ""},
            {"language", "fr"},
            {"sheets", {{{"name", "A"}, {"entry", "sheets/0.json"}}, {{"name", "B"}, {"entry", "sheets/1.json"}}}}};
        const std::string archive = gridlark::server::writeZip(
            {{"manifest.json", manifest.dump()}, {"sheets/0.json", sheetText}, {"sheets/1.json", sheetText}});
        const std::string boundary = "----gridlark-bench-boundary";
        // A multipart body written by hand: each delimiter is the boundary with two dashes in
        // front, and the last one has two more behind it.
        const std::string body = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n" +
                                 archive + "\r\n--" + boundary + "--\r\n";
        measure("archive import of 2 x " + std::to_string(rows) + " rows", "/v1/spreadsheets/import/zip", "", body,
                "multipart/form-data; boundary=" + boundary, 2 * sheetText.size());
    }
}

// Clients (20 unless told) in a loop of mixed calls, each on a small spreadsheet of its own that
// it writes and reads, all of them reading the shared large sheet now and then. Half keep their
// connection alive between calls as the application does, half open one per call. Every failed call is
// counted and shown by kind and cause; the run fails when there is any.
int load(int seconds, int clientCount) {
    auto& f = fixture();
    // In the order of the enum below, whose values index this table: a kind added to one must be
    // added at the same place in the other.
    static const char* const kKinds[] = {
        "catalogue", "append row",       "update row", "sync own sheet", "delta of large sheet",
        "health",    "read spreadsheet", "set-up"};
    // SetUp must stay the last real kind: the loop draws modulo KindCount - 1, which gives 0 to 6,
    // and so never picks it.
    enum Kind { Catalogue, Append, Update, SyncOwn, DeltaLarge, Health, Read, SetUp, KindCount };
    std::mutex mutex;
    std::vector<double> latencies;
    std::map<std::string, int> failures;  // "kind: cause" -> count
    // Fixed before the clients start, so their set-up counts against the duration. It is checked
    // only between calls, so a call under way at the end is finished and counted.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    long long largeVersion = 0;
    {
        const std::string body =
            f.client()
                .Post("/v1/sheets/sync", f.headers(), json{{"sheetId", f.sheet}}.dump(), "application/json")
                ->body;
        // Read once and never moved on: the clients write only to their own spreadsheets, so it
        // stays the large sheet's current version throughout the load.
        largeVersion = std::stoll(body.substr(body.find("\"version\":") + 10));
    }
    std::vector<std::thread> clients;
    for (int n = 0; n < clientCount; ++n)
        clients.emplace_back([&, n] {
            // Seeded with the client's number, so the clients differ from each other but each
            // draws the same sequence in every run.
            std::mt19937 random(n);
            httplib::Client c("127.0.0.1", f.port);
            c.set_read_timeout(60, 0);
            c.set_keep_alive(n % 2 == 0);
            const httplib::Headers h = f.headers();
            std::vector<double> mine;
            std::map<std::string, int> failed;
            // Runs one call, keeps its duration and notes a failure under its kind. Failed calls
            // count in the latencies too, and any status from 300 up is a failure. The call's
            // result is handed back for callers that need the body.
            auto timed = [&](Kind kind, auto call) {
                const auto start = std::chrono::steady_clock::now();
                auto r = call();
                mine.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                if (!r)
                    ++failed[std::string(kKinds[kind]) + ": connection failure \"" + httplib::to_string(r.error()) +
                             "\""];
                else if (r->status >= 300)
                    ++failed[std::string(kKinds[kind]) + ": status " + std::to_string(r->status)];
                return r;
            };
            // Merges the client's own figures into the shared ones, once, under the lock. Each way
            // out of the thread's function after set-up begins goes through it, so a client that
            // gives up early still has its failures reported.
            auto finish = [&] {
                std::lock_guard guard(mutex);
                latencies.insert(latencies.end(), mine.begin(), mine.end());
                for (const auto& [what, count] : failed) failures[what] += count;
            };
            // The data checksum of the client's spreadsheet, read like any other call.
            auto sumOf = [&](long long id) {
                // Counted as a read of its own, so an append or an update adds two calls to the
                // total. If it fails, the empty text is sent as the checksum.
                auto read = timed(Read, [&] { return c.Get(("/v1/spreadsheets/" + std::to_string(id)).c_str(), h); });
                if (!read || read->status != 200) return std::string();
                return checksumOf(json::parse(read->body));
            };
            auto withSum = [&](long long id) {
                auto headers = h;
                headers.emplace("Gridlark-Data-Checksum", sumOf(id));
                return headers;
            };
            auto created = timed(SetUp, [&] {
                return c.Post(
                    "/v1/spreadsheets", h,
                    json{{"name", "Charge " + std::to_string(n)}, {"description", ""}, {"language", "fr"}}.dump(),
                    "application/json");
            });
            if (!created || created->status != 201) return finish();
            const long long mineId = json::parse(created->body).at("id");
            const json createSheet = {
                {"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", mineId}, {"sheetName", "T"}};
            // The checksum is read inside the timed function here, so this set-up time includes
            // that read, whereas the loop below reads it before the timing starts.
            auto madeSheet = timed(SetUp, [&] {
                return c.Post("/v1/sheets/batchUpdate", withSum(mineId),
                              json{{"operations", json::array({createSheet})}}.dump(), "application/json");
            });
            if (!madeSheet || madeSheet->status != 200) return finish();
            auto read = timed(SetUp, [&] { return c.Get(("/v1/spreadsheets/" + std::to_string(mineId)).c_str(), h); });
            if (!read || read->status != 200) return finish();
            long long sheetId = 0;
            const json dto = json::parse(read->body);
            for (const auto& s : dto.at("sheets"))
                if (s.at("name") == "T") sheetId = s.at("id");
            const std::string sheetPath = "/v1/sheets/" + std::to_string(sheetId);
            // Number of keys handed out so far: the appended rows are k0, k1 and so on, and an
            // update draws from those below this number.
            int keys = 0;
            while (std::chrono::steady_clock::now() < end) {
                const Kind kind = Kind(random() % (KindCount - 1));
                switch (kind) {
                case Catalogue: timed(kind, [&] { return c.Get("/v1/spreadsheets", h); }); break;
                case Append: {
                    const auto headers = withSum(mineId);
                    const json rows =
                        json::array({json::array({"k" + std::to_string(keys++), "valeur été\nligne deux", "2"})});
                    timed(kind, [&] {
                        return c.Post((sheetPath + "/rows/multiple").c_str(), headers, json{{"rows", rows}}.dump(),
                                      "application/json");
                    });
                    break;
                }
                case Update: {
                    // Nothing to update yet, and the draw below would divide by zero. No call is
                    // made and the loop draws another kind.
                    if (keys == 0) break;
                    const auto headers = withSum(mineId);
                    const json op = {
                        {"type", "UPDATE_ROW"},
                        {"sheetId", sheetId},
                        {"values",
                         {"k" + std::to_string(random() % keys), "modifiée " + std::to_string(random()), "3"}}};
                    timed(kind, [&] {
                        return c.Post("/v1/sheets/batchUpdate", headers, json{{"operations", json::array({op})}}.dump(),
                                      "application/json");
                    });
                    break;
                }
                case SyncOwn:
                    timed(kind, [&] {
                        return c.Post("/v1/sheets/sync", h, json{{"sheetId", sheetId}}.dump(), "application/json");
                    });
                    break;
                case DeltaLarge:
                    // The shared large sheet, read as a client that is up to date reads it.
                    timed(kind, [&] {
                        return c.Post("/v1/sheets/sync", h,
                                      json{{"sheetId", f.sheet}, {"lastKnownVersion", largeVersion}}.dump(),
                                      "application/json");
                    });
                    break;
                case Health: timed(kind, [&] { return c.Get("/v1/status/health"); }); break;
                // Takes the one drawn kind without a case of its own, Read.
                default: timed(Read, [&] { return c.Get(("/v1/spreadsheets/" + std::to_string(mineId)).c_str(), h); });
                }
            }
            finish();
        });
    // After the joins no client runs any more, so the shared results are read below without the
    // lock.
    for (auto& t : clients) t.join();
    std::sort(latencies.begin(), latencies.end());
    // Takes the sorted value at position p times the count, rounded down: of 200 latencies p50 is
    // the one at index 100. The min keeps the index inside the list, and an empty list gives 0.
    auto pct = [&](double p) {
        return latencies.empty() ? 0.0
                                 : latencies[std::min(latencies.size() - 1, std::size_t(p * double(latencies.size())))];
    };
    int errors = 0;
    for (const auto& [what, count] : failures) errors += count;
    std::cout << "load: " << clientCount << " clients, " << seconds << " s, " << latencies.size() << " calls, "
              << errors << " errors, p50 " << pct(0.50) << " ms, p99 " << pct(0.99) << " ms, max "
              << (latencies.empty() ? 0.0 : latencies.back()) << " ms\n";
    for (const auto& [what, count] : failures) std::cout << "  FAILED " << what << ": " << count << "\n";
    return errors;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int loadSeconds = 0, loadClients = 20;
    bool memory = false;
    // Arguments not meant for this program go on to the benchmark library, the program name first
    // among them. An option missing its value, such as a closing --load, goes there too.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--load" && i + 1 < argc)
            loadSeconds = std::atoi(argv[++i]);
        else if (std::string(argv[i]) == "--clients" && i + 1 < argc)
            loadClients = std::max(1, std::atoi(argv[++i]));
        else if (std::string(argv[i]) == "--memory")
            memory = true;
        else
            rest.push_back(argv[i]);
    }
    int count = int(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    // Memory and load come after the benchmarks and share their service, so they meet the large
    // sheet as the benchmarks left it.
    if (memory) memoryPerBody();
    const int errors = loadSeconds > 0 ? load(loadSeconds, loadClients) : 0;
    benchmark::Shutdown();
    // Only failed load calls make the exit code 1; a refused benchmark or memory request shows in
    // the printed output alone.
    return errors == 0 ? 0 : 1;
}
