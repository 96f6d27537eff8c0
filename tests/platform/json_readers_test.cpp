// Malformed JSON from outside (files on disk, the service's answers) always surfaces as the
// parse error that the readers turn into their own clear message.
#include "errors/store_exceptions.h"
#include "platform/environment.h"
#include "platform/json.h"
#include "store/back/impl/cloud/rest_call.h"
#include "store/files/file_store.h"
#include "store/files/file_update.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>

using namespace gridlark;

namespace json_readers_test {

std::string repeated(const char* piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

struct Malformed {
    const char* what;
    std::string text;
    // The service's answer is decoded as UTF-8 text first, which replaces invalid bytes.
    bool answerDecodesIt = false;
};

std::vector<Malformed> malformedTexts() {
    return {
        {"number too large", R"([{"a":1e400}])"},
        {"number too small", R"([-1.5e309])"},
        {"deep nesting", repeated("[", 100000) + repeated("]", 100000)},
        {"deep nesting of objects", repeated(R"({"a":)", 20000) + "1" + repeated("}", 20000)},
        {"deep nesting cut short", repeated("[", 100000)},
        {"invalid UTF-8", "[\"caf\xC3\"]", true},
        {"overlong UTF-8", "[\"\xC0\xAF\"]", true},
        {"lone surrogate escape", R"(["\ud800"])"},
        {"truncated", R"([{"action":"create","sheetName":"S)"},
        {"trailing text", R"([] [])"},
        {"control character in a text", "[\"a\x01\"]"},
        // The library stops reading at a NUL byte: the text after it must not be ignored.
        {"text after a NUL byte", std::string("[[\"a\"]]\0garbage", 15)},
        {"empty list before a NUL byte", std::string("[]\0garbage", 10)},
        {"NUL byte at the end", std::string("[]\0", 3)},
    };
}

// A spreadsheet folder of its own with a local files store.
class JsonReaders : public ::testing::Test {
protected:
    void SetUp() override { setAppDataDirOverride(dir_.path()); }
    void TearDown() override { setAppDataDirOverride({}); }

    void put(const QString& name, const QByteArray& bytes) {
        const QString folder = dir_.path() + QStringLiteral("/42");
        QDir().mkpath(folder);
        QFile file(folder + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    FileStore store_{QStringLiteral("42")};

private:
    QTemporaryDir dir_;
};

// Runs the reader, which must fail with one of the given errors whose text starts with the
// prefix and never quotes the number that overflowed.
template <typename... Errors>
void expectClearError(const std::function<void()>& read, const std::string& prefix) {
    try {
        read();
        ADD_FAILURE() << "read without an error";
    } catch (const std::exception& e) {
        const bool expectedType = (dynamic_cast<const Errors*>(&e) || ...);
        EXPECT_TRUE(expectedType) << "not the reader's own error (the library's escaped?): " << typeid(e).name() << ": "
                                  << e.what();
        EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
        EXPECT_EQ(std::string(e.what()).find("1e400"), std::string::npos) << e.what();
    }
}

TEST_F(JsonReaders, EveryReaderOfOutsideJsonGivesItsClearError) {
    const std::string kQueuePrefix = "The queue of unsent records cannot be read: _UPDATES: ";
    for (const Malformed& m : malformedTexts()) {
        SCOPED_TRACE(m.what);
        const QByteArray bytes = QByteArray::fromStdString(m.text);

        expectClearError<JsonParseError>([&] { parseJson(m.text); }, "");
        expectClearError<JsonParseError>([&] { parseJson(bytes); }, "");

        // The update queue, as a whole and as the inner text of one queued record.
        put(QStringLiteral("_UPDATES"), bytes);
        expectClearError<UnreadableQueueException>([&] { waitTask(store_.loadSheetUpdates()); }, kQueuePrefix);
        std::string record = R"([{"action":"create","sheetName":"S","datas":")";
        for (char c : m.text) {
            if (c == '"' || c == '\\') record += '\\';
            record += c;
        }
        record += R"(","modifiedFileUrls":"[]"}])";
        put(QStringLiteral("_UPDATES"), QByteArray::fromStdString(record));
        expectClearError<UnreadableQueueException>([&] { waitTask(store_.loadSheetUpdates()); }, kQueuePrefix);

        // A sheet copy: anything nested deeper than rows of cells is refused as the wrong shape.
        put(QStringLiteral("_SHEET_S"), bytes);
        expectClearError<JsonParseError, JsonTypeError>([&] { waitTask(store_.loadSheetFile(QStringLiteral("S"))); },
                                                        "_SHEET_S: ");

        const RestAnswer answer{200, bytes, QByteArrayLiteral("application/json")};
        if (m.answerDecodesIt) {
            EXPECT_NO_THROW(answer.json());
        } else {
            expectClearError<JsonParseError>([&] { answer.json(); }, "the service's answer is not valid JSON: ");
        }
    }
}

TEST(Json, ReadsNestingAndNumbersWithinBounds) {
    const std::string deep = repeated("[", 512) + "7" + repeated("]", 512);
    const Json read = parseJson(deep);
    const Json* inner = &read;
    while (inner->is_array()) inner = &inner->at(0);
    EXPECT_EQ(*inner, 7);
    EXPECT_THROW(parseJson(repeated("[", 513) + repeated("]", 513)), JsonParseError);
    // Brackets inside texts are not nesting.
    EXPECT_EQ(parseJson(R"([")" + repeated("[{", 1000) + R"(\"]"])")[0].get<std::string>().size(), 2002u);
    EXPECT_EQ(parseJson(std::string_view("[1.7976931348623157e308,-5e-324,1e-400]"))[0], 1.7976931348623157e308);
}

}  // namespace
