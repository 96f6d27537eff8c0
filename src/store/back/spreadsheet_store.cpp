/*
 * Converts a remembered spreadsheet to and from a JSON object and hashes it over the same fields
 * that its equality compares. A member name changed in toJson() must change in fromJson() too, or
 * entries already saved can no longer be read.
 */
#include "store/back/spreadsheet_store.h"

#include "platform/json.h"
#include "platform/json_members.h"

#include <QHashFunctions>
#include <stdexcept>

namespace gridlark {

namespace {

// The callback turns a failed read into an exception that names the member.
QString requiredString(const Json& object, const char* key) {
    return jsonRequiredText(object, key, [](const char* member) {
        throw std::invalid_argument(std::string("remembered spreadsheet without a text member \"") + member + "\"");
    });
}

}  // namespace

Json SpreadsheetStore::toJson() const {
    Json out = Json::object();
    out["spreadSheetId"] = toStd(spreadSheetId);
    out["spreadSheetName"] = toStd(spreadSheetName);
    out["spreadSheetLocale"] = toStd(spreadSheetLocale);
    out["userRole"] = toStd(userRole);
    out["metadatasCode"] = metadatasCode ? Json(toStd(*metadatasCode)) : Json(nullptr);
    return out;
}

// One bad member rejects the whole entry; nothing partly filled is returned.
SpreadsheetStore SpreadsheetStore::fromJson(const Json& object) {
    if (!object.is_object()) throw std::invalid_argument("remembered spreadsheet is not a JSON object");
    SpreadsheetStore store;
    store.spreadSheetId = requiredString(object, "spreadSheetId");
    store.spreadSheetName = requiredString(object, "spreadSheetName");
    store.spreadSheetLocale = requiredString(object, "spreadSheetLocale");
    store.userRole = requiredString(object, "userRole");
    auto code = object.find("metadatasCode");
    // A missing member and a null both leave the code absent, while an empty string is kept as an
    // empty code.
    if (code != object.end() && !code->is_null()) {
        if (!code->is_string()) throw std::invalid_argument("remembered spreadsheet with a non-text \"metadatasCode\"");
        store.metadatasCode = toQ(code->get<std::string>());
    }
    return store;
}

size_t qHash(const SpreadsheetStore& store, size_t seed) noexcept {
    // An absent code must hash apart from an empty one, as they compare unequal.
    return qHashMulti(seed, store.spreadSheetId, store.spreadSheetName, store.spreadSheetLocale, store.userRole,
                      store.metadatasCode.has_value(), store.metadatasCode.value_or(QString()));
}

}  // namespace gridlark
