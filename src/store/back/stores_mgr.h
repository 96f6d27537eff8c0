#pragma once
// Which spreadsheets the user has open and which one is current, kept across runs under the
// preference "stores". The home screen loads it at start-up, adds, switches and closes entries,
// and forgets everything on sign-out; the sign-in path resets it when the kind of back store
// changes.
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "store/back/spreadsheet_store.h"

#include <QString>
#include <optional>

namespace gridlark {

struct StoresState {
    // The kind of back store the entries belong to; only "cloud" is read back.
    std::optional<QString> backStoreType;
    std::optional<QString> currentSpreadSheetId;
    // Keyed by spreadsheet id. The order decides which entry becomes current when the current
    // one is closed.
    OrderedMap<QString, SpreadsheetStore> stores;

    bool operator==(const StoresState& other) const {
        return backStoreType == other.backStoreType && currentSpreadSheetId == other.currentSpreadSheetId &&
               stores == other.stores;
    }
};

class StoresMgr {
public:
    // The one instance, created on first use; it lives as long as the process.
    static StoresMgr& instance();

    StoresMgr(const StoresMgr&) = delete;
    StoresMgr& operator=(const StoresMgr&) = delete;

    // Loads the remembered state; the home screen calls it before it reopens spreadsheets.
    Task<void> init();

    // The entry of the current id, or nothing (no current id, no entry under it, or no state
    // loaded yet).
    std::optional<SpreadsheetStore> getCurrentStore() const;
    // The cached state; absent until loaded.
    const std::optional<StoresState>& state() const { return state_; }

    // Puts the entry under its id (in place when the id is known, else appended), makes it
    // current and saves.
    Task<void> addStore(SpreadsheetStore store);
    // Makes the id current, whether or not an entry exists for it, and saves.
    Task<void> switchCurrentStore(QString spreadSheetId);
    // Removes the entry; when it was current the first remaining entry becomes current. An id
    // without an entry changes and writes nothing.
    Task<void> closeStore(QString spreadSheetId);
    // Removes the current entry; the entry that takes its position becomes current, else the new
    // last one, else none.
    Task<void> closeCurrentStore();
    // Forgets everything (sign-out).
    Task<void> deleteStores();
    // Saves and keeps a fresh state of that kind of back store, without entries or current id.
    // Only "cloud" exists; a state of another kind is read back as empty on the next run.
    Task<void> changeBackStoreType(QString backStoreType = QStringLiteral("cloud"));

    // Drops the cached state so that the next operation reads the preference again.
    void resetForTests() { state_.reset(); }

private:
    StoresMgr() = default;

    Task<StoresState> _loadStores();
    Task<void> _saveStores(StoresState state);
    static StoresState _emptyCache();

    std::optional<StoresState> state_;
};

}  // namespace gridlark
