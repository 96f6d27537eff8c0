/*
 * Checks accent folding, the hex text of a SHA-256 hash, and JSON that is read and written back,
 * each against fixed expected values.
 */
#include "platform/json.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace text_json_test {

using namespace gridlark;

TEST(Text, FoldAccents) {
    // Only the accents may go: case, apostrophes and spaces stay.
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("Élève à l'école"), QStringLiteral("Eleve a l'ecole")},
        {QStringLiteral("plain"), QStringLiteral("plain")},
        {QStringLiteral("Ça déçoit ñ ü"), QStringLiteral("Ca decoit n u")},
        {QString(), QString()},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(foldAccents(in), out) << in.toStdString();
}

TEST(Text, Sha256LowerHex) {
    EXPECT_EQ(sha256Hex(QByteArray("abc")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Json, KeepsMemberOrderAndWritesCompactUtf8) {
    // z stands before a, so a writer that sorted the members would give another text.
    Json j = parseJson(std::string_view(R"({"z":1,"a":"é","m":[true,null]})"));
    EXPECT_EQ(toJsonText(j), std::string(R"({"z":1,"a":"é","m":[true,null]})"));
    EXPECT_THROW(parseJson(std::string_view("{\"z\":")), JsonParseError);
}

}  // namespace text_json_test
