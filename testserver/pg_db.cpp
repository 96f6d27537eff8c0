#include "pg_db.h"

#include <libpq-fe.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

namespace gridlark::server::pg {

namespace {

// Type ids of the server's built-in types (pg_type), fixed since long ago.
constexpr Oid kPgBool = 16, kPgBytea = 17, kPgName = 19, kPgInt8 = 20, kPgInt2 = 21, kPgInt4 = 23, kPgText = 25,
              kPgOid = 26, kPgJson = 114, kPgFloat4 = 700, kPgFloat8 = 701, kPgUnknown = 705, kPgBpchar = 1042,
              kPgVarchar = 1043, kPgTextArray = 1009, kPgInt8Array = 1016, kPgFloat8Array = 1022;

bool pgTextLike(Oid type) {
    return type == kPgText || type == kPgVarchar || type == kPgBpchar || type == kPgName || type == kPgJson ||
           type == kPgBytea || type == kPgUnknown;
}

// Network order is big-endian: one swap turns a value either way.
template <typename T>
T pgSwapForNetwork(T value) {
    if constexpr (std::endian::native == std::endian::little) {
        if constexpr (sizeof(T) == 8)
            value = T(__builtin_bswap64(std::uint64_t(value)));
        else if constexpr (sizeof(T) == 4)
            value = T(__builtin_bswap32(std::uint32_t(value)));
        else if constexpr (sizeof(T) == 2)
            value = T(__builtin_bswap16(std::uint16_t(value)));
    }
    return value;
}

template <typename T>
T pgBigEndian(const char* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return pgSwapForNetwork(value);
}

template <typename T>
void pgAppendBigEndian(std::string& out, T value) {
    value = pgSwapForNetwork(value);
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

template <typename T>
std::string pgBigEndianBytes(T value) {
    std::string bytes;
    pgAppendBigEndian(bytes, value);
    return bytes;
}

// A one-dimensional array in the server's binary form: its header, then each element's length
// and bytes. `element` appends one element's bytes.
template <typename Each>
std::string pgBinaryArray(Oid elementType, std::size_t count, std::size_t bytesHint, Each&& element) {
    std::string out;
    out.reserve(20 + count * 4 + bytesHint);
    out += pgBigEndianBytes(std::int32_t(count ? 1 : 0));
    out += pgBigEndianBytes(std::int32_t(0));  // no NULL element
    out += pgBigEndianBytes(std::int32_t(elementType));
    if (count) {
        out += pgBigEndianBytes(std::int32_t(count));
        out += pgBigEndianBytes(std::int32_t(1));  // the first index
    }
    for (std::size_t i = 0; i < count; ++i) element(out, i);
    return out;
}

// The server's primary message and SQL state of a failed result: never its detail, which may
// quote the values of the row (a password hash, an address).
PgError pgErrorOf(pg_conn* conn, PGresult* result, const char* what) {
    std::string state, message;
    if (result) {
        if (const char* s = PQresultErrorField(result, PG_DIAG_SQLSTATE)) state = s;
        if (const char* m = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) message = m;
    }
    if (message.empty() && conn) {
        message = PQerrorMessage(conn);
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    }
    return PgError(std::string(what) + ": " + (message.empty() ? "failed" : message), state);
}

}  // namespace

// ---- parameters

Params& Params::add(std::int64_t value) {
    values_.push_back({Kind::Integer, value, 0, {}});
    return *this;
}

Params& Params::add(double value) {
    values_.push_back({Kind::Real, 0, value, {}});
    return *this;
}

Params& Params::add(std::string_view value) {
    values_.push_back({Kind::Text, 0, 0, value});
    return *this;
}

Params& Params::add(Bytes value) {
    values_.push_back({Kind::Bytes, 0, 0, value.data});
    return *this;
}

Params& Params::add(std::span<const std::int64_t> values) {
    Value value{Kind::Integers, 0, 0, {}};
    value.integers = values;
    values_.push_back(value);
    return *this;
}

Params& Params::add(std::span<const double> values) {
    Value value{Kind::Reals, 0, 0, {}};
    value.reals = values;
    values_.push_back(value);
    return *this;
}

Params& Params::add(std::span<const std::string_view> values) {
    Value value{Kind::Texts, 0, 0, {}};
    value.texts = values;
    values_.push_back(value);
    return *this;
}

Params& Params::addNull() {
    values_.push_back({Kind::Null, 0, 0, {}});
    return *this;
}

// ---- results

Result::Result(pg_result* result) : result_(result) {}

Result::~Result() {
    if (result_) PQclear(result_);
}

Result::Result(Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}

Result& Result::operator=(Result&& other) noexcept {
    if (this != &other) {
        if (result_) PQclear(result_);
        result_ = std::exchange(other.result_, nullptr);
    }
    return *this;
}

int Result::rows() const { return result_ ? PQntuples(result_) : 0; }
int Result::columns() const { return result_ ? PQnfields(result_) : 0; }

std::int64_t Result::affected() const {
    if (!result_) return 0;
    const char* text = PQcmdTuples(result_);
    std::int64_t count = 0;
    if (text && *text) std::from_chars(text, text + std::strlen(text), count);
    return count;
}

bool Result::isNull(int row, int col) const { return PQgetisnull(result_, row, col) != 0; }

std::int64_t Result::integer(int row, int col) const {
    if (isNull(row, col)) return 0;
    const char* bytes = PQgetvalue(result_, row, col);
    const int length = PQgetlength(result_, row, col);
    if (PQfformat(result_, col) == 0) {
        std::int64_t value = 0;
        const std::string_view text(bytes, std::size_t(length));
        if (text == "t" || text == "f") return text == "t";
        if (std::from_chars(bytes, bytes + length, value).ec != std::errc())
            throw PgError("not an integer: column " + std::to_string(col), "");
        return value;
    }
    switch (PQftype(result_, col)) {
    case kPgInt8: return pgBigEndian<std::int64_t>(bytes);
    case kPgInt4: return pgBigEndian<std::int32_t>(bytes);
    case kPgInt2: return pgBigEndian<std::int16_t>(bytes);
    case kPgOid: return pgBigEndian<std::uint32_t>(bytes);
    case kPgBool: return length > 0 && bytes[0] != 0;
    default: throw PgError("column " + std::to_string(col) + " is not an integer (cast it to bigint)", "");
    }
}

double Result::real(int row, int col) const {
    if (isNull(row, col)) return 0;
    const char* bytes = PQgetvalue(result_, row, col);
    const int length = PQgetlength(result_, row, col);
    if (PQfformat(result_, col) == 0) {
        double value = 0;
        if (std::from_chars(bytes, bytes + length, value).ec != std::errc())
            throw PgError("not a number: column " + std::to_string(col), "");
        return value;
    }
    switch (PQftype(result_, col)) {
    case kPgFloat8: return std::bit_cast<double>(pgBigEndian<std::uint64_t>(bytes));
    case kPgFloat4: return double(std::bit_cast<float>(pgBigEndian<std::uint32_t>(bytes)));
    default: return double(integer(row, col));
    }
}

std::string_view Result::view(int row, int col) const {
    if (isNull(row, col)) return {};
    if (PQfformat(result_, col) != 0 && !pgTextLike(PQftype(result_, col)))
        throw PgError("column " + std::to_string(col) + " is not a text", "");
    return {PQgetvalue(result_, row, col), std::size_t(PQgetlength(result_, row, col))};
}

std::string Result::text(int row, int col) const { return std::string(view(row, col)); }

std::vector<std::string_view> Result::texts(int row, int col) const {
    std::vector<std::string_view> elements;
    if (isNull(row, col)) return elements;
    if (PQfformat(result_, col) == 0 || PQftype(result_, col) != kPgTextArray)
        throw PgError("column " + std::to_string(col) + " is not a binary text[]", "");
    const char* bytes = PQgetvalue(result_, row, col);
    const std::size_t length = std::size_t(PQgetlength(result_, row, col));
    std::size_t at = 0;
    auto next = [&]() -> std::int32_t {
        if (length - at < 4) throw PgError("a text[] column ends early: column " + std::to_string(col), "");
        const auto value = pgBigEndian<std::int32_t>(bytes + at);
        at += 4;
        return value;
    };
    // Dimensions, a flag for NULL elements, the elements' type; then each dimension's size and
    // lower bound; then each element's length (-1 for NULL) and bytes.
    const std::int32_t dimensions = next();
    (void)next();
    (void)next();
    if (dimensions == 0) return elements;
    if (dimensions != 1) throw PgError("a text[] column of more than one dimension: column " + std::to_string(col), "");
    const std::int32_t count = next();
    (void)next();
    if (count < 0) throw PgError("a text[] column of negative size: column " + std::to_string(col), "");
    elements.reserve(std::size_t(count));
    for (std::int32_t k = 0; k < count; ++k) {
        const std::int32_t size = next();
        if (size < 0) {
            elements.emplace_back();
            continue;
        }
        if (length - at < std::size_t(size))
            throw PgError("a text[] element runs past its column: column " + std::to_string(col), "");
        elements.emplace_back(bytes + at, std::size_t(size));
        at += std::size_t(size);
    }
    return elements;
}

std::optional<std::string> Result::optText(int row, int col) const {
    if (isNull(row, col)) return std::nullopt;
    return text(row, col);
}

std::optional<std::int64_t> Result::optInteger(int row, int col) const {
    if (isNull(row, col)) return std::nullopt;
    return integer(row, col);
}

// ---- connection

Connection::Connection(const std::string& target) {
    // The target's own settings win over the first two; the encoding is ours whatever it says:
    // every text the service binds and reads is UTF-8.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", "client_encoding", nullptr};
    const char* values[] = {"10", "gridlark-testserver", target.c_str(), "UTF8", nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        PgError error = pgErrorOf(conn_, nullptr, "connect to the database");
        PQfinish(conn_);
        conn_ = nullptr;
        throw error;
    }
    PQsetNoticeReceiver(conn_, &Connection::noticed, this);
}

// Notices ("already exists, skipping") are not errors and have no reader here. But the server's
// goodbye to a connection it ends while idle (terminated by an administrator, a restart, an idle
// limit) reaches libpq as an error outside any statement, which it hands to this receiver; the
// socket's close can come a moment later, so an idle connection that read only the goodbye still
// looks open. The goodbye itself marks the connection lost, so that it is replaced rather than
// lent to a request whose first statement would fail on it.
void Connection::noticed(void* self, const PGresult* notice) {
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0))
        static_cast<Connection*>(self)->lost_ = true;
}

Connection::~Connection() {
    if (conn_) PQfinish(conn_);
}

bool Connection::usable() const { return conn_ && !lost_ && PQstatus(conn_) == CONNECTION_OK; }

bool Connection::inTransaction() const {
    // A deferred statement is one of a transaction whose BEGIN may not have been sent yet; one
    // being ended is over.
    if (!deferred_.empty()) return true;
    if (ending_) return false;
    const auto status = PQtransactionStatus(conn_);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

void Connection::rollbackQuietly() {
    abandonCopy();
    if (held_) held_->drop();
    const bool sent = deferred_.empty() || PQtransactionStatus(conn_) != PQTRANS_IDLE;
    deferred_.clear();
    deferredBytes_ = 0;
    beginDeferred_ = false;
    if (!settle() || !sent || !inTransaction()) return;
    PGresult* result = PQexec(conn_, "ROLLBACK");
    PQclear(result);
}

void Connection::failed(const char* what, pg_result* result) {
    PgError error = pgErrorOf(conn_, result, what);
    PQclear(result);
    throw error;
}

const Connection::Prepared& Connection::prepare(std::string_view sql, const Params& params) {
    if (auto it = prepared_.find(sql); it != prepared_.end()) return it->second;
    // The server infers each parameter's type from where it stands, except for byte strings,
    // which are declared: a byte string compared with a text would otherwise be read as one.
    std::vector<Oid> hints;
    hints.reserve(params.values_.size());
    for (const auto& value : params.values_) {
        switch (value.kind) {
        case Params::Kind::Bytes: hints.push_back(kPgBytea); break;
        case Params::Kind::Integers: hints.push_back(kPgInt8Array); break;
        case Params::Kind::Reals: hints.push_back(kPgFloat8Array); break;
        case Params::Kind::Texts: hints.push_back(kPgTextArray); break;
        default: hints.push_back(0);
        }
    }
    // A name never given before on this connection, even when a prepare failed half way.
    const std::string name = "g" + std::to_string(++names_);
    const std::string text(sql);
    PGresult* made =
        PQprepare(conn_, name.c_str(), text.c_str(), int(hints.size()), hints.empty() ? nullptr : hints.data());
    if (PQresultStatus(made) != PGRES_COMMAND_OK) failed("prepare", made);
    PQclear(made);
    PGresult* described = PQdescribePrepared(conn_, name.c_str());
    if (PQresultStatus(described) != PGRES_COMMAND_OK) failed("describe", described);
    Prepared entry{name, {}};
    for (int i = 0; i < PQnparams(described); ++i) entry.types.push_back(PQparamtype(described, i));
    PQclear(described);
    return prepared_.emplace(text, std::move(entry)).first->second;
}

void Connection::sendHeld() {
    if (!copying_.empty()) copyEnd();
    if (!held_ || sendingHeld_ || held_->empty()) return;
    // The held writes' own statements come through here too.
    sendingHeld_ = true;
    try {
        held_->send(*this);
    } catch (...) {
        sendingHeld_ = false;
        held_->drop();
        throw;
    }
    sendingHeld_ = false;
}

void Connection::Encoded::pointers(std::vector<const char*>& values) const {
    values.assign(owned.size(), nullptr);
    for (std::size_t i = 0; i < owned.size(); ++i)
        if (!null[i]) values[i] = outside[i] ? outside[i] : owned[i].data();
}

Connection::Encoded Connection::encode(const Prepared& statement, const Params& params, bool copy) const {
    const std::size_t n = params.values_.size();
    if (n != statement.types.size())
        throw PgError(
            "statement takes " + std::to_string(statement.types.size()) + " values, " + std::to_string(n) + " given",
            "");
    // Each value goes in the form of the type the server gave its parameter: numbers and byte
    // strings in binary, texts as their bytes; a number the server reads as text goes as digits.
    Encoded e;
    e.owned.resize(n);
    e.outside.assign(n, nullptr);
    e.lengths.assign(n, 0);
    e.formats.assign(n, 1);
    e.null.assign(n, 0);
    std::vector<std::string>& owned = e.owned;
    std::vector<int>& formats = e.formats;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& value = params.values_[i];
        const Oid type = statement.types[i];
        switch (value.kind) {
        case Params::Kind::Null: e.null[i] = 1; continue;
        case Params::Kind::Integer:
            if (type == kPgInt8)
                owned[i] = pgBigEndianBytes(value.integer);
            else if (type == kPgInt4 && value.integer >= INT32_MIN && value.integer <= INT32_MAX)
                owned[i] = pgBigEndianBytes(std::int32_t(value.integer));
            else if (type == kPgInt2 && value.integer >= INT16_MIN && value.integer <= INT16_MAX)
                owned[i] = pgBigEndianBytes(std::int16_t(value.integer));
            else if (type == kPgBool)
                owned[i] = std::string(1, value.integer != 0 ? '\1' : '\0');
            else if (type == kPgFloat8)
                owned[i] = pgBigEndianBytes(std::bit_cast<std::uint64_t>(double(value.integer)));
            else {
                owned[i] = std::to_string(value.integer);
                formats[i] = 0;
            }
            break;
        case Params::Kind::Real:
            if (type == kPgFloat8) {
                owned[i] = pgBigEndianBytes(std::bit_cast<std::uint64_t>(value.real));
            } else {
                char digits[32];
                const auto end = std::to_chars(digits, digits + sizeof digits, value.real).ptr;
                owned[i].assign(digits, end);
                formats[i] = 0;
            }
            break;
        case Params::Kind::Integers:
            if (type != kPgInt8Array)
                throw PgError("value " + std::to_string(i + 1) + " is a bigint[] where the statement has another type",
                              "");
            owned[i] = pgBinaryArray(kPgInt8, value.integers.size(), value.integers.size() * 8,
                                     [&value](std::string& out, std::size_t k) {
                                         out += pgBigEndianBytes(std::int32_t(8));
                                         out += pgBigEndianBytes(value.integers[k]);
                                     });
            break;
        case Params::Kind::Reals:
            if (type != kPgFloat8Array)
                throw PgError(
                    "value " + std::to_string(i + 1) + " is a double precision[] where the statement has another type",
                    "");
            owned[i] = pgBinaryArray(kPgFloat8, value.reals.size(), value.reals.size() * 8,
                                     [&value](std::string& out, std::size_t k) {
                                         out += pgBigEndianBytes(std::int32_t(8));
                                         out += pgBigEndianBytes(std::bit_cast<std::uint64_t>(value.reals[k]));
                                     });
            break;
        case Params::Kind::Texts: {
            if (type != kPgTextArray)
                throw PgError("value " + std::to_string(i + 1) + " is a text[] where the statement has another type",
                              "");
            std::size_t bytes = 0;
            for (const auto text : value.texts) bytes += text.size();
            owned[i] = pgBinaryArray(kPgText, value.texts.size(), bytes, [&value](std::string& out, std::size_t k) {
                out += pgBigEndianBytes(std::int32_t(value.texts[k].size()));
                out += value.texts[k];
            });
            break;
        }
        case Params::Kind::Text:
        case Params::Kind::Bytes:
            if (pgTextLike(type) && type != kPgUnknown) {
                // Sent as they are (the server checks a text's encoding itself), without a copy
                // unless the statement waits to be sent.
                if (copy) {
                    owned[i] = std::string(value.text);
                } else {
                    e.outside[i] = value.text.data() ? value.text.data() : "";
                    e.lengths[i] = int(value.text.size());
                    continue;
                }
                break;
            }
            // Read by the server's input function of another type (a number given as text):
            // text format, which ends at its first 0 byte, as such input would anyway.
            owned[i] = std::string(value.text);
            formats[i] = 0;
            break;
        }
        e.lengths[i] = int(owned[i].size());
    }
    return e;
}

Result Connection::execute(std::string_view sql, const Params& params, bool textResults) {
    if (!conn_) throw PgError("no connection", "");
    if (!settle()) lost("statement");
    sendHeld();
    const Prepared& statement = prepare(sql, params);
    const Encoded values = encode(statement, params, false);
    if (!deferred_.empty()) return pipeline(&statement, &values, textResults);
    std::vector<const char*> pointers;
    values.pointers(pointers);
    PGresult* result = PQexecPrepared(conn_, statement.name.c_str(), int(pointers.size()), pointers.data(),
                                      values.lengths.data(), values.formats.data(), textResults ? 0 : 1);
    const auto status = PQresultStatus(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) failed("statement", result);
    return Result(result);
}

void Connection::beginLater(std::string_view sql) {
    if (!conn_) throw PgError("no connection", "");
    if (!settle()) lost("begin");
    const Prepared& statement = prepare(sql, Params());
    beginDeferred_ = deferred_.empty();
    deferred_.push_back({&statement, encode(statement, Params(), true)});
}

bool Connection::dropBegin() {
    if (!beginDeferred_ || deferred_.empty()) return false;
    beginDeferred_ = false;
    deferred_.erase(deferred_.begin());
    return true;
}

void Connection::defer(std::string_view sql, const Params& params) {
    if (!conn_) throw PgError("no connection", "");
    if (!settle()) lost("statement");
    // Outside a transaction a statement commits on its own: nothing to wait with. A large one goes
    // now, as it is: a copy would cost more than its round trip.
    std::size_t bytes = 0;
    for (const auto& value : params.values_) {
        bytes += value.text.size() + value.integers.size() * 8 + value.reals.size() * 8;
        for (const auto text : value.texts) bytes += text.size();
    }
    if (!inTransaction() || bytes > kDeferredValueBytesMost) {
        execute(sql, params);
        return;
    }
    sendHeld();
    const Prepared& statement = prepare(sql, params);
    deferred_.push_back({&statement, encode(statement, params, true)});
    // What waits stays a few megabytes: past that it goes now.
    for (const auto& value : deferred_.back().values.owned) deferredBytes_ += value.size();
    if (deferredBytes_ > kDeferredBytesMost) pipeline(nullptr, nullptr, false);
}

void Connection::deferQuery(std::string_view sql, const Params& params, std::function<void(const Result&)> take) {
    if (!conn_) throw PgError("no connection", "");
    if (!settle()) lost("statement");
    if (!inTransaction()) {
        take(execute(sql, params));
        return;
    }
    sendHeld();
    const Prepared& statement = prepare(sql, params);
    deferred_.push_back({&statement, encode(statement, params, true), std::move(take)});
}

void Connection::flush() {
    if (!conn_) throw PgError("no connection", "");
    if (!settle()) lost("statement");
    sendHeld();
    if (!deferred_.empty()) pipeline(nullptr, nullptr, false);
}

Result Connection::pipeline(const Prepared* last, const Encoded* lastValues, bool textResults) {
    const std::vector<Deferred> sent = std::move(deferred_);
    deferred_.clear();
    deferredBytes_ = 0;
    beginDeferred_ = false;
    if (PQenterPipelineMode(conn_) != 1) lost("pipeline");
    std::vector<const char*> pointers;
    auto send = [&](const Prepared& statement, const Encoded& values, int resultFormat) {
        values.pointers(pointers);
        return PQsendQueryPrepared(conn_, statement.name.c_str(), int(pointers.size()), pointers.data(),
                                   values.lengths.data(), values.formats.data(), resultFormat) == 1;
    };
    for (const auto& d : sent)
        if (!send(*d.statement, d.values, 1)) lost("pipeline");
    if (last && !send(*last, *lastValues, textResults ? 0 : 1)) lost("pipeline");
    // One synchronisation point after them all: the server answers the whole exchange at once,
    // where a point after each statement cost it a message and a write of its own every time.
    // Every statement here runs inside a transaction block, so a failure aborts the block and the
    // statements after it are skipped (a COMMIT among them too): the block stays failed until it
    // is rolled back. Without a BEGIN among them the block is the exchange's own, ended by the
    // synchronisation point. The first failure is the one reported.
    if (PQpipelineSync(conn_) != 1) lost("pipeline");
    const std::size_t count = sent.size() + (last ? 1 : 0);
    std::optional<PgError> error;
    Result answer;
    for (std::size_t i = 0; i < count; ++i) {
        // A statement's answer ends with a null result.
        while (PGresult* r = PQgetResult(conn_)) {
            const auto status = PQresultStatus(r);
            if (status == PGRES_PIPELINE_SYNC) {
                // The end of the exchange before every statement answered: out of step.
                PQclear(r);
                lost("pipeline");
            }
            if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
                if (!error && status != PGRES_PIPELINE_ABORTED) error = pgErrorOf(conn_, r, "statement");
                PQclear(r);
                continue;
            }
            if (i < sent.size()) {
                const Result result(r);
                // A read ahead that cannot be taken is read again when asked for: the statements
                // it went with stand.
                if (sent[i].take && !error) {
                    try {
                        sent[i].take(result);
                    } catch (const std::exception&) {
                    }
                }
            } else {
                answer = Result(r);
            }
        }
        if (PQstatus(conn_) != CONNECTION_OK) lost("pipeline");
    }
    PGresult* synced = PQgetResult(conn_);
    const bool inStep = synced && PQresultStatus(synced) == PGRES_PIPELINE_SYNC;
    PQclear(synced);
    if (!inStep || PQexitPipelineMode(conn_) != 1) lost("pipeline");
    if (error) throw *error;
    return answer;
}

// ---- copies

void CopyRows::row(int fields) { pgAppendBigEndian(bytes_, std::int16_t(fields)); }

void CopyRows::add(std::int64_t value) {
    pgAppendBigEndian(bytes_, std::int32_t(8));
    pgAppendBigEndian(bytes_, value);
}

void CopyRows::add(double value) {
    pgAppendBigEndian(bytes_, std::int32_t(8));
    pgAppendBigEndian(bytes_, std::bit_cast<std::uint64_t>(value));
}

void CopyRows::add(std::string_view text) {
    if (text.size() > std::size_t(INT32_MAX)) throw PgError("a value past the largest a copy sends", "");
    pgAppendBigEndian(bytes_, std::int32_t(text.size()));
    bytes_ += text;
}

void Connection::copyBegin(std::string_view sql) {
    flush();
    if (!inTransaction()) throw PgError("a copy is made inside a transaction only", "");
    const std::string text(sql);
    PGresult* started = PQexec(conn_, text.c_str());
    if (PQresultStatus(started) != PGRES_COPY_IN) {
        // A statement that is no copy from the client ran, or failed: nothing is left open.
        failed("copy", started);
    }
    PQclear(started);
    copying_ = text;
    // The binary format's signature, then no flags and no header extension.
    static constexpr char kHeader[] = "PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0";
    if (PQputCopyData(conn_, kHeader, sizeof kHeader - 1) != 1) lost("copy");
}

void Connection::copyPut(const CopyRows& rows) {
    if (copying_.empty()) throw PgError("no copy is open", "");
    // Pieces of at most a megabyte: libpq sends as it goes, its buffer stays small.
    constexpr std::size_t kPiece = 1 << 20;
    const std::string_view bytes = rows.bytes();
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        const std::size_t size = std::min(kPiece, bytes.size() - at);
        if (PQputCopyData(conn_, bytes.data() + at, int(size)) != 1) lost("copy");
    }
}

void Connection::copyEnd() {
    if (copying_.empty()) return;
    copying_.clear();
    static constexpr char kTrailer[] = "\xff\xff";
    if (PQputCopyData(conn_, kTrailer, 2) != 1 || PQputCopyEnd(conn_, nullptr) != 1) lost("copy");
    PGresult* ended = PQgetResult(conn_);
    if (!ended) lost("copy");
    std::optional<PgError> error;
    if (PQresultStatus(ended) != PGRES_COMMAND_OK) error = pgErrorOf(conn_, ended, "copy");
    PQclear(ended);
    while (PGresult* more = PQgetResult(conn_)) PQclear(more);
    if (error) throw *error;
}

void Connection::abandonCopy() noexcept {
    if (copying_.empty()) return;
    copying_.clear();
    if (PQputCopyEnd(conn_, "abandoned by the service") != 1) {
        lost_ = true;
        return;
    }
    while (PGresult* r = PQgetResult(conn_)) PQclear(r);
}

void Connection::endLater() {
    abandonCopy();
    if (held_) held_->drop();
    beginDeferred_ = false;
    // A transaction whose BEGIN was never sent has nothing to end.
    if (!deferred_.empty() && PQtransactionStatus(conn_) == PQTRANS_IDLE) {
        deferred_.clear();
        deferredBytes_ = 0;
        return;
    }
    deferred_.clear();
    deferredBytes_ = 0;
    if (!usable() || ending_) return;
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
    if (PQsendQuery(conn_, "ROLLBACK") != 1) {
        lost_ = true;
        return;
    }
    ending_ = true;
}

bool Connection::settle(bool look) noexcept {
    if (ending_) {
        ending_ = false;
        while (PGresult* r = PQgetResult(conn_)) PQclear(r);
        if (PQtransactionStatus(conn_) != PQTRANS_IDLE) lost_ = true;
    }
    // Nothing is due from an idle connection: whatever came is the server's goodbye (or a notice),
    // and a connection it closed reads as such without waiting.
    if (look && usable() && (PQconsumeInput(conn_) != 1 || PQstatus(conn_) != CONNECTION_OK)) lost_ = true;
    return usable();
}

void Connection::lost(const char* what) {
    lost_ = true;
    copying_.clear();
    deferred_.clear();
    deferredBytes_ = 0;
    throw pgErrorOf(conn_, nullptr, what);
}

void Connection::prepareAhead(std::span<const std::string_view> statements) {
    if (!conn_) throw PgError("no connection", "");
    if (!settle()) lost("prepare");
    flush();
    std::vector<std::pair<std::string, std::string>> sent;  // name, text
    if (PQenterPipelineMode(conn_) != 1) lost("prepare");
    for (const std::string_view sql : statements) {
        std::string text(sql);
        if (prepared_.count(text)) continue;
        std::string name = "g" + std::to_string(++names_);
        // Each with its own synchronisation point: one that fails leaves the others standing.
        if (PQsendPrepare(conn_, name.c_str(), text.c_str(), 0, nullptr) != 1 ||
            PQsendDescribePrepared(conn_, name.c_str()) != 1 || PQpipelineSync(conn_) != 1)
            lost("prepare");
        sent.emplace_back(std::move(name), std::move(text));
    }
    for (auto& [name, text] : sent) {
        std::optional<Prepared> made;
        for (int step = 0; step < 2; ++step) {
            bool fine = false;
            while (PGresult* r = PQgetResult(conn_)) {
                fine = PQresultStatus(r) == PGRES_COMMAND_OK;
                if (fine && step == 1) {
                    made.emplace(Prepared{name, {}});
                    for (int i = 0; i < PQnparams(r); ++i) made->types.push_back(PQparamtype(r, i));
                }
                PQclear(r);
            }
            if (PQstatus(conn_) != CONNECTION_OK) lost("prepare");
            if (!fine) made.reset();
        }
        PGresult* synced = PQgetResult(conn_);
        const bool inStep = synced && PQresultStatus(synced) == PGRES_PIPELINE_SYNC;
        PQclear(synced);
        if (!inStep) lost("prepare");
        if (made) prepared_.emplace(std::move(text), std::move(*made));
    }
    if (PQexitPipelineMode(conn_) != 1) lost("prepare");
}

void Connection::script(std::string_view sql) {
    flush();
    const std::string text(sql);
    PGresult* result = PQexec(conn_, text.c_str());
    const auto status = PQresultStatus(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) failed("script", result);
    PQclear(result);
}

// ---- transactions

Transaction::Transaction(Connection& connection, Isolation isolation) : connection_(connection) {
    switch (isolation) {
    case Isolation::ReadCommitted: connection_.beginLater("BEGIN"); break;
    case Isolation::RepeatableRead: connection_.beginLater("BEGIN ISOLATION LEVEL REPEATABLE READ"); break;
    case Isolation::Serializable: connection_.beginLater("BEGIN ISOLATION LEVEL SERIALIZABLE"); break;
    }
}

Transaction::~Transaction() {
    if (!done_) connection_.rollbackQuietly();
}

void Transaction::commit() {
    // A copy or a held write that fails before the COMMIT is sent leaves the transaction open:
    // rolled back as for any other failure.
    connection_.run("COMMIT");
    done_ = true;
}

void pauseBeforeRetry(int attempt) {
    thread_local std::minstd_rand random{std::random_device{}()};
    const int ceiling = std::min(200, 5 << std::min(attempt, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, ceiling)(random)));
}

// ---- pool

Pool::Pool(std::string target, std::size_t size, std::function<void(Connection&)> onConnect)
    : target_(std::move(target)), size_(std::max<std::size_t>(size, 1)), onConnect_(std::move(onConnect)) {}

Pool::~Pool() = default;

Pool::Lease::~Lease() {
    if (connection_) pool_->giveBack(std::move(connection_));
}

Pool::Lease Pool::acquire(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock guard(mutex_);
    while (true) {
        if (!returned_.wait_until(guard, deadline, [this] { return !idle_.empty() || open_ < size_; }))
            throw PgError("no database connection became free in time", "");
        if (idle_.empty()) break;
        auto connection = std::move(idle_.back());
        idle_.pop_back();
        guard.unlock();
        // The end of its last transaction is read first; a connection lost meanwhile (the server
        // restarted, or ended it) is replaced rather than failing its borrower's first statement.
        if (connection->settle(true)) return Lease(*this, std::move(connection));
        connection.reset();
        guard.lock();
        --open_;
    }
    const std::size_t others = open_++;
    guard.unlock();
    std::unique_ptr<Connection> connection;
    try {
        connection = std::make_unique<Connection>(target_);
    } catch (const PgError& error) {
        guard.lock();
        --open_;
        returned_.notify_one();
        // A server at its max_connections refuses every process's new connection: said as such,
        // with what this process holds, for whoever reads the log.
        throw PgError(std::string(error.what()) + " (this process holds " + std::to_string(others) + " of its " +
                          std::to_string(size_) +
                          "; the processes' connections together must stay below the server's max_connections)",
                      error.sqlState());
    }
    try {
        if (onConnect_) onConnect_(*connection);
        return Lease(*this, std::move(connection));
    } catch (...) {
        guard.lock();
        --open_;
        returned_.notify_one();
        throw;
    }
}

std::size_t Pool::idleCount() {
    std::lock_guard guard(mutex_);
    return idle_.size();
}

void Pool::giveBack(std::unique_ptr<Connection> connection) {
    // A transaction left open (a call that threw, or a read) ends here, its answer read by the
    // next borrower; a lost connection is dropped and a new one is made on demand.
    connection->endLater();
    const bool keep = connection->usable() && !connection->inTransaction();
    if (!keep) connection.reset();
    {
        std::lock_guard guard(mutex_);
        if (keep)
            idle_.push_back(std::move(connection));
        else
            --open_;
    }
    returned_.notify_one();
}

bool isPostgresTarget(std::string_view target) {
    return target.starts_with("postgresql://") || target.starts_with("postgres://");
}

}  // namespace gridlark::server::pg
