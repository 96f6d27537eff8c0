/*
 * Pins the text behind the sheets checksum by hashing a hand-written string and comparing digests.
 * Each loaded sheet adds its code, a colon, its revision and a bar, sorted by code whatever order
 * the entries come in.
 */
#include "platform/text.h"
#include "store/async/async_store.h"
#include "support/test_support.h"

namespace sheets_checksum_test {

using namespace gridlark;

namespace {
using Entries = QList<QPair<QString, std::optional<QString>>>;
}

TEST(SheetsChecksum, DigestsSortedCodesWithTransformedLocalRevisions) {
    struct Case {
        const char* name;
        Entries entries;
        QString digestedText;
    };
    // An absent revision and an empty one differ: nullopt drops the sheet altogether, while an
    // empty string still writes "_METADATAS:|".
    const std::vector<Case> cases = {
        {"nothing loaded digests empty input", {{"A", std::nullopt}, {"_METADATAS", std::nullopt}}, ""},
        {"a sheet listed but not loaded is left out",
         {{"B", std::nullopt}, {"A", QStringLiteral("local")}},
         "A:local|"},
        {"capital before underscore before small letter, prefix first",
         {{"b", QStringLiteral("1")},
          {"_METADATAS", QStringLiteral("2")},
          {"B", QStringLiteral("3")},
          {"BA", QStringLiteral("4")}},
         "B:3|BA:4|_METADATAS:2|b:1|"},
        {"local schema contributes an empty revision", {{"_METADATAS", QString()}}, "_METADATAS:|"},
        {"service revision: blank becomes T, Z removed",
         {{"S", QStringLiteral("2024-03-05 10:20:30.123456Z")}},
         "S:2024-03-05T10:20:30.123456|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString digest = SheetCache::sheetsChecksumOf(c.entries);
        EXPECT_EQ(digest, sha256Hex(c.digestedText));
    }
    // The expected digest is written out here, so unlike the table this check does not depend on
    // sha256Hex.
    EXPECT_EQ(SheetCache::sheetsChecksumOf({}),
              QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

}  // namespace sheets_checksum_test
