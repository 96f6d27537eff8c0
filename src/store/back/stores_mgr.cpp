/*
 * Keeps the list of open spreadsheets in memory and in one preference. Operations that change
 * entries or the current id take a copy of the state from _loadStores(), edit it and hand it to
 * _saveStores(), which writes the preference and then replaces the cache. The preference is read
 * only while nothing is cached, so later changes to it from elsewhere go unseen until the cache is
 * dropped.
 */
#include "store/back/stores_mgr.h"

#include "platform/json.h"
#include "platform/json_members.h"
#include "platform/preferences.h"
#include "platform/logger.h"

#include <stdexcept>

namespace gridlark {

namespace {

const QString kStoresKey = QStringLiteral("stores");
const QString kCloudBackStore = QStringLiteral("cloud");

// The only kind of back store this system speaks to. Entries saved under another kind, or before
// the first sign-in (no kind), are not reopened.
bool isSupportedBackStore(const std::optional<QString>& type) { return type && *type == kCloudBackStore; }

Json storesOptionalText(const std::optional<QString>& text) { return text ? Json(toStd(*text)) : Json(nullptr); }

// Absent members give no value; the callback makes a member of the wrong kind an error, which
// discards the whole stored state.
std::optional<QString> storesReadOptionalText(const Json& object, const char* key) {
    return jsonOptionalText(object, key, [](const char* member) {
        throw std::invalid_argument(std::string("member \"") + member + "\" is not a text");
    });
}

// Entries are written in map order, which decodeState() restores and the close operations depend
// on.
QString encodeState(const StoresState& state) {
    Json list = Json::array();
    for (const auto& [id, store] : state.stores) list.push_back(store.toJson());
    Json out = Json::object();
    out["backStoreType"] = storesOptionalText(state.backStoreType);
    out["currentSpreadSheetId"] = storesOptionalText(state.currentSpreadSheetId);
    // The entries travel as a JSON text inside the JSON text.
    out["stores"] = toJsonText(list);
    return toJsonQString(out);
}

// Throws JsonParseError or std::invalid_argument on a text it cannot read.
StoresState decodeState(const QString& text) {
    const Json root = parseJson(text);
    if (!root.is_object()) throw std::invalid_argument("the stored state is not a JSON object");
    StoresState state;
    state.backStoreType = storesReadOptionalText(root, "backStoreType");
    state.currentSpreadSheetId = storesReadOptionalText(root, "currentSpreadSheetId");
    const std::optional<QString> storesText = storesReadOptionalText(root, "stores");
    // Without entries the kind and the current id are still kept.
    if (!storesText) return state;
    const Json list = parseJson(*storesText);
    if (!list.is_array()) throw std::invalid_argument("the stored entries are not a JSON array");
    for (const Json& element : list) {
        SpreadsheetStore store = SpreadsheetStore::fromJson(element);
        // A repeated id replaces the earlier entry and keeps its position.
        state.stores.insert_or_assign(store.spreadSheetId, std::move(store));
    }
    return state;
}

}  // namespace

StoresMgr& StoresMgr::instance() {
    static StoresMgr* const instance = new StoresMgr();  // never destroyed: outlives every coroutine
    return *instance;
}

StoresState StoresMgr::_emptyCache() { return StoresState{}; }

// Caches its result even when the preference is absent, unreadable or of another kind, so the text
// is decoded and an error logged once, not at every call.
Task<StoresState> StoresMgr::_loadStores() {
    // A copy on purpose: QCoro 0.8 moves from a non-const lvalue given to co_return, which would
    // empty the cached state.
    if (state_) co_return StoresState(*state_);
    StoresState loaded = _emptyCache();
    if (const auto text = Preferences::getString(kStoresKey)) {
        try {
            StoresState decoded = decodeState(*text);
            // For another kind the whole decoded state is dropped, its current id included.
            if (isSupportedBackStore(decoded.backStoreType)) loaded = std::move(decoded);
        } catch (const std::exception& e) {
            // A damaged text is read as no remembered spreadsheet. It is left as it is until the
            // next save replaces it.
            Logger::error(QStringLiteral("Remembered spreadsheets unreadable, starting without them: ") +
                          QString::fromUtf8(e.what()));
        }
    }
    state_ = loaded;
    co_return loaded;
}

// The text is encoded and written before the cache changes, so a throw on the way leaves the
// cached state as it was.
Task<void> StoresMgr::_saveStores(StoresState state) {
    Preferences::setString(kStoresKey, encodeState(state));
    state_ = std::move(state);
    co_return;
}

Task<void> StoresMgr::init() { co_await _loadStores(); }

// Does not load anything itself, so init() or another operation must have run first. The result is
// a copy; changing it does not change the cached entry.
std::optional<SpreadsheetStore> StoresMgr::getCurrentStore() const {
    if (!state_ || !state_->currentSpreadSheetId) return std::nullopt;
    auto it = state_->stores.find(*state_->currentSpreadSheetId);
    if (it == state_->stores.end()) return std::nullopt;
    return it->second;
}

Task<void> StoresMgr::addStore(SpreadsheetStore store) {
    StoresState state = co_await _loadStores();
    // Copied first because the entry is moved into the map, and the id is needed again afterwards.
    // The kind of back store is not touched here.
    const QString id = store.spreadSheetId;
    state.stores.insert_or_assign(id, std::move(store));
    state.currentSpreadSheetId = id;
    co_await _saveStores(std::move(state));
}

Task<void> StoresMgr::switchCurrentStore(QString spreadSheetId) {
    StoresState state = co_await _loadStores();
    state.currentSpreadSheetId = spreadSheetId;
    co_await _saveStores(std::move(state));
}

Task<void> StoresMgr::closeStore(QString spreadSheetId) {
    StoresState state = co_await _loadStores();
    // Returns before the save, so an unknown id causes no write.
    if (state.stores.erase(spreadSheetId) == 0) co_return;
    // Closing an entry that is not current leaves the current id alone. With A, B, C and A
    // current, closing A makes B current; closing C instead keeps A.
    if (state.currentSpreadSheetId == spreadSheetId) {
        state.currentSpreadSheetId =
            state.stores.empty() ? std::nullopt : std::optional<QString>(state.stores.begin()->first);
    }
    co_await _saveStores(std::move(state));
}

// With A, B, C and B current, B's position is 1; after the removal C stands there and becomes
// current. With C current, position 2 is past the two that remain, so the last one, B, is taken. A
// current id without an entry removes nothing and stays as it is.
Task<void> StoresMgr::closeCurrentStore() {
    StoresState state = co_await _loadStores();
    if (!state.currentSpreadSheetId) co_return;
    auto it = state.stores.find(*state.currentSpreadSheetId);
    if (it != state.stores.end()) {
        // Taken as a number before the erase, since the iterator is no longer valid after it.
        const auto position = it - state.stores.begin();
        state.stores.erase(it);
        if (static_cast<size_t>(position) < state.stores.size())
            state.currentSpreadSheetId = (state.stores.begin() + position)->first;
        else if (!state.stores.empty())
            state.currentSpreadSheetId = (state.stores.end() - 1)->first;
        else
            state.currentSpreadSheetId.reset();
    }
    co_await _saveStores(std::move(state));
}

Task<void> StoresMgr::deleteStores() {
    // The preference must go before the reload, which would otherwise bring the old entries back.
    // The reload leaves an empty cached state instead of none, so state() has a value afterwards.
    Preferences::remove(kStoresKey);
    state_.reset();
    co_await _loadStores();
}

// Starts from an empty state without loading the old one, so earlier entries are overwritten even
// when the kind is the same. Entries added later are saved with this kind, which they need to be
// read back on the next run.
Task<void> StoresMgr::changeBackStoreType(QString backStoreType) {
    StoresState state = _emptyCache();
    state.backStoreType = backStoreType;
    co_await _saveStores(std::move(state));
}

}  // namespace gridlark
