// What a fresh data folder starts with: an administrator, a demo user and a demo spreadsheet;
// and the public examples, once per data folder.
#include "service.h"
#include "sheet_store.h"

#include <httplib.h>

#include <filesystem>
#include <fstream>

namespace gridlark::server {

void seedDemoSpreadsheet(Service& service, StorageTx& tx, std::int64_t ownerId);
void seedLargeSpreadsheet(Service& service, StorageTx& tx, std::int64_t ownerId, int rows);
void addPublicExamples(Service& service, StorageTx& tx, std::int64_t ownerId);

void Service::seed() {
    std::string notes;
    auto password = [&](const std::string& given, const char* who) {
        if (!given.empty()) return given;
        const std::string generated = randomToken().substr(0, 16);
        notes += std::string(who) + ": " + generated + "\n";
        return generated;
    };
    const std::string adminPassword = password(options_.adminPassword, "admin");
    const std::string demoPassword = password(options_.demoPassword, "demo");
    const auto tx = storage().write();
    tx->addAccount(
        NewAccount{"admin", "admin@gridlark.local", hashPassword(adminPassword, {}), "ROLE_ADMIN", nowMicros()});
    const auto demoId = tx->addAccount(
        NewAccount{"demo", "demo@gridlark.local", hashPassword(demoPassword, {}), "ROLE_USER", nowMicros()});
    if (options_.seed == "demo") seedDemoSpreadsheet(*this, *tx, demoId);
    if (options_.largeRows > 0) seedLargeSpreadsheet(*this, *tx, demoId, options_.largeRows);
    tx->commit();
    if (!notes.empty()) {
        // Generated passwords are for the person who started the service, never for the log.
        const auto path = options_.dataDir / "seed-passwords.txt";
        std::ofstream(path) << notes;
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace);
        logLine("seed passwords written to " + path.string());
    }
}

void Service::seedPublicExamples() {
    // Made once per data folder, old ones included: the mark stays when an administrator
    // deletes the examples, so that they do not come back at the next start.
    static constexpr const char* kMark = "publicExamplesSeeded";
    if (storage().direct()->hasSetting(kMark)) return;
    const auto tx = storage().write();
    // The examples belong to an account of the service's own: no password, so nobody signs in
    // with it; every user reads the examples because they are public, and copies them to adapt.
    const std::string owner = kExamplesAccount;
    auto ownerId = tx->accountIdByUsername(owner);
    if (!ownerId)
        ownerId = tx->addAccount(NewAccount{owner, "examples@gridlark.local", std::nullopt, "ROLE_USER", nowMicros()});
    addPublicExamples(*this, *tx, *ownerId);
    tx->addSetting(kMark, "1");
    tx->commit();
    logLine("public examples added");
}

}  // namespace gridlark::server
