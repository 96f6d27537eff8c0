#pragma once
// The local service: the cloud REST interface over a database (storage.h) and a data folder.
#include "storage.h"
#include "throttle.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <semaphore>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace gridlark::server {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::filesystem::path dataDir;
    // Where the data is kept: "sqlite:PATH", or a "postgresql://" URL (libpq's form) for a team's
    // server shared by several processes. Empty: SQLite, gridlark.db in the data folder.
    std::string database;
    std::string portFile;  // the chosen port is written there once listening
    bool faultInjection = false;
    std::string seed = "demo";  // "none", "users" (administrator and demo user) or "demo"
    bool lightHashing = false;  // tests only: the smallest Argon2id cost, so accounts are made fast
    std::string adminPassword;
    std::string demoPassword;
    int largeRows = 0;  // > 0: a spreadsheet of that many rows is generated on first start
    // Tests only: the demo seed's pictures are kept there between starts (--seed-pictures).
    std::filesystem::path seedPictures;
    std::size_t maxBodyBytes = 64u << 20;
    std::size_t maxWriteBodyBytes = 32u << 20;  // bodies of row writes, which hold their sheets while stored
    // Bytes of bodies (each over a call of names and settings) one account may send at once, and
    // everyone together: past them a body is refused from its head and told to come back. One
    // body of up to maxBodyBytes always passes for an account that sends nothing else.
    std::size_t maxAccountBodyBytesInFlight = 128u << 20;
    std::size_t maxBodyBytesInFlight = std::size_t(1) << 30;
    // Archives (a sheet's or a whole spreadsheet's) being built or sent at once by everyone
    // together: each is held whole until its client has read it, so many accounts asking at once
    // would otherwise hold any amount between them. Past it, 503 and told to come back.
    int exportsAtOnce = 8;
    // The largest text of a version (every sheet's rows as JSON): both databases refuse a text
    // near 1 GB, and a version is read back whole to be restored or copied.
    std::size_t maxVersionBytes = 512u << 20;
    std::string batchCheckWord = "gLk-b4tc";
    std::string weasyprint = "weasyprint";
    int pdfTimeoutSeconds = 60;
    std::size_t maxPdfBytes = 50u << 20;
    int pdfWorkers = 4;           // renderer processes one long report may use at once (at most one per idle core)
    bool pdfPartsAlways = false;  // tests only: long reports are cut into parts however busy the cores are
    std::size_t maxPdfMemoryBytes = std::size_t(4) << 30;  // address space of each renderer process
    int pdfRendersAtOnce = 0;                              // reports rendering at once; 0: one per usable core
    int pdfQueueSeconds = 30;  // how long a report may wait for its turn before it is told to come back
    std::int64_t pdfPicturePixels = 40'000'000;  // pixels of one picture of a report; larger ones are left out
    std::chrono::seconds sessionLifetime{std::chrono::hours(24 * 30)};
    std::chrono::seconds accountTokenLifetime{std::chrono::hours(24)};
    std::chrono::seconds stagingLifetime{std::chrono::hours(1)};
    // A file of no committed row younger than this may be another process's write in flight (its
    // row not yet committed): no upload or unpacking lasts that long, so older ones are leftovers.
    std::chrono::seconds strayFileAge{std::chrono::hours(1)};
    // Time an archive import spends drawing the small images of its pictures; the pictures left
    // when it runs out have theirs drawn on their first request.
    std::chrono::milliseconds importThumbnailTime{std::chrono::seconds(20)};
    // Set by the service: this process's own folder under the data folder's "render" folder.
    std::filesystem::path renderDir;
    // Wrong sign-ins: past this many for one account from one host (or from one host for any
    // account) within the window, that account from that host (or that host) is held for
    // signInHold, doubled with every further hold. 0: no limit.
    int signInFailuresPerAccount = 10;
    int signInFailuresPerAddress = 50;
    std::chrono::seconds signInWindow{std::chrono::minutes(15)};
    std::chrono::seconds signInHold{30};
    int signUpsPerAddress = 10;
    // Connections one host may hold open at once, and the workers that answer them.
    int connectionsPerHost = 24;
    int workers = 48;
    // PostgreSQL: connections this process opens at most. Every process on one database opens up
    // to this many, which together must stay below the server's max_connections (100 unless
    // set; a few are kept for its superusers). Calls that run beside each other take a turn
    // (SharedTurn) of at most kSecondConnections fewer than these: each of them finds a connection
    // at once, and one needing a second finds it among the rest, with calls run alone and work of
    // no request. The workers are not bounded by them: a worker reading a request's body or writing
    // an answer holds no connection, and one waiting for its turn holds nothing another waits for.
    // More calls at the database at once than its cores can run only queue there, each backend
    // costing the server more the more there are, and every one opened must first be warmed.
    int databaseConnections = 16;
    static constexpr int kSecondConnections = 4;
    // PostgreSQL: the database server's cores and the service processes in front of it, when the
    // team states them: then (unless databaseConnections is given) this process's calls at the
    // database at once are its share of kCallsPerDatabaseCore a core, at least two, and its
    // connections those and kSecondConnections more. The database spends its cores on running
    // calls rather than on switching between backends waiting for one, and a second process does
    // not double them. A call holds its connection across its round trips, while the database
    // works on another's: four a core keep a core busy (two processes at 4 calls each on a 2-core
    // server cost it per request what one does; at 12 each, a fifth more).
    static constexpr int kCallsPerDatabaseCore = 4;
    int databaseServerCores = 0;
    int serviceProcesses = 1;
    bool databaseConnectionsGiven = false;
    // The connections this process opens at most, from the above.
    int databaseConnectionsToOpen() const;
    std::chrono::seconds requestHeadTime{10};  // a request's head must arrive within this
    bool loopbackAddressesApart = false;       // tests only: each loopback address counts as a host
    // The balancers whose X-Forwarded-For is believed for the per-host limits (request_limits.h,
    // TrustedProxies); none by default.
    std::vector<std::string> trustedProxies;
    // HTTPS: a certificate (PEM, its chain after it) and its private key (PEM); plain HTTP without.
    std::string tlsCertificate;
    std::string tlsKey;                     // account mails asked from one address in an hour; 0: no limit
    int passwordHashesAtOnce = 4;           // each takes tens of megabytes while it runs
    int passwordHashWaitersPerAccount = 8;  // callers of one account waiting for a hash at once
    std::size_t changeLogLimit = 100000;    // changes kept per sheet before the oldest are pruned
    std::chrono::seconds changeLogMaxAge{std::chrono::hours(24 * 30)};  // and the oldest age they are kept
};

// An answer other than success, thrown by handlers and turned into the response.
struct HttpError {
    int status;
    std::string body;
    std::int64_t retryAfter = 0;  // seconds, sent as Retry-After when not 0
};
[[noreturn]] void fail(int status, const std::string& message);
[[noreturn]] void failCode(const std::string& errorCode);  // 400 {"errorCode": ...}

// The account of the public examples: the service's own, without a password. It receives no
// spreadsheet and no right: what it owns is listed to everyone as an official example.
inline constexpr const char* kExamplesAccount = "gridlark-examples";

struct User {
    std::int64_t id = 0;
    std::string username;
    std::string email;
    std::string role;  // ROLE_ADMIN or ROLE_USER
    std::string createdAt;
};

// The body of a request whose route reads it itself, once the request is checked (request_body.h);
// a body left unread is read away, or its connection closed, once the request is answered.
struct BodySource {
    const httplib::ContentReader* reader = nullptr;
    bool taken = false;
};

// One request being handled.
struct Call {
    const httplib::Request& req;
    httplib::Response& res;
    std::optional<User> user;
    std::string tokenHash;
    BodySource* source = nullptr;  // set on the routes that read their body themselves

    std::string header(const char* name) const;
    std::optional<std::string> param(const char* name) const;
    std::int64_t id(int match) const;  // a digits-only path part
    std::string match(int index) const;
    json body() const;         // an object, else 400
    json bodyOrEmpty() const;  // an object; an empty body reads as {}
    const User& me() const { return *user; }
    void send(int status, const ojson& value);
    void sendJson(int status, std::string text);
    void sendBytes(int status, std::string bytes, const char* contentType);
};

class SheetStore;
class TrustedProxies;
class InFlight;
struct Batch;
struct SheetInfo;

// The files a write puts beside its rows (a media's file and small image), noted as they are
// written by the write under way on this thread. One that ends without committing removes them
// while it still holds its transaction: before the ids it took can be handed out again, and not an
// hour later at the next start (whose sweep is left for a process killed meanwhile). Declared after
// the transaction, so that it ends first.
class FilesOfWrite {
public:
    FilesOfWrite();
    ~FilesOfWrite();
    FilesOfWrite(const FilesOfWrite&) = delete;
    FilesOfWrite& operator=(const FilesOfWrite&) = delete;
    // The write committed: its files stay.
    void kept() { files_.clear(); }
    // A file about to be written by this thread's write under way, if there is one.
    static void made(const std::filesystem::path& file);

private:
    std::vector<std::filesystem::path> files_;
    FilesOfWrite* outer_;
};

// The service's turns: calls that change what others read take it alone (lock()), calls made to run
// beside each other share it (lock_shared()). A call waiting to take it alone lets no new sharer in
// first, so that a steady flow of shared calls never keeps it waiting.
class Turns {
public:
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int sharers_ = 0;
    int waitingAlone_ = 0;
    bool alone_ = false;
};

class Service {
public:
    explicit Service(Options options);
    ~Service();

    int bind();     // binds and returns the port
    void listen();  // blocks until stop()
    // Ends listen(); a stop made before listen() has begun is lost: wait for listening() first.
    void stop();
    bool listening() const;

    const Options& options() const { return options_; }

    // ---- shared by the route files ----
    Storage& storage() { return *storage_; }
    SheetStore& sheets() { return *sheets_; }
    // Taken alone by a call that does not run beside others.
    Turns& lock() { return lock_; }
    // The turn of a call made to run beside others (Locking::Shared): shared where the database
    // serves many threads at once, each on its own connection; alone where it has one connection
    // for the process (SQLite).
    class SharedTurn {
    public:
        explicit SharedTurn(Service& service);
        ~SharedTurn();
        SharedTurn(const SharedTurn&) = delete;
        SharedTurn& operator=(const SharedTurn&) = delete;

    private:
        Turns& turns_;
        std::counting_semaphore<>* database_;  // the database's turns, when it bounds them
        bool shared_;
    };
    std::filesystem::path mediaDir() const { return options_.dataDir / "media"; }
    std::filesystem::path mailDir() const { return options_.dataDir / "mail"; }
    std::filesystem::path stagingDir() const { return options_.dataDir / "staging"; }

    // Microseconds since the epoch, above every value handed out before and every revision the
    // database holds, but for writes drawing at once: two writes of different spreadsheets (here
    // or through another process) may draw the same one.
    std::int64_t nextRevision(StorageTx& tx);
    static std::string isoTime(std::int64_t micros);  // 2026-01-02T03:04:05.123456Z
    static std::int64_t nowMicros();

    std::optional<User> userById(StorageTx& tx, std::int64_t id);
    static User userOf(const Account& account);
    std::optional<User> userByEmailOrName(StorageTx& tx, const std::string& text);
    ojson userJson(const User& user) const;
    // `account` is whom the hash is for (an account, or a host for names without one): the
    // hashes run a few at once, and the accounts waiting take turns.
    std::string hashPassword(const std::string& password, const std::string& account);
    // An empty hash (no such account, no password) costs what a real one does: the answer's time
    // tells nobody which names have an account.
    bool checkPassword(const std::string& hash, const std::string& password, const std::string& account);
    std::string newSession(StorageTx& tx, std::int64_t userId);
    void writeMail(const std::string& to, const std::string& subject, const std::string& text);
    std::string newAccountToken(StorageTx& tx, const std::string& kind, const std::string& email,
                                std::optional<std::int64_t> userId);

    Access accessOf(StorageTx& tx, std::int64_t spreadsheetId, const User& user);
    // 404 when the spreadsheet does not exist, 403 when the user has less than `needed`.
    Access require(StorageTx& tx, std::int64_t spreadsheetId, const User& user, Access needed);
    // A sheet the user reaches with at least `needed`. An unknown sheet and a sheet of a
    // spreadsheet the user has no access to are the same 404, so that sheet ids tell a stranger
    // nothing; a member with too little right gets 403.
    SheetInfo sheetFor(StorageTx& tx, std::int64_t sheetId, const User& user, Access needed);
    ojson spreadsheetJson(StorageTx& tx, std::int64_t spreadsheetId, const User& user);
    std::int64_t createSpreadsheet(StorageTx& tx, const std::string& name, const std::string& description,
                                   const std::string& language, std::int64_t ownerId);
    // Copies every sheet and its rows into a new spreadsheet; returns its id. Without `withSheets`
    // the new spreadsheet has no sheet yet (a copy of a version brings its own: the source's would
    // only be written to be removed).
    std::int64_t copySpreadsheet(StorageTx& tx, std::int64_t sourceId, const std::string& name, std::int64_t ownerId,
                                 bool copyPermissions, bool withSheets = true);
    void touchSpreadsheet(StorageTx& tx, std::int64_t spreadsheetId, std::int64_t revision);
    void deleteSpreadsheet(StorageTx& tx, std::int64_t spreadsheetId);

    // Inside the caller's transaction; the small image of a picture drawn there, or given.
    std::int64_t storeMedia(StorageTx& tx, std::int64_t spreadsheetId, const std::string& bytes);
    // `drawLater`: no small image yet, one to be drawn on its first request.
    std::int64_t storeMedia(StorageTx& tx, std::int64_t spreadsheetId, const std::string& bytes,
                            const std::optional<std::string>& thumbnail, bool drawLater = false);
    // The small image of a picture, nothing for bytes that are none; drawn by a few calls at once,
    // the accounts (`account`) taking turns (503 after a long wait). Called outside any turn: it
    // can take a second.
    std::optional<std::string> mediaThumbnail(const std::string& bytes, const std::string& account = {});
    // The small images of an import's pictures are drawn while its time lasts (one import of an
    // account at a time draws; another of the same account leaves all of its own for later), the
    // rest of the pictures left to be drawn on their first request: an archive of thousands of
    // pictures is answered in bounded time, whole.
    struct ImportThumbnails {
        std::chrono::steady_clock::time_point until;
        std::string account;
        std::shared_ptr<void> drawing;  // the account's place among the imports drawing
    };
    ImportThumbnails startImportThumbnails(std::int64_t account);
    struct ImportedThumbnail {
        std::optional<std::string> bytes;  // drawn
        bool later = false;                // a picture, its small image to be drawn on first request
    };
    ImportedThumbnail importThumbnail(ImportThumbnails& import, const std::string& bytes);
    // The small image of a media whose import left it for later, drawn now and kept; nothing
    // when the media is no picture after all.
    std::optional<std::string> drawLeftThumbnail(std::int64_t spreadsheetId, std::int64_t mediaId,
                                                 const std::string& uploadedAt, const std::string& account);
    std::filesystem::path mediaPath(std::int64_t mediaId, bool thumbnail) const;
    // At start: media files that no committed row names (a write cut short by a kill, its
    // ".part" files) are removed.
    void removeStrayMediaFiles();

    std::string computeDataChecksum(std::int64_t spreadsheetId);
    // The same over the sheets given (a spreadsheet's, in any order).
    static std::string dataChecksumOf(std::span<const SheetInfo> sheets);
    // A data write: `needed` at least (EDIT for rows; ADMIN for the schema and the structure),
    // the Gridlark-Data-Checksum current (409 otherwise). Returns the X-App-Version to record once
    // the write commits.
    std::optional<std::string> checkWrite(StorageTx& tx, Call& call, std::int64_t spreadsheetId,
                                          Access needed = Access::Edit);
    // The part of checkWrite() that reads the request's headers only.
    std::optional<std::string> writeVersion(Call& call);
    // Runs `apply` in one transaction with a fresh revision; nothing of it stays on failure, the
    // application version that wrote it included.
    // `rowSheets`: the sheets whose rows the write changes, when known before it starts.
    // `repeatable`: `apply` may be called again after a call that failed (it leaves what it is
    // given as it was): the write may then be begun on what the process knew of the spreadsheet,
    // when that gives `seenChecksum`, the Gridlark-Data-Checksum of what the client read (when
    // the request carries one).
    void writeTransaction(std::int64_t spreadsheetId, const std::function<void(StorageTx&, Batch&)>& apply,
                          const std::optional<std::string>& appVersion = std::nullopt,
                          std::span<const std::int64_t> rowSheets = {}, bool repeatable = false,
                          const std::string& seenChecksum = {});
    std::string batchCheckFor(const std::string& token) const;
    // The spreadsheet a batch of rows of these sheets writes, when a batch of the user wrote each of
    // them before (batchTargets_); nullopt otherwise.
    std::optional<std::int64_t> knownBatchTarget(std::int64_t userId, const std::vector<std::int64_t>& sheets);
    // After a batch's write: remembered when it committed, forgotten when it failed.
    void rememberBatchTarget(std::int64_t userId, const std::vector<std::int64_t>& sheets,
                             std::optional<std::int64_t> spreadsheetId) noexcept;
    // The host a request comes from as the per-host limits count it (request_limits.h hostOf):
    // behind a trusted balancer, the client its forwarded-for header names.
    std::string clientHost(const httplib::Request& req) const;

    using Handler = std::function<void(Call&)>;
    enum class Auth { None, Optional, User, Admin };
    // How a route's handler runs: alone (the default); beside the others of its kind, as a
    // SharedTurn (what it reads and writes is in transactions of its own, each sheet's copy held by
    // the sheet store); or taking its turns itself (its session found in a shared turn).
    enum class Locking { Alone, Shared, Handler };
    // How a route's session is found: looked up first (the default); or, on a database that
    // keeps the sessions found (Storage::rememberedSession), taken as found before and confirmed
    // with the handler's first statement, for a handler that does nothing outside the database
    // before its first transaction: when the session no longer holds, its answer is not given.
    enum class Session { LookedUp, Remembered };
    void route(const char* method, const std::string& pattern, Auth auth, Handler handler,
               Locking locking = Locking::Alone, Session session = Session::LookedUp);
    // A route that reads its body itself (takeBody), after its checks; not locked.
    void routeReadingBody(const char* method, const std::string& pattern, Auth auth, Handler handler) {
        routeReadingBody(method, pattern, auth, Session::LookedUp, std::move(handler));
    }
    void routeReadingBody(const char* method, const std::string& pattern, Auth auth, Session session, Handler handler);

    // Route groups, one file each.
    void addAuthRoutes();
    void addCatalogueRoutes();
    void addSheetRoutes();
    void addMediaRoutes();
    void addUserRoutes();
    void addStatusRoutes();
    void addJobRoutes();
    void addFaultRoutes();

    void seed();
    void seedPublicExamples();
    void removeStaleStaging();

private:
    struct Fault {
        std::string method;
        std::regex path;
        int remaining = 1;
        int status = 0;    // answer this status instead of handling
        int delayMs = 0;   // wait before handling
        std::string drop;  // "" | "before" | "after"
    };
    std::optional<Fault> takeFault(const std::string& method, const std::string& path);
    // The refusal of a call that sends files, from its head, before its body is read.
    std::optional<HttpError> checkBeforeBody(const httplib::Request& req, std::size_t length);
    // Counts an archive of the account's against kExportsPerAccount, and against
    // Options::exportsAtOnce for everyone, until its request is answered; past them, 429 for the
    // account's own and 503 for everyone's.
    void holdExportTurn(std::int64_t accountId);
    // The body of a call that sends no file nor rows.
    static constexpr std::size_t kSmallBodyBytes = 1u << 20;
    enum class SessionHeld { Yes, No, Unknown };
    // Ends the thread's confirmation of a session found before (Storage::endRemembered), asking
    // the database when no statement of the request did.
    SessionHeld sessionHeld();
    void dispatch(const Handler& handler, Auth auth, Locking locking, Session session, const httplib::Request& req,
                  httplib::Response& res, BodySource* source = nullptr);

    Options options_;
    std::unique_ptr<Storage> storage_;
    std::unique_ptr<SheetStore> sheets_;
    std::unique_ptr<TrustedProxies> proxies_;
    std::unique_ptr<httplib::Server> http_;
    std::unique_ptr<InFlight> bodiesInFlight_;
    // Archives being built or sent at once, per account and in all: each holds its whole archive,
    // and a client that does not read it keeps it for the write's time-out.
    std::unique_ptr<InFlight> exportsUnderWay_;
    static constexpr std::size_t kExportsPerAccount = 2;
    std::unique_ptr<FairTurns> hashing_;
    std::unique_ptr<FairTurns> thumbnailing_ = std::make_unique<FairTurns>(2);
    std::mutex thumbnailsLock_;
    std::set<std::int64_t> importsDrawing_;        // accounts with an import drawing small images
    std::unordered_set<std::int64_t> undrawable_;  // media left for later that proved no picture
    std::string decoyHash_;
    Turns lock_;
    bool sharedTurns_ = false;  // the database serves several threads at once
    // Shared turns at once, each sure of a connection (PostgreSQL; Options::databaseConnections).
    std::unique_ptr<std::counting_semaphore<>> databaseTurns_;
    std::mutex faultLock_;
    std::vector<Fault> faults_;
    std::mutex clockLock_;
    std::int64_t lastRevision_ = 0;
    // Per user and sheet, the spreadsheet a batch of that user last wrote there. A later batch of
    // rows of such sheets goes straight to that spreadsheet's write, where all its checks are made,
    // without a first look of its own: a sheet never moves to another spreadsheet. Bounded: past
    // kBatchTargetsMost the memo starts again.
    std::mutex batchTargetsLock_;
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> batchTargets_;
    static constexpr std::size_t kBatchTargetsMost = 65536;
    int port_ = 0;
    int listenSocket_ = -1;
    int renderClaim_ = -1;  // the lock that keeps options_.renderDir this process's own
};

bool isDigits(const std::string& text);
// The SQLite file of `options.database` ("sqlite:PATH", or empty for gridlark.db in the data folder).
std::filesystem::path sqliteFileOf(const Options& options);
std::string toLower(std::string text);
std::string sha256Hex(const std::string& text);
std::string randomToken();  // 64 hex digits
// A text a request names (`what`) that holds a 0 byte is refused (400).
void refuseZeroByte(std::string_view text, const char* what);
// JSON helpers that turn a wrong type into a 400.
std::string textOf(const json& object, const char* key, bool required = true);
std::optional<std::string> optTextOf(const json& object, const char* key);
std::int64_t intOf(const json& object, const char* key);
std::optional<std::int64_t> optIntOf(const json& object, const char* key);
void logLine(const std::string& line);

}  // namespace gridlark::server
