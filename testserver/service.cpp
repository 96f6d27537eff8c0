#include "service.h"

#include "pdf_render.h"
#include "request_body.h"
#include "request_limits.h"
#include "row_storage_postgres.h"
#include "row_storage_sqlite.h"
#include "sheet_store.h"
#include "storage_postgres.h"
#include "storage_sqlite.h"

#include <httplib.h>
#include <sodium.h>

#include <QString>

#include <arpa/inet.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <limits>
#include <iostream>
#include <sstream>
#include <thread>
#include <utility>

namespace gridlark::server {

void fail(int status, const std::string& message) { throw HttpError{status, ojson{{"message", message}}.dump()}; }

void failCode(const std::string& errorCode) { throw HttpError{400, ojson{{"errorCode", errorCode}}.dump()}; }

bool isDigits(const std::string& text) {
    return !text.empty() && text.size() <= 18 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::filesystem::path sqliteFileOf(const Options& options) {
    if (options.database.rfind("sqlite:", 0) == 0) return options.database.substr(7);
    return options.dataDir / "gridlark.db";
}

std::string toLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string sha256Hex(const std::string& text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

std::string randomToken() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

void refuseZeroByte(std::string_view text, const char* what) {
    if (text.find('\0') != std::string_view::npos) fail(400, std::string(what) + " must not hold a 0 byte");
}

std::string textOf(const json& object, const char* key, bool required) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        if (required) fail(400, std::string("\"") + key + "\" is required");
        return {};
    }
    if (!it->is_string()) fail(400, std::string("\"") + key + "\" must be a text");
    const auto& text = it->get_ref<const std::string&>();
    refuseZeroByte(text, (std::string("\"") + key + "\"").c_str());
    return text;
}

std::optional<std::string> optTextOf(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) fail(400, std::string("\"") + key + "\" must be a text");
    const auto& text = it->get_ref<const std::string&>();
    refuseZeroByte(text, (std::string("\"") + key + "\"").c_str());
    return text;
}

std::optional<std::int64_t> optIntOf(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_integer()) fail(400, std::string("\"") + key + "\" must be an integer");
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        fail(400, std::string("\"") + key + "\" is out of range");
    return it->get<std::int64_t>();
}

std::int64_t intOf(const json& object, const char* key) {
    auto value = optIntOf(object, key);
    if (!value) fail(400, std::string("\"") + key + "\" is required");
    return *value;
}

void logLine(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard guard(mutex);
    std::cerr << "[gridlark-testserver] " << line << std::endl;
}

// ---- Call ----------------------------------------------------------------------------------

std::string Call::header(const char* name) const { return req.get_header_value(name); }

std::optional<std::string> Call::param(const char* name) const {
    if (!req.has_param(name)) return std::nullopt;
    return req.get_param_value(name);
}

std::string Call::match(int index) const {
    if (index >= int(req.matches.size())) return {};
    return req.matches[index].str();
}

std::int64_t Call::id(int index) const {
    const std::string text = match(index);
    if (!isDigits(text)) fail(400, "an id is digits only");
    return std::stoll(text);
}

json Call::body() const {
    json value = json::parse(req.body, nullptr, false);
    if (value.is_discarded()) fail(400, "the body is not JSON");
    if (!value.is_object()) fail(400, "the body is not a JSON object");
    return value;
}

json Call::bodyOrEmpty() const {
    if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
    return body();
}

void Call::send(int status, const ojson& value) {
    sendJson(status, value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// JSON is UTF-8 by its definition, but the type names its charset all the same: the HTTP library
// compresses the answers of a plain "application/json" for the clients that accept it, which on
// loopback costs both sides far more time than the bytes it saves.
void Call::sendJson(int status, std::string text) {
    sendBytes(status, std::move(text), "application/json; charset=utf-8");
}

void Call::sendBytes(int status, std::string bytes, const char* contentType) {
    res.status = status;
    // Moved, not copied: a whole sheet or an export can be tens of megabytes.
    res.body = std::move(bytes);
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", contentType);
}

// ---- turns ---------------------------------------------------------------------------------

void Turns::lock() {
    std::unique_lock guard(mutex_);
    ++waitingAlone_;
    changed_.wait(guard, [this] { return !alone_ && sharers_ == 0; });
    --waitingAlone_;
    alone_ = true;
}

void Turns::unlock() {
    {
        std::lock_guard guard(mutex_);
        alone_ = false;
    }
    changed_.notify_all();
}

void Turns::lock_shared() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return !alone_ && waitingAlone_ == 0; });
    ++sharers_;
}

void Turns::unlock_shared() {
    bool last = false;
    {
        std::lock_guard guard(mutex_);
        last = --sharers_ == 0;
    }
    if (last) changed_.notify_all();
}

Service::SharedTurn::SharedTurn(Service& service)
    : turns_(service.lock_), database_(service.databaseTurns_.get()), shared_(service.sharedTurns_) {
    if (!shared_) {
        turns_.lock();
        return;
    }
    // The database's turn first: a call waiting for it is no sharer, so a call waiting to run
    // alone waits only for the calls already at the database.
    if (database_) database_->acquire();
    try {
        turns_.lock_shared();
    } catch (...) {
        if (database_) database_->release();
        throw;
    }
}

Service::SharedTurn::~SharedTurn() {
    if (!shared_) {
        turns_.unlock();
        return;
    }
    turns_.unlock_shared();
    if (database_) database_->release();
}

// ---- Service -------------------------------------------------------------------------------

Service::Service(Options options) : options_(std::move(options)) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    hashing_ = std::make_unique<FairTurns>(std::max(1, options_.passwordHashesAtOnce),
                                           std::size_t(std::max(1, options_.passwordHashWaitersPerAccount)));
    decoyHash_ = hashPassword(randomToken(), {});
    proxies_ = std::make_unique<TrustedProxies>(options_.trustedProxies);
    // A client that goes away while its answer is written must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    // The data folder holds password hashes, every spreadsheet's rows and the mailed tokens: it and
    // everything in it are the service's user's alone, whatever the umask (main sets 077 too) and
    // whatever modes an older version left.
    ::umask(077);
#ifdef __GLIBC__
    // Blocks of a megabyte and more (request bodies, rows read from them, sheets' texts) are mapped
    // apart and given back when freed, and grow without being copied; left to itself, the
    // allocator raises that bound to the largest block freed so far, and such blocks then stay
    // held by the process after their request.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    for (const auto& dir : {options_.dataDir, mediaDir(), mailDir(), stagingDir()}) {
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    }
    LimitRules holds;
    holds.signInOfAccount = {options_.signInFailuresPerAccount, options_.signInWindow, options_.signInHold,
                             std::chrono::minutes(15)};
    holds.signInOfAddress = {options_.signInFailuresPerAddress, options_.signInWindow, options_.signInHold,
                             std::chrono::minutes(15)};
    holds.accountMails = {options_.signUpsPerAddress, std::chrono::hours(1), std::chrono::hours(1),
                          std::chrono::hours(24)};
    std::unique_ptr<RowStorage> rowStorage;
    if (pg::isPostgresTarget(options_.database)) {
        // A call in a shared turn holds one connection at a time, now and then a second (a limit
        // counted while its transaction is open), and may hold a sheet's copy while it waits for
        // one: with as many such calls as connections, every one could hold one while waiting for
        // a second, or hold a copy a call with a connection waits for. The shared turns are bounded
        // to leave kSecondConnections free; the pool opens connections only as they are needed.
        const int connections = options_.databaseConnectionsToOpen();
        databaseTurns_ = std::make_unique<std::counting_semaphore<>>(connections - Options::kSecondConnections);
        auto postgres = std::make_unique<PostgresStorage>(options_.database, holds, std::size_t(connections));
        // Each thread's transaction has a connection of its own.
        sharedTurns_ = true;
        rowStorage = std::make_unique<PostgresRowStorage>(*postgres);
        storage_ = std::move(postgres);
    } else {
        const std::filesystem::path databaseFile = sqliteFileOf(options_);
        auto sqlite = std::make_unique<SqliteStorage>(databaseFile, holds);
        rowStorage = std::make_unique<SqliteRowStorage>(sqlite->db());
        storage_ = std::move(sqlite);
        // Files an older version made readable by everyone.
        for (const std::filesystem::path& file : {databaseFile, std::filesystem::path(databaseFile.string() + "-wal"),
                                                  std::filesystem::path(databaseFile.string() + "-shm")}) {
            std::error_code absent;
            std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::replace, absent);
        }
    }
    {
        std::error_code absent;
        std::filesystem::permissions(options_.dataDir / "seed-passwords.txt",
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, absent);
    }
    storage_->migrate();
    sheets_ = std::make_unique<SheetStore>(std::move(rowStorage));
    sheets_->changeLogLimit = options_.changeLogLimit;
    sheets_->changeLogMaxAgeMicros =
        std::chrono::duration_cast<std::chrono::microseconds>(options_.changeLogMaxAge).count();
    lastRevision_ = storage_->newestRevision();
    // Other processes may run on this data folder (README.md "Several processes"): what a start
    // removes is what none of them can still be using.
    removeStrayMediaFiles();
    removeStaleStaging();
    renderClaim_ = claimRenderFolder(options_);
    clearRenderFolders(options_);

    // Slow, malformed and crowding requests are cut short by the server itself (request_limits.h).
    ConnectionLimits limits;
    limits.perHost = options_.connectionsPerHost;
    limits.workers = options_.workers;
    limits.headTime = options_.requestHeadTime;
    limits.loopbackApart = options_.loopbackAddressesApart;
    limits.proxies = *proxies_;
    auto guarded = std::make_unique<GuardedServer>(limits);
    if (!options_.tlsCertificate.empty() || !options_.tlsKey.empty()) {
        if (options_.tlsCertificate.empty() || options_.tlsKey.empty())
            throw std::runtime_error("HTTPS needs both a certificate and its key");
        guarded->useTls(options_.tlsCertificate, options_.tlsKey);
    }
    // Row writes hold their sheets (on SQLite, the whole service) for as long as their rows take to
    // store: a larger body would stall every other user of them, and is refused before it is read.
    // Every other call carries a few names and settings: what its body may hold beyond that is only
    // memory taken before it is known who sends it.
    guarded->setBodyLimit([this](const httplib::Request& req) {
        static const std::regex rowWrites(R"(/v1/sheets/(batchUpdate|\d+/rows(/multiple)?|\d+/import/apply))");
        static const std::regex files(
            R"(/v1/(media/spreadsheet/\d+|spreadsheets/import/zip|sheets/\d+/(import/extract|pdf|export/zip)))");
        if (std::regex_match(req.path, rowWrites)) return options_.maxWriteBodyBytes;
        if (std::regex_match(req.path, files)) return options_.maxBodyBytes;
        return std::min(options_.maxBodyBytes, kSmallBodyBytes);
    });
    bodiesInFlight_ = std::make_unique<InFlight>(std::max(options_.maxAccountBodyBytesInFlight, options_.maxBodyBytes),
                                                 options_.maxBodyBytesInFlight);
    exportsUnderWay_ = std::make_unique<InFlight>(kExportsPerAccount, std::size_t(std::max(2, options_.exportsAtOnce)));
    guarded->setHeadCheck(
        [this](const httplib::Request& req, std::size_t length) -> std::optional<GuardedServer::HeadRefusal> {
            if (auto refusal = checkBeforeBody(req, length))
                return GuardedServer::HeadRefusal{refusal->status, refusal->body, refusal->retryAfter};
            return std::nullopt;
        });
    http_ = std::move(guarded);
    // An answer's head and body go out in two writes: without this, the body waits for the
    // client's delayed acknowledgement of the head, some 40 ms on every call.
    http_->set_tcp_nodelay(true);
    // The listening socket is kept to widen its queue of connections once bound (see bind()).
    http_->set_socket_options([this](int socket) {
        int on = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        listenSocket_ = socket;
    });
    http_->set_payload_max_length(options_.maxBodyBytes);
    // The longest silence within a request; a whole request also has its own allowance.
    http_->set_read_timeout(10, 0);
    http_->set_write_timeout(120, 0);
    // An idle kept connection waits in the poller and holds no worker: a client between two calls
    // (over a slow link, a new connection is a round trip, and one more handshake with HTTPS)
    // finds it still open.
    http_->set_keep_alive_timeout(5);
    // A client sending its queue makes a few calls per record: a new connection every five calls
    // (the library's default) is a handshake and a worker hand-over each time. A connection stays
    // bounded: this many requests, each with the limits of any request, and the idle time above.
    http_->set_keep_alive_max_count(100);
    http_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content(R"({"message":"internal error"})", "application/json");
    });
    addStatusRoutes();
    addAuthRoutes();
    addCatalogueRoutes();
    addSheetRoutes();
    addMediaRoutes();
    addUserRoutes();
    addJobRoutes();
    if (options_.faultInjection) addFaultRoutes();
    if (options_.seed != "none" && storage_->direct()->accountCount() == 0) seed();
    if (options_.seed == "demo") seedPublicExamples();
}

Service::~Service() { releaseRenderFolder(options_, renderClaim_); }

// Staged imports live until they expire, whichever process staged them; a folder of no staged
// import (its unpacking never committed its row) goes once older than any live one could be.
void Service::removeStaleStaging() {
    const auto tx = storage_->direct();
    std::error_code ignored;
    for (const auto& folder : tx->expiredStaging(nowMicros()))
        std::filesystem::remove_all(stagingDir() / folder, ignored);
    tx->deleteExpiredStaging(nowMicros());
    const auto oldest =
        std::filesystem::file_time_type::clock::now() - options_.stagingLifetime - options_.strayFileAge;
    std::vector<std::filesystem::path> stale;
    for (const auto& entry : std::filesystem::directory_iterator(stagingDir(), ignored))
        if (const auto at = entry.last_write_time(ignored); !ignored && at < oldest) stale.push_back(entry.path());
    for (const auto& path : stale) std::filesystem::remove_all(path, ignored);
}

int Service::bind() {
    if (options_.port > 0) {
        if (!http_->bind_to_port(options_.host.c_str(), options_.port))
            throw std::runtime_error("cannot bind the port");
        port_ = options_.port;
    } else {
        port_ = http_->bind_to_any_port(options_.host.c_str());
        if (port_ <= 0) throw std::runtime_error("cannot bind a port");
    }
    // The HTTP library listens with a queue of five connections: with more clients connecting at
    // once, the others are held back by the network stack for a second or more, and a worker
    // that then waits for their request past its keep-alive time closes them unanswered.
    if (listenSocket_ >= 0) ::listen(listenSocket_, SOMAXCONN);
    return port_;
}

void Service::listen() { http_->listen_after_bind(); }
void Service::stop() { http_->stop(); }
bool Service::listening() const { return http_->is_running(); }

std::int64_t Service::nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int Options::databaseConnectionsToOpen() const {
    int connections = databaseConnections;
    if (databaseServerCores > 0 && !databaseConnectionsGiven) {
        const int processes = std::max(1, serviceProcesses);
        const int calls = std::max(2, (kCallsPerDatabaseCore * databaseServerCores + processes - 1) / processes);
        connections = calls + kSecondConnections;
    }
    return std::max(connections, kSecondConnections + 2);
}

std::int64_t Service::nextRevision(StorageTx& tx) {
    // The candidate is taken under the lock, the database asked without it: writes of other
    // spreadsheets need not wait for that round trip. Two of them may then draw the same revision
    // from the database, as writes through two processes may; two writes of one spreadsheet take
    // turns in the database first, and the second finds the first's above its candidate.
    std::int64_t candidate = 0;
    {
        std::lock_guard guard(clockLock_);
        candidate = lastRevision_ = std::max(nowMicros(), lastRevision_ + 1);
    }
    const std::int64_t revision = tx.revisionFrom(candidate);
    std::lock_guard guard(clockLock_);
    lastRevision_ = std::max(lastRevision_, revision);
    return revision;
}

std::string Service::isoTime(std::int64_t micros) {
    const std::time_t seconds = std::time_t(micros / 1000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros % 1000000));
    return text;
}

// ---- routing, faults -------------------------------------------------------------------------

// The calls that send files or an import's rows read their whole body before their handler runs
// (the library parses its parts): the session and the right the handler will check are checked from the head first,
// so that a stranger's or a signed-out client's upload is answered before any of it is read. The
// handler checks them again: they may change while the body comes.
// Every body larger than a call of names and settings needs a session too, and is counted against
// its account's bodies on their way (and everyone's) until it is answered: past them it is told to
// come back, so that one member's uploads cannot hold the memory of all the workers.

namespace {

// The answer to a request refused a place among those an account, or all of them, may hold at
// once: `things` names what the account has too many of.
std::optional<HttpError> refusalOf(InFlight::Refusal refusal, const std::string& things) {
    switch (refusal) {
    case InFlight::Refusal::Key:
        return HttpError{
            429,
            R"({"message":"too many )" + things + R"( at once for this account, try again when one has finished"})", 5};
    case InFlight::Refusal::Total: return HttpError{503, R"({"message":"busy, try again"})", 5};
    case InFlight::Refusal::None: break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<HttpError> Service::checkBeforeBody(const httplib::Request& req, std::size_t length) {
    enum class Target { Account, Spreadsheet, Sheet };
    struct Gate {
        std::regex path;
        Target target;
        Access needed;
    };
    static const std::vector<Gate> gates = {
        {std::regex(R"(/v1/media/spreadsheet/(\d+))"), Target::Spreadsheet, Access::Edit},
        {std::regex(R"(/v1/spreadsheets/import/zip)"), Target::Account, Access::None},
        {std::regex(R"(/v1/sheets/(\d+)/import/(extract|apply))"), Target::Sheet, Access::Edit},
        {std::regex(R"(/v1/sheets/(\d+)/(pdf|export/zip))"), Target::Sheet, Access::Public},
    };
    const Gate* gate = nullptr;
    std::smatch match;
    if (req.method == "POST")
        for (const auto& candidate : gates)
            if (std::regex_match(req.path, match, candidate.path)) {
                gate = &candidate;
                break;
            }
    // An id out of range is the handler's to refuse, as for every call.
    if (gate && gate->target != Target::Account && !isDigits(match[1].str())) gate = nullptr;
    const bool large = length > kSmallBodyBytes;
    if (!gate && !large) return std::nullopt;
    std::optional<Account> account;
    try {
        const SharedTurn turn(*this);
        const auto tx = storage_->direct();
        const std::string header = req.get_header_value("Authorization");
        if (header.rfind("Bearer ", 0) == 0 && header.size() > 7)
            account = tx->sessionAccount(sha256Hex(header.substr(7)), nowMicros());
        if (!account) fail(401, "sign-in required");
        if (gate) {
            const User user = userOf(*account);
            if (gate->target == Target::Spreadsheet) require(*tx, std::stoll(match[1].str()), user, gate->needed);
            if (gate->target == Target::Sheet) sheetFor(*tx, std::stoll(match[1].str()), user, gate->needed);
        }
    } catch (const HttpError& refusal) {
        return refusal;
    } catch (const StorageError& error) {
        logLine(std::string("database error on ") + req.method + " " + req.path + ": " + error.what());
        return HttpError{503, R"({"message":"storage unavailable"})"};
    }
    if (!large) return std::nullopt;
    auto admission = bodiesInFlight_->admit(account->id, length);
    if (auto refused = refusalOf(admission.refusal, "uploads")) return refused;
    holdUntilAnswered(std::move(admission.hold));
    return std::nullopt;
}

void Service::holdExportTurn(std::int64_t accountId) {
    auto admission = exportsUnderWay_->admit(accountId, 1);
    if (auto refused = refusalOf(admission.refusal, "exports")) throw *refused;
    holdUntilAnswered(std::move(admission.hold));
}

void Service::route(const char* method, const std::string& pattern, Auth auth, Handler handler, Locking locking,
                    Session session) {
    auto entry = [this, handler = std::move(handler), auth, locking, session](const httplib::Request& req,
                                                                              httplib::Response& res) {
        dispatch(handler, auth, locking, session, req, res);
    };
    const std::string full = "/v1/" + pattern;
    const std::string m = method;
    if (m == "GET")
        http_->Get(full, entry);
    else if (m == "POST")
        http_->Post(full, entry);
    else if (m == "PUT")
        http_->Put(full, entry);
    else if (m == "DELETE")
        http_->Delete(full, entry);
}

void Service::routeReadingBody(const char* method, const std::string& pattern, Auth auth, Session session,
                               Handler handler) {
    auto entry = [this, handler = std::move(handler), auth, session](
                     const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content) {
        BodySource source{&content, false};
        dispatch(handler, auth, Locking::Handler, session, req, res, &source);
        if (!source.taken) discardBody(source, req, res);
    };
    const std::string full = "/v1/" + pattern;
    if (std::string(method) == "POST")
        http_->Post(full, entry);
    else
        http_->Put(full, entry);
}

std::optional<Service::Fault> Service::takeFault(const std::string& method, const std::string& path) {
    if (!options_.faultInjection) return std::nullopt;
    std::lock_guard guard(faultLock_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->method != "*" && it->method != method) continue;
        if (!std::regex_search(path, it->path)) continue;
        Fault fault = *it;
        if (--it->remaining <= 0) faults_.erase(it);
        return fault;
    }
    return std::nullopt;
}

namespace {

// The port of a socket's own or peer end; -1 for what is not an internet socket.
int portOf(int fd, bool peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int got = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                         : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (got != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// Loses the connection a request came on before any byte of an answer is written, as a network
// failure or a crash of the service would: the client cannot tell whether the change was made.
// The connection is found among the process's sockets by its two ports.
void dropConnection(const httplib::Request& req, httplib::Response& res, int servicePort) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
        const std::string name = entry.path().filename().string();
        if (!isDigits(name)) continue;
        const int fd = std::stoi(name);
        struct stat info {};
        if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        if (portOf(fd, true) != req.remote_port || portOf(fd, false) != servicePort) continue;
        shutdown(fd, SHUT_RDWR);
        return;
    }
    // Not found: an answer whose body never comes, the nearest thing.
    res.status = 200;
    res.body.clear();
    res.set_content_provider(1024, "application/octet-stream",
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

}  // namespace

void Service::dispatch(const Handler& handler, Auth auth, Locking locking, Session session, const httplib::Request& req,
                       httplib::Response& res, BodySource* source) {
    const auto fault = takeFault(req.method, req.path);
    if (fault) {
        if (fault->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
        if (fault->status > 0) {
            res.status = fault->status;
            res.set_content(R"({"message":"injected failure"})", "application/json");
            return;
        }
        if (fault->drop == "before") {
            dropConnection(req, res, port_);
            return;
        }
    }
    Call call{req, res, std::nullopt, {}, source};
    // A session found before is taken on the first run only; a second run looks it up.
    bool mayRemember = session == Session::Remembered && auth != Auth::None;
    while (true) {
        bool remembered = false;
        try {
            std::unique_lock alone(lock_, std::defer_lock);
            std::optional<SharedTurn> shared;
            if (locking == Locking::Alone) alone.lock();
            if (locking == Locking::Shared) shared.emplace(*this);
            if (auth != Auth::None) {
                const std::string header = req.get_header_value("Authorization");
                if (header.rfind("Bearer ", 0) == 0 && header.size() > 7) {
                    call.tokenHash = sha256Hex(header.substr(7));
                    std::optional<Account> account;
                    if (mayRemember) account = storage_->rememberedSession(call.tokenHash, nowMicros());
                    remembered = account.has_value();
                    if (!account) {
                        // A session is a read of the database alone: it needs no more than a shared turn.
                        std::optional<SharedTurn> authTurn;
                        if (locking == Locking::Handler) authTurn.emplace(*this);
                        account = storage_->direct()->sessionAccount(call.tokenHash, nowMicros());
                        if (account && mayRemember) storage_->rememberSession(call.tokenHash, *account);
                    }
                    if (account) call.user = userOf(*account);
                }
                if (!call.user && auth != Auth::Optional) fail(401, "sign-in required");
                if (auth == Auth::Admin && call.user->role != "ROLE_ADMIN") fail(403, "administrators only");
            }
            // Names, addresses, filters and the like are kept or looked up as texts, which PostgreSQL
            // cannot hold with a 0 byte: refused alike on every database, wherever they come from
            // (the texts of a body are checked as they are read). Cells keep them, escaped.
            refuseZeroByte(req.path, "a path");
            for (const auto& [name, value] : req.params) {
                refuseZeroByte(name, "a parameter");
                refuseZeroByte(value, "a parameter");
            }
            handler(call);
        } catch (const HttpError& error) {
            res.status = error.status;
            res.set_content(error.body, "application/json; charset=utf-8");
            if (error.retryAfter > 0) res.set_header("Retry-After", std::to_string(error.retryAfter));
        } catch (const json::exception& error) {
            // A request's JSON of an unexpected shape that a handler read without checking it.
            logLine(std::string("malformed input on ") + req.method + " " + req.path + ": " + error.what());
            res.status = 400;
            res.set_content(R"({"message":"malformed input"})", "application/json");
        } catch (const StorageError& error) {
            // A session that no longer holds fails the transaction that confirms it: said below.
            if (!remembered || storage_->rememberedConfirmed())
                logLine(std::string("database error on ") + req.method + " " + req.path + ": " + error.what());
            res.status = 503;
            res.set_content(R"({"message":"storage unavailable"})", "application/json");
        } catch (const std::exception& error) {
            logLine(std::string("failure on ") + req.method + " " + req.path + ": " + error.what());
            res.status = 500;
            res.set_content(R"({"message":"internal error"})", "application/json");
        }
        if (!remembered) break;
        const auto held = sessionHeld();
        if (held == SessionHeld::Yes) break;
        // Signed out, expired or its account changed since this process found the session: what
        // the handler made is not answered (what it wrote was not committed). Run again on the
        // session as it now stands, unless the body is gone or the database cannot tell.
        if (res.content_provider_resource_releaser_) res.content_provider_resource_releaser_(false);
        res = httplib::Response();
        call.user.reset();
        mayRemember = false;
        if (held == SessionHeld::Unknown) {
            res.status = 503;
            res.set_content(R"({"message":"storage unavailable"})", "application/json");
            break;
        }
        if (source && source->taken) {
            bool signedIn = true;
            try {
                const SharedTurn turn(*this);
                signedIn = storage_->direct()->sessionAccount(call.tokenHash, nowMicros()).has_value();
            } catch (const StorageError& error) {
                // Told to come back rather than signed out: the session may well still hold.
                logLine(std::string("database error confirming a session: ") + error.what());
            }
            res.status = signedIn ? 503 : 401;
            if (signedIn) res.set_header("Retry-After", "1");
            res.set_content(signedIn ? R"({"message":"busy, try again"})" : R"({"message":"sign-in required"})",
                            "application/json; charset=utf-8");
            break;
        }
    }
    if (fault && fault->drop == "after") dropConnection(req, res, port_);
}

Service::SessionHeld Service::sessionHeld() {
    try {
        if (storage_->rememberedConfirmed()) return storage_->endRemembered() ? SessionHeld::Yes : SessionHeld::No;
        // A statement of the database alone, after the handler's turns.
        const SharedTurn turn(*this);
        return storage_->endRemembered() ? SessionHeld::Yes : SessionHeld::No;
    } catch (const StorageError& error) {
        logLine(std::string("database error confirming a session: ") + error.what());
        return SessionHeld::Unknown;
    }
}

void Service::addFaultRoutes() {
    // Test-only control: {"method", "path" (a regular expression), "count", "status"?, "delayMs"?, "drop"?}.
    http_->Post("/__faults", [this](const httplib::Request& req, httplib::Response& res) {
        const json body = json::parse(req.body, nullptr, false);
        try {
            if (!body.is_object()) fail(400, "the body is not a JSON object");
            Fault fault;
            fault.method = textOf(body, "method");
            fault.path = std::regex(textOf(body, "path"));
            fault.remaining = int(optIntOf(body, "count").value_or(1));
            fault.status = int(optIntOf(body, "status").value_or(0));
            fault.delayMs = int(optIntOf(body, "delayMs").value_or(0));
            fault.drop = optTextOf(body, "drop").value_or("");
            if (!fault.drop.empty() && fault.drop != "before" && fault.drop != "after")
                fail(400, "drop is before or after");
            std::lock_guard guard(faultLock_);
            faults_.push_back(std::move(fault));
            res.status = 204;
        } catch (const HttpError& error) {
            res.status = error.status;
            res.set_content(error.body, "application/json");
        } catch (const std::regex_error&) {
            res.status = 400;
            res.set_content(R"({"message":"bad path pattern"})", "application/json");
        }
    });
    http_->Delete("/__faults", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard guard(faultLock_);
        faults_.clear();
        res.status = 204;
    });
}

std::string Service::clientHost(const httplib::Request& req) const {
    std::vector<std::string> forwarded;
    if (!proxies_->empty())
        for (std::size_t i = 0, n = req.get_header_value_count("X-Forwarded-For"); i < n; ++i)
            forwarded.push_back(req.get_header_value("X-Forwarded-For", i));
    return hostOf(proxies_->clientOf(req.remote_addr, forwarded), options_.loopbackAddressesApart);
}

// ---- accounts ------------------------------------------------------------------------------

User Service::userOf(const Account& a) { return User{a.id, a.username, a.email, a.role, isoTime(a.createdAt)}; }

std::optional<User> Service::userById(StorageTx& tx, std::int64_t id) {
    auto account = tx.account(id);
    if (!account) return std::nullopt;
    return userOf(*account);
}

std::optional<User> Service::userByEmailOrName(StorageTx& tx, const std::string& text) {
    // A text with "@" names an address, any other a user name: one account's address never
    // leads to another account.
    const auto id = text.find('@') != std::string::npos ? tx.accountIdByEmail(text) : tx.accountIdByUsername(text);
    if (!id) return std::nullopt;
    return userById(tx, *id);
}

ojson Service::userJson(const User& user) const {
    return ojson{{"id", user.id},
                 {"username", user.username},
                 {"email", user.email},
                 {"role", user.role},
                 {"createdAt", user.createdAt}};
}

namespace {

// One of the bounded number of hashes that may run at once: each holds tens of megabytes, and
// many sign-ins at once would otherwise take the machine's memory. The accounts waiting take
// turns, each in the order its callers came: a flood of one account's sign-ins waits behind itself,
// never in front of another account's. A caller that waits too long, or finds its account's line
// full, is told to come back.
class HashSlot {
public:
    HashSlot(FairTurns& turns, const std::string& account) : held_(taken(turns, account)) {}

private:
    static FairTurns& taken(FairTurns& turns, const std::string& account) {
        if (!turns.take(std::chrono::seconds(30), account)) throw HttpError{503, R"({"message":"busy, try again"})", 5};
        return turns;
    }
    TurnHeld held_;
};

}  // namespace

std::string Service::hashPassword(const std::string& password, const std::string& account) {
    char hash[crypto_pwhash_STRBYTES];
    // Interactive limits: a sign-in stays well under a second.
    const auto ops = options_.lightHashing ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    const auto mem = options_.lightHashing ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    HashSlot slot(*hashing_, account);
    if (crypto_pwhash_str_alg(hash, password.data(), password.size(), ops, mem, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("password hashing ran out of memory");
    return hash;
}

bool Service::checkPassword(const std::string& hash, const std::string& password, const std::string& account) {
    HashSlot slot(*hashing_, account);
    if (hash.empty()) {
        [[maybe_unused]] const int ignored =
            crypto_pwhash_str_verify(decoyHash_.c_str(), password.data(), password.size());
        return false;
    }
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string Service::newSession(StorageTx& tx, std::int64_t userId) {
    const std::string token = randomToken();
    const auto expires =
        nowMicros() + std::chrono::duration_cast<std::chrono::microseconds>(options_.sessionLifetime).count();
    tx.addSession(sha256Hex(token), userId, expires, nowMicros());
    return token;
}

std::string Service::newAccountToken(StorageTx& tx, const std::string& kind, const std::string& email,
                                     std::optional<std::int64_t>) {
    const std::string token = randomToken();
    const auto expires =
        nowMicros() + std::chrono::duration_cast<std::chrono::microseconds>(options_.accountTokenLifetime).count();
    tx.addAccountToken(sha256Hex(token), kind, email, expires);
    return token;
}

void Service::writeMail(const std::string& to, const std::string& subject, const std::string& text) {
    // The mail folder is where a person (or a test) picks the link up; the log only says a mail went.
    const std::string name = std::to_string(nowMicros()) + "-" + randomToken().substr(0, 8) + ".txt";
    const std::string mail = "To: " + to + "\nSubject: " + subject + "\n\n" + text + "\n";
    // Made readable by its owner alone: a mail holds a token that opens the account.
    const int fd = ::open((mailDir() / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("the mail could not be written");
    for (std::size_t written = 0; written < mail.size();) {
        const ssize_t n = ::write(fd, mail.data() + written, mail.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += std::size_t(n);
    }
    ::close(fd);
    logLine("mail \"" + subject + "\" to " + to + " written to " + (mailDir() / name).string());
}

// ---- spreadsheets --------------------------------------------------------------------------

Access Service::accessOf(StorageTx& tx, std::int64_t spreadsheetId, const User& user) {
    return tx.accessOf(spreadsheetId, user.id).value_or(Access::None);
}

Access Service::require(StorageTx& tx, std::int64_t spreadsheetId, const User& user, Access needed) {
    if (!tx.spreadsheetExists(spreadsheetId)) fail(404, "spreadsheet not found");
    const Access access = accessOf(tx, spreadsheetId, user);
    if (int(access) < int(needed)) fail(403, "access forbidden");
    return access;
}

SheetInfo Service::sheetFor(StorageTx& tx, std::int64_t sheetId, const User& user, Access needed) {
    auto info = sheets_->sheet(sheetId);
    if (!info) fail(404, "sheet not found");
    const Access access = accessOf(tx, info->spreadsheetId, user);
    if (access == Access::None) fail(404, "sheet not found");
    if (int(access) < int(needed)) fail(403, "access forbidden");
    return std::move(*info);
}

ojson Service::spreadsheetJson(StorageTx& tx, std::int64_t spreadsheetId, const User& user) {
    const auto s = tx.spreadsheet(spreadsheetId);
    if (!s) fail(404, "spreadsheet not found");
    ojson dto;
    dto["id"] = s->id;
    dto["name"] = s->name;
    dto["description"] = s->description ? ojson(*s->description) : ojson(nullptr);
    dto["language"] = s->language ? ojson(*s->language) : ojson(nullptr);
    dto["ownerUsername"] = s->ownerUsername;
    dto["ownerUserMail"] = s->ownerEmail;
    dto["createdAt"] = isoTime(s->createdAt);
    dto["updatedAt"] = isoTime(s->updatedAt);
    ojson sheets = ojson::array();
    for (const auto& sheet : sheets_->sheetsOf(spreadsheetId))
        sheets.push_back({{"id", sheet.id},
                          {"name", sheet.name},
                          {"orderIndex", sheet.orderIndex},
                          {"updatedAt", isoTime(sheet.updatedAt)}});
    dto["sheets"] = std::move(sheets);
    const Access access = accessOf(tx, spreadsheetId, user);
    static const char* names[] = {nullptr, nullptr, "VIEW", "EDIT", "ADMIN", "OWNER"};
    if (names[int(access)]) dto["userPermission"] = names[int(access)];
    dto["isPublic"] = s->isPublic;
    if (s->appVersion) dto["appVersion"] = *s->appVersion;
    return dto;
}

std::int64_t Service::createSpreadsheet(StorageTx& tx, const std::string& name, const std::string& description,
                                        const std::string& language, std::int64_t ownerId) {
    const auto revision = nextRevision(tx);
    const auto id = tx.addSpreadsheet(NewSpreadsheet{name, description, language, ownerId, revision, std::nullopt});
    Batch batch;
    batch.revision = revision;
    sheets_->createSheet(batch, id, kMetadatasSheet);
    sheets_->finish(batch);
    return id;
}

void Service::touchSpreadsheet(StorageTx& tx, std::int64_t spreadsheetId, std::int64_t revision) {
    tx.touchSpreadsheet(spreadsheetId, revision);
}

std::int64_t Service::copySpreadsheet(StorageTx& tx, std::int64_t sourceId, const std::string& name,
                                      std::int64_t ownerId, bool copyPermissions, bool withSheets) {
    const auto source = tx.spreadsheet(sourceId);
    if (!source) fail(404, "spreadsheet not found");
    const auto revision = nextRevision(tx);
    const auto id = tx.addSpreadsheet(
        NewSpreadsheet{name, source->description, source->language, ownerId, revision, source->appVersion});
    Batch batch;
    batch.revision = revision;
    for (const auto& sheet : withSheets ? sheets_->sheetsOf(sourceId) : std::vector<SheetInfo>{}) {
        const auto copy = sheets_->createSheet(batch, id, sheet.name);
        sheets_->replaceRows(batch, copy, sheets_->rowsCopy(sheet.id));
    }
    sheets_->finish(batch);
    tx.copyMediaLinks(sourceId, id);
    if (copyPermissions) {
        tx.copyRights(sourceId, id, ownerId);
        if (source->ownerId != ownerId) tx.setRight(id, source->ownerId, Access::Admin);
    }
    return id;
}

void Service::deleteSpreadsheet(StorageTx& tx, std::int64_t spreadsheetId) {
    for (const auto& sheet : sheets_->sheetsOf(spreadsheetId)) sheets_->forget(sheet.id);
    tx.deleteSpreadsheet(spreadsheetId);
}

std::string Service::computeDataChecksum(std::int64_t spreadsheetId) {
    return dataChecksumOf(sheets_->sheetsOf(spreadsheetId));
}

std::string Service::dataChecksumOf(std::span<const SheetInfo> sheets) {
    // A write begun on what the process knew computes it over those sheets, then over the same
    // sheets again in its checks: the thread's last one is kept with what it was made of.
    thread_local std::vector<std::pair<std::string, std::int64_t>> lastSheets;
    thread_local std::string last;
    thread_local bool kept = false;
    if (kept && std::equal(sheets.begin(), sheets.end(), lastSheets.begin(), lastSheets.end(),
                           [](const SheetInfo& sheet, const auto& was) {
                               return sheet.updatedAt == was.second && sheet.name == was.first;
                           }))
        return last;
    // The client's own algorithm over the revisions it would have read from us.
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& sheet : sheets) {
        std::string revision = isoTime(sheet.updatedAt);  // ...THH:MM:SS.uuuuuuZ
        revision.pop_back();
        if (revision.substr(revision.size() - 3) == "000") revision.resize(revision.size() - 3);
        entries.emplace_back(sheet.name, revision);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return QString::fromStdString(a.first).compare(QString::fromStdString(b.first), Qt::CaseSensitive) < 0;
    });
    std::string text;
    for (const auto& [name, revision] : entries) text += name + ":" + revision + "|";
    std::string made = sha256Hex(text);
    kept = false;
    lastSheets.clear();
    for (const auto& sheet : sheets) lastSheets.emplace_back(sheet.name, sheet.updatedAt);
    last = made;
    kept = true;
    return made;
}

std::string Service::batchCheckFor(const std::string& token) const {
    return sha256Hex(token + options_.batchCheckWord);
}

// ---- media -------------------------------------------------------------------------------------

namespace {
thread_local FilesOfWrite* writeUnderWay = nullptr;
}  // namespace

FilesOfWrite::FilesOfWrite() : outer_(std::exchange(writeUnderWay, this)) {}

FilesOfWrite::~FilesOfWrite() {
    writeUnderWay = outer_;
    std::error_code ignored;
    for (const auto& file : files_) std::filesystem::remove(file, ignored);
}

void FilesOfWrite::made(const std::filesystem::path& file) {
    if (writeUnderWay) writeUnderWay->files_.push_back(file);
}

std::filesystem::path Service::mediaPath(std::int64_t mediaId, bool thumbnail) const {
    return mediaDir() / (std::to_string(mediaId) + (thumbnail ? ".thumb" : ""));
}

}  // namespace gridlark::server
