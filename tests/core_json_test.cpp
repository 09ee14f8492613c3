// Typed JSON getters and the file helpers.
#include "core/main_json.h"
#include "tests/support/file_limit.h"
#include "tests/support/run_root.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

// Frees a parsed tree with cJSON_Delete on every exit path, including after a failed expectation.
struct JsonDeleter {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// A parse failure is recorded, and the null pointer is still returned, so the getters later
// receive null.
JsonPtr parse(const char* text)
{
    JsonPtr p(cJSON_Parse(text));
    EXPECT_TRUE(p) << text;
    return p;
}

} // namespace

TEST(JsonGetters, KindsAndCaseOfKeys)
{
    // Keys match without regard to case: "A" and "N" find "a" and "n". JSON_GetIntOrBool takes
    // numbers and booleans only. For a string it returns 0 and writes 0.
    JsonPtr obj = parse(R"({"a": true, "n": 300, "neg": -2, "s": "5", "f": false, "o": {}, "big": 70000})");
    int32_t s32 = -1;
    EXPECT_EQ(JSON_GetIntOrBool(obj.get(), "A", &s32), 1);
    EXPECT_EQ(s32, 1);
    EXPECT_EQ(JSON_GetIntOrBool(obj.get(), "f", &s32), 1);
    EXPECT_EQ(s32, 0);
    EXPECT_EQ(JSON_GetIntOrBool(obj.get(), "N", &s32), 1);
    EXPECT_EQ(s32, 300);
    EXPECT_EQ(JSON_GetIntOrBool(obj.get(), "s", &s32), 0);
    EXPECT_EQ(s32, 0);

    EXPECT_EQ(JSON_GetS32(obj.get(), "s", &s32), 0) << "a string is not a number";
    EXPECT_EQ(s32, 0);
    EXPECT_EQ(JSON_GetS32(obj.get(), "a", &s32), 0) << "JSON_GetS32 takes no booleans";
    EXPECT_EQ(JSON_GetS32(obj.get(), "o", &s32), 0);
    EXPECT_EQ(JSON_GetS32(obj.get(), "neg", &s32), 1);
    EXPECT_EQ(s32, -2);

    uint8_t u8 = 9;
    // Narrow getters keep the low bits: 300 in a uint8_t is 300 - 256 = 44. A missing key writes 0
    // and returns 0.
    EXPECT_EQ(JSON_GetU8(obj.get(), "n", &u8), 1);
    EXPECT_EQ(u8, 44);
    EXPECT_EQ(JSON_GetU8(obj.get(), "missing", &u8), 0);
    EXPECT_EQ(u8, 0);
    int16_t s16 = 0;
    // 70000 does not fit int16_t, and the getter still returns 1 with the plainly cast value.
    EXPECT_EQ(JSON_GetS16(obj.get(), "big", &s16), 1);
    EXPECT_EQ(s16, static_cast<int16_t>(70000));

    // An array has no named members, and a null object is refused the same way.
    cJSON* arr = cJSON_CreateArray();
    EXPECT_EQ(JSON_GetS32(arr, "a", &s32), 0) << "only objects have members";
    cJSON_Delete(arr);
    EXPECT_EQ(JSON_GetS32(nullptr, "a", &s32), 0);
}

TEST(JsonGetters, StringsAreBoundedAndTyped)
{
    JsonPtr obj = parse(R"({"ip": "10.0.0.1", "num": 5, "long": "0123456789"})");
    char text[10] = "junk";
    EXPECT_EQ(JSON_GetString(obj.get(), "IP", text, sizeof text), 1);
    EXPECT_STREQ(text, "10.0.0.1");
    EXPECT_EQ(JSON_GetString(obj.get(), "num", text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(JSON_GetString(obj.get(), "long", text, sizeof text), 0) << "ten characters do not fit ten bytes";
    EXPECT_STREQ(text, "");
    char eleven[11];
    EXPECT_EQ(JSON_GetString(obj.get(), "long", eleven, sizeof eleven), 1);
    EXPECT_STREQ(eleven, "0123456789");
}

TEST(JsonGetters, Arrays)
{
    JsonPtr obj = parse(R"({"three": [3, 4, 5], "mixed": [3, "x", 6], "notarr": 3, "bytes": [1, 258]})");
    int32_t two[2] = {9, 9};
    // Only the first count elements are taken, so [3, 4, 5] fills two slots and succeeds.
    EXPECT_EQ(JSON_GetS32Array(obj.get(), "three", two, 2), 1);
    EXPECT_EQ(two[0], 3);
    EXPECT_EQ(two[1], 4);
    // A non-number stops the copy with 0. Slots from that point are zeroed, while the slot filled
    // before it keeps 3.
    EXPECT_EQ(JSON_GetS32Array(obj.get(), "mixed", two, 2), 0);
    EXPECT_EQ(two[0], 3);
    EXPECT_EQ(two[1], 0);
    two[0] = two[1] = 9;
    EXPECT_EQ(JSON_GetS32Array(obj.get(), "missing", two, 2), 0);
    EXPECT_EQ(two[0], 0);
    EXPECT_EQ(two[1], 0);
    EXPECT_EQ(JSON_GetS32Array(obj.get(), "notarr", two, 2), 0);
    uint8_t bytes[4] = {7, 7, 7, 7};
    // 258 becomes 258 - 256 = 2. Slots past the array's two elements are zeroed.
    EXPECT_EQ(JSON_GetU8Array(obj.get(), "bytes", bytes, 4), 1);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(bytes[2], 0);
}

TEST(JsonFiles, ParsePrintAndReplaceText)
{
    TestRunRoot root;
    testing::internal::CaptureStdout();
    // A missing, empty or malformed file and a null path all give null. Only the missing and empty
    // cases print the reasons checked below.
    EXPECT_EQ(JSON_ParseFile("/tmp/missing.json"), nullptr);
    root.write("/tmp/empty.json", "");
    EXPECT_EQ(JSON_ParseFile("/tmp/empty.json"), nullptr);
    root.write("/tmp/bad.json", "{not json");
    EXPECT_EQ(JSON_ParseFile("/tmp/bad.json"), nullptr);
    EXPECT_EQ(JSON_ParseFile(nullptr), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("file /tmp/missing.json not exits\n"), std::string::npos);
    EXPECT_NE(out.find("file len error\n"), std::string::npos);

    JsonPtr obj = parse(R"({"name": "old", "n": 1})");
    // Only a string member is replaced. A number member or a null item returns 0.
    EXPECT_EQ(JSON_SetString(cJSON_GetObjectItem(obj.get(), "name"), "new"), 1);
    EXPECT_EQ(JSON_SetString(cJSON_GetObjectItem(obj.get(), "n"), "x"), 0);
    EXPECT_EQ(JSON_SetString(nullptr, "x"), 0);
    // Return codes: 0 written, 1 for a null tree or path, 2 when the file cannot be opened, 3 when
    // the write falls short. A third argument of 0 prints compactly.
    EXPECT_EQ(JSON_PrintFile(obj.get(), "/tmp/out.json", 0), 0);
    EXPECT_EQ(root.read("/tmp/out.json"), R"({"name":"new","n":1})");
    EXPECT_EQ(JSON_PrintFile(nullptr, "/tmp/out.json", 0), 1);
    EXPECT_EQ(JSON_PrintFile(obj.get(), nullptr, 0), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(JSON_PrintFile(obj.get(), "/no/dir/out.json", 0), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open file error\n");

    {
        JsonPtr big = parse(("{\"text\": \"" + std::string(1000, 'x') + "\"}").c_str());
        testing::internal::CaptureStdout();
        FileSizeLimit limit(100); // a full disk
        // The 1000-character text cannot be written under a 100-byte limit, so the write step
        // fails with 3.
        EXPECT_EQ(JSON_PrintFile(big.get(), "/tmp/full.json", 0), 3);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "write file error\n");
    }

    // Formatted output contains newlines and must still parse back to the same value.
    EXPECT_EQ(JSON_PrintFile(obj.get(), "/tmp/pretty.json", 1), 0);
    JsonPtr back(JSON_ParseFile("/tmp/pretty.json"));
    ASSERT_TRUE(back);
    EXPECT_STREQ(cJSON_GetObjectItem(back.get(), "name")->valuestring, "new");
    EXPECT_NE(root.read("/tmp/pretty.json").find('\n'), std::string::npos);
}
