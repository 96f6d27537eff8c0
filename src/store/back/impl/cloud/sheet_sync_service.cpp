#include "store/back/impl/cloud/sheet_sync_service.h"

#include "platform/json.h"
#include "platform/json_strict.h"
#include "platform/worker.h"
#include "store/back/impl/cloud/rest_call.h"

#include <simdjson.h>

namespace gridlark {

namespace {

// Below this many bytes an answer is read on the calling thread.
constexpr qsizetype kDeltaReadInPlace = 64 * 1024;

// simdjson's text as a QString, without a detour through std::string.
QString syncTextOf(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Reads a member that may be absent or null; false when it has another type than T.
template <typename T>
bool optionalMember(simdjson::dom::object object, const char* key, std::optional<T>& out) {
    simdjson::dom::element value;
    if (object.at_key(key).get(value) != simdjson::SUCCESS || value.is_null()) return true;
    if constexpr (std::is_same_v<T, QString>) {
        std::string_view text;
        if (value.get_string().get(text) != simdjson::SUCCESS) return false;
        out = syncTextOf(text);
    } else {
        std::int64_t number;
        if (value.get_int64().get(number) != simdjson::SUCCESS) return false;
        out = number;
    }
    return true;
}

// Whether no member is named twice. The objects of a reply have a handful of members; a longer
// one is left to the strict reader, which tells.
bool membersUnique(simdjson::dom::object object) {
    constexpr size_t kCompared = 16;
    std::string_view names[kCompared];
    size_t count = 0;
    for (simdjson::dom::key_value_pair field : object) {
        if (count == kCompared) return false;
        for (size_t i = 0; i < count; ++i) {
            if (names[i] == field.key) return false;
        }
        names[count++] = field.key;
    }
    return true;
}

bool changeTypeOf(std::string_view text, ChangeTypeDTO& type) {
    if (text == "INSERT")
        type = ChangeTypeDTO::insert;
    else if (text == "UPDATE")
        type = ChangeTypeDTO::update;
    else if (text == "DELETE")
        type = ChangeTypeDTO::delete_;
    else
        return false;
    return true;
}

// The reply as the service writes it, read at the speed of the fast reader: a whole sheet is a
// million cells. Anything it does not read as expected (another letter case for a type, a
// number where a text goes...) is left to the strict reader, which accepts it or tells what is
// wrong.
std::optional<SheetDeltaDTO> readWellFormedReply(const QByteArray& bytes) {
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    if (parser.parse(bytes.constData(), std::size_t(bytes.size())).get(document) != simdjson::SUCCESS)
        return std::nullopt;
    simdjson::dom::object object;
    if (document.get_object().get(object) != simdjson::SUCCESS || !membersUnique(object)) return std::nullopt;
    SheetDeltaDTO reply;
    std::optional<qint64> sheetId, version;
    if (!optionalMember(object, "sheetId", sheetId) || !sheetId) return std::nullopt;
    if (!optionalMember(object, "version", version) || !version) return std::nullopt;
    reply.sheetId = *sheetId;
    reply.version = *version;
    simdjson::dom::element changes;
    if (object.at_key("changes").get(changes) == simdjson::SUCCESS && !changes.is_null()) {
        simdjson::dom::array list;
        if (changes.get_array().get(list) != simdjson::SUCCESS) return std::nullopt;
        reply.changes.reserve(qsizetype(list.size()));
        for (simdjson::dom::element item : list) {
            simdjson::dom::object change;
            if (item.get_object().get(change) != simdjson::SUCCESS || !membersUnique(change)) return std::nullopt;
            CellChangeDTO cell;
            std::int64_t row, col;
            if (change.at_key("row").get_int64().get(row) != simdjson::SUCCESS) return std::nullopt;
            if (change.at_key("col").get_int64().get(col) != simdjson::SUCCESS) return std::nullopt;
            std::string_view type;
            if (change.at_key("type").get_string().get(type) != simdjson::SUCCESS) return std::nullopt;
            if (!changeTypeOf(type, cell.type)) return std::nullopt;
            if (!isCellPosition(row, col, cell.type)) return std::nullopt;
            cell.row = int(row);
            cell.col = int(col);
            if (!optionalMember(change, "oldValue", cell.oldValue)) return std::nullopt;
            if (!optionalMember(change, "newValue", cell.newValue)) return std::nullopt;
            reply.changes.append(std::move(cell));
        }
    }
    simdjson::dom::element full;
    if (object.at_key("isFullSync").get(full) == simdjson::SUCCESS && !full.is_null()) {
        bool flag;
        if (full.get_bool().get(flag) != simdjson::SUCCESS) return std::nullopt;
        reply.isFullSync = flag;
    }
    if (!optionalMember(object, "totalChanges", reply.totalChanges)) return std::nullopt;
    if (!optionalMember(object, "previousVersion", reply.previousVersion)) return std::nullopt;
    if (!optionalMember(object, "syncType", reply.syncType)) return std::nullopt;
    if (!optionalMember(object, "checksum", reply.checksum)) return std::nullopt;
    if (!optionalMember(object, "metadatasCode", reply.metadatasCode)) return std::nullopt;
    if (!optionalMember(object, "metadatasMessage", reply.metadatasMessage)) return std::nullopt;
    return reply;
}

}  // namespace

SheetDeltaDTO parseSheetDelta(const QByteArray& bytes) {
    if (std::optional<SheetDeltaDTO> reply = readWellFormedReply(bytes)) return std::move(*reply);
    // A member named twice is refused by both readers: each would otherwise keep another value.
    return SheetDeltaDTO::fromJson(parseJsonUniqueMembers(std::string_view(bytes.constData(), size_t(bytes.size()))));
}

SheetSyncService::SheetSyncService(std::shared_ptr<CloudAccount> account) : account_(std::move(account)) {}

Task<SheetDeltaDTO> SheetSyncService::sync(std::optional<QString> appVersion, std::optional<qint64> lastKnownVersion,
                                           qint64 sheetId) {
    SheetSyncRequestDTO body{sheetId, lastKnownVersion, std::move(appVersion)};
    RestRequest request;
    request.method = "POST";
    request.path = QStringLiteral("/sheets/sync");
    request.account = account_;
    request.setJsonBody(body.toJson());
    request.answerLimit = RestRequest::kRowsAnswerLimit;
    auto call = RestCall::expect(std::move(request), 200, false);
    RestAnswer answer = co_await std::move(call);
    // The answer after one record is a few changes: read here, it costs less than the trip to a
    // worker and back.
    if (answer.body.size() < kDeltaReadInPlace) co_return parseSheetDelta(answer.body);
    // A whole sheet is a long answer: it is read off the UI thread.
    auto parsing = runOnWorker([bytes = std::move(answer.body)]() { return parseSheetDelta(bytes); });
    SheetDeltaDTO reply = co_await std::move(parsing);
    co_return reply;
}

}  // namespace gridlark
