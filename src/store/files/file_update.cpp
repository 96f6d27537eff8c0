/*
 * Turns queued writes into JSON text and back. toJson and fromJson handle one record, whose
 * collections are nested as JSON texts, so reading a record parses in two layers. parseUpdateQueue
 * and updateQueueToJson do the same for a whole array of records. updateToJson and joinUpdateTexts
 * split that writing in two, which lets a caller keep each record's text and rebuild the queue
 * without serialising the unchanged ones. A wrong shape surfaces as JsonTypeError from a record,
 * and parseUpdateQueue turns both JSON error types into UnreadableQueueException.
 */
#include "store/files/file_update.h"

#include "errors/store_exceptions.h"
#include "platform/json.h"
#include "store/files/local_names.h"

namespace gridlark {

namespace {

const char* kAction = "action";
const char* kSheetName = "sheetName";
const char* kDatas = "datas";
const char* kModifiedFileUrls = "modifiedFileUrls";
const char* kAutoColumns = "autoColumns";

Json stringArray(const QStringList& list) {
    Json array = Json::array();
    for (const QString& s : list) array.push_back(toStd(s));
    return array;
}

// The returned reference points into `object` and holds only while that object lives. The type
// test here is what lets callers use get_ref<const std::string&>() without one of their own.
const Json& stringMember(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw JsonTypeError(std::string("queued record without \"") + key + "\"");
    if (!it->is_string()) throw JsonTypeError(std::string("queued record member \"") + key + "\" is not a string");
    return *it;
}

// `member` must already be known to be a string. Its text is parsed as a second JSON document: the
// text ["A","B"] gives a list of two, while ["A",1] throws.
QStringList decodeStringArray(const Json& member, const char* key) {
    const Json inner = parseJson(std::string_view(member.get_ref<const std::string&>()));
    if (!inner.is_array()) throw JsonTypeError(std::string("queued record member \"") + key + "\" is not an array");
    QStringList out;
    out.reserve(qsizetype(inner.size()));
    for (const Json& item : inner) {
        if (!item.is_string())
            throw JsonTypeError(std::string("queued record member \"") + key + "\" holds a value that is not a string");
        out << toQ(item.get_ref<const std::string&>());
    }
    return out;
}

}  // namespace

FileUpdate::FileUpdate(QString action_, QString sheetName_, RowValues datas_, QStringList modifiedFileUrls_,
                       QStringList autoColumns_)
    : action(std::move(action_)),
      sheetName(std::move(sheetName_)),
      datas(std::move(datas_)),
      modifiedFileUrls(std::move(modifiedFileUrls_)),
      autoColumns(std::move(autoColumns_)) {}

Json FileUpdate::toJson() const {
    Json datasJson = Json::object();
    for (const auto& [code, value] : datas) datasJson[toStd(code)] = toStd(value);
    Json json = Json::object();
    json[kAction] = toStd(action);
    json[kSheetName] = toStd(sheetName);
    json[kDatas] = toJsonText(datasJson);
    json[kModifiedFileUrls] = toJsonText(stringArray(modifiedFileUrls));
    // An empty list leaves the member out, and fromJson reads its absence as an empty list, so the
    // record still compares equal after a round trip.
    if (!autoColumns.isEmpty()) json[kAutoColumns] = toJsonText(stringArray(autoColumns));
    return json;
}

FileUpdate FileUpdate::fromJson(const Json& json) {
    if (!json.is_object()) throw JsonTypeError("queued record is not a JSON object");
    FileUpdate update;
    update.action = toQ(stringMember(json, kAction).get_ref<const std::string&>());
    update.sheetName = toQ(stringMember(json, kSheetName).get_ref<const std::string&>());

    const Json datas = parseJson(std::string_view(stringMember(json, kDatas).get_ref<const std::string&>()));
    if (!datas.is_object()) throw JsonTypeError("queued record member \"datas\" is not an object");
    for (const auto& [code, value] : datas.items()) {
        if (!value.is_string())
            throw JsonTypeError("queued record member \"datas\" holds a value that is not a string: " + code);
        update.datas.insert_or_assign(toQ(code), toQ(value.get_ref<const std::string&>()));
    }

    update.modifiedFileUrls = decodeStringArray(stringMember(json, kModifiedFileUrls), kModifiedFileUrls);

    // Older records carry no list, and other clients may write a non-text there: both mean none.
    auto autoIt = json.find(kAutoColumns);
    // A text here is still held to the full shape: one that is not an array of strings throws
    // instead of counting as none.
    if (autoIt != json.end() && autoIt->is_string()) update.autoColumns = decodeStringArray(*autoIt, kAutoColumns);
    return update;
}

QString FileUpdate::toString() const { return toJsonQString(toJson()); }

bool operator==(const FileUpdate& a, const FileUpdate& b) {
    // The equal sizes tested here let the loop below advance ib without an end test of its own.
    if (a.action != b.action || a.sheetName != b.sheetName || a.modifiedFileUrls != b.modifiedFileUrls ||
        a.autoColumns != b.autoColumns || a.datas.size() != b.datas.size())
        return false;
    // Same members in the same order: the order is part of what we store.
    auto ib = b.datas.begin();
    for (auto ia = a.datas.begin(); ia != a.datas.end(); ++ia, ++ib)
        if (ia->first != ib->first || ia->second != ib->second) return false;
    return true;
}

QList<FileUpdate> parseUpdateQueue(const QByteArray& text) {
    if (text.isEmpty()) return {};
    const auto unreadable = [](const std::exception& e) {
        return UnreadableQueueException(LocalNames::kUpdates + QStringLiteral(": ") + QString::fromUtf8(e.what()));
    };
    try {
        const Json json = parseJson(text);
        if (!json.is_array()) throw JsonTypeError("the update queue is not a JSON array");
        QList<FileUpdate> updates;
        updates.reserve(qsizetype(json.size()));
        // One bad record fails the whole queue, so a caller never gets a shortened list that it
        // could write back over the rest.
        for (const Json& item : json) updates << FileUpdate::fromJson(item);
        return updates;
    } catch (const JsonParseError& e) {
        throw unreadable(e);
    } catch (const JsonTypeError& e) {
        throw unreadable(e);
    }
}

QByteArray updateQueueToJson(const QList<FileUpdate>& updates) {
    Json array = Json::array();
    for (const FileUpdate& update : updates) array.push_back(update.toJson());
    return toJsonBytes(array);
}

QByteArray updateToJson(const FileUpdate& update) { return toJsonBytes(update.toJson()); }

// The texts go in unchecked, so each must already be one complete JSON value. An empty list gives
// "[]".
QByteArray joinUpdateTexts(const QList<QByteArray>& texts) {
    qsizetype total = 2;
    // Two brackets plus a comma per text: sizes 3 and 4 reserve 2 + 4 + 5 = 11 bytes for a result
    // of 10, as no comma precedes the first text.
    for (const QByteArray& t : texts) total += t.size() + 1;
    QByteArray bytes;
    bytes.reserve(total);
    bytes += '[';
    for (qsizetype i = 0; i < texts.size(); ++i) {
        if (i) bytes += ',';
        bytes += texts[i];
    }
    bytes += ']';
    return bytes;
}

}  // namespace gridlark
