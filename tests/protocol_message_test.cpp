// Datagram encoding, the request and reply heads of the control protocol and
// the source-id forms.
#include "Protocol/base64.h"
#include "Protocol/protocol_msg.h"
#include "Protocol/source_id.h"
#include "core/main_log.h"
#include "tests/support/run_root.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Worked example: "abc" is 3 bytes, gets one zero byte to reach 4, and encodes to the 8 characters
// "YWJjAA=="; "abcd" gets four zero bytes to reach 8, and "" gets four, so at least one zero byte
// is always sent. The 64-byte buffer refuses long texts, and "<too long>" is returned so that a
// refusal shows up plainly in a failed comparison.
std::string encode_message(const std::string& text)
{
    char out[64] = {0};
    int n = base64_encode_message(out, sizeof out, text.data(), text.size());
    return n < 0 ? "<too long>" : std::string(out, static_cast<size_t>(n));
}

// Decodes a received payload as the server does.
std::string decode_received(const std::string& payload)
{
    // The result is built from a C string, so it ends at the first zero byte the decoder wrote; a
    // negative return gives "<refused>" instead, and the buffer is not read then.
    char out[PROTOCOL_BUF_LEN];
    if (base64_decode_message(out, sizeof out, payload.data(), payload.size()) < 0)
        return "<refused>";
    return out;
}

// Runs request_head_parse on `text`; the log line of a failure lands in the
// debug file.
class Head : public ::testing::Test {
protected:
    // Debug mode is turned on before each test because the refusal test finds each step's message
    // by reading the debug file through log().
    void SetUp() override { g_s32DebugMode = 1; }
    int parse(const std::string& text)
    {
        // The previous parse's allocations are freed before the head is zeroed, so several parse
        // calls in one test do not leak; zeroing also leaves no field from an earlier case.
        request_head_free(&head);
        head = PROTOCOL_REQUEST_HEAD_S{};
        return request_head_parse(&head, text.c_str());
    }
    std::string log() const { return root.read("/tmp/debug_main.txt"); }
    // Frees whatever the last parse in the test left in the head.
    void TearDown() override { request_head_free(&head); }

    TestRunRoot root;
    PROTOCOL_REQUEST_HEAD_S head{};
};

} // namespace

TEST(Base64, MessagesCarryOneToFourZeroBytes)
{
    // The zero bytes pad the message to the next multiple of four bytes, at least one and at most
    // four: 3→4, 4→8 and 0→4 bytes, each then base64-encoded.
    EXPECT_EQ(encode_message("abc"), "YWJjAA==");
    EXPECT_EQ(encode_message("abcd"), "YWJjZAAAAAA=");
    EXPECT_EQ(encode_message(""), "AAAAAA==");

    char big[17] = {0};
    std::string text(10, 'x');  // 12 bytes -> 16 characters and a terminator
    EXPECT_EQ(base64_encode_message(big, 16, text.data(), text.size()), -1) << "no room for the terminator";
    // With 17 bytes there is room for the terminator; the return value counts only the 16
    // characters.
    EXPECT_EQ(base64_encode_message(big, 17, text.data(), text.size()), 16);
}

TEST(Base64, ReceivedPayloadsDecodeToTerminatedText)
{
    EXPECT_EQ(decode_received("YWJjAA=="), "abc");
    EXPECT_EQ(decode_received("YWJjZAAAAAA="), "abcd");
    // A sender that left out the zero bytes still gives a terminated text.
    EXPECT_EQ(decode_received("YWJj"), "abc");
    // Only the bytes up to the first zero count; what follows is ignored.
    EXPECT_EQ(decode_received(std::string("YWJjAA==\0ZZZZ", 13)), "abc");

    char small[4];
    // "YWJjZGVm" decodes to six bytes of text, which with a terminator need 7; the 4-byte buffer
    // is refused with -1.
    EXPECT_EQ(base64_decode_message(small, sizeof small, "YWJjZGVm", 8), -1) << "no room for text and terminator";
}

TEST(Base64, RawDecoderIsBoundedAndRejectsPartialGroups)
{
    unsigned char out[8] = {0};
    // The raw decoder returns the byte count without padding: 8 characters ending in "==" give 4
    // bytes. The 7-character input below is not whole groups of four, and empty input gives 0.
    EXPECT_EQ(base64_decode_vexta(out, sizeof out, "YWJjZA==", 8), 4);
    EXPECT_EQ(memcmp(out, "abcd", 4), 0);
    EXPECT_EQ(base64_decode_vexta(out, sizeof out, "YWJjZA=", 7), -1);
    EXPECT_EQ(base64_decode_vexta(out, sizeof out, "", 0), 0);

    unsigned char tight[5];
    // 0x55 is a sentinel: any byte that still holds it was not written, which shows both the
    // refusal and the exact 4-byte bound.
    memset(tight, 0x55, sizeof tight);
    EXPECT_EQ(base64_decode_vexta(tight, 3, "YWJjZA==", 8), -1) << "needs 4 bytes";
    EXPECT_EQ(tight[0], 0x55) << "nothing written on refusal";
    EXPECT_EQ(base64_decode_vexta(tight, 4, "YWJjZA==", 8), 4);
    EXPECT_EQ(tight[4], 0x55);

    unsigned char bin[3] = {0xFF, 0x00, 0x80};
    char enc[8] = {0};
    // The three binary bytes, including a zero byte, fill one group of four characters without
    // padding, and the return value is that count.
    EXPECT_EQ(base64_encode_vexta(enc, bin, 3), 4);
    EXPECT_STREQ(enc, "/wCA");
}

TEST_F(Head, ParsesTheHead)
{
    // The seq of 7.9 is cut to 7, count is the number of array entries, and each device's index is
    // its position in the array.
    ASSERT_EQ(parse(R"({"request":{"cmd":"config get id","hostid":"abc","seq":7.9,"ctrl":0,
                      "device":[{"id":"All"},{"id":"0011223344aa"}]}})"),
              0);
    EXPECT_STREQ(head.cmd, "config get id");
    EXPECT_STREQ(head.hostid, "abc");
    EXPECT_EQ(head.seq, 7);
    EXPECT_EQ(head.count, 2);
    EXPECT_EQ(head.devices[1].index, 1);
    EXPECT_STREQ(head.devices[1].id, "0011223344aa");

    // Upper-case keys are accepted too; with no seq in the text the field stays 0.
    ASSERT_EQ(parse(R"({"request":{"CMD":"x","HOSTID":"h","DEVICE":[{"ID":"7"}]}})"), 0) << "keys ignore case";
    EXPECT_EQ(head.seq, 0);

    std::string longId(40, 'h');
    ASSERT_EQ(parse(R"({"request":{"cmd":"x","hostid":")" + longId + R"(","device":[{"id":")" + longId + R"("}]}})"),
              0);
    // A 40-character hostid or device id is kept to its first 31 characters, not refused.
    EXPECT_EQ(std::string(head.hostid), longId.substr(0, 31));
    EXPECT_EQ(std::string(head.devices[0].id), longId.substr(0, 31));
}

TEST_F(Head, RefusesBrokenHeadsWithTheStepsMessage)
{
    // Each text pairs with the message the failing step logs; wrong types such as a number cmd, an
    // object hostid or an object device are refused like missing keys, and an empty device array
    // is refused by the count step.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"not json", "cJSON_Parse err!"},
        {R"({"req":{}})", "get request err!"},
        {R"({"request":"config get id"})", "get request err!"},
        {R"({"request":{"hostid":"h","device":[{"id":"All"}]}})", "get cmd err!"},
        {R"({"request":{"cmd":5,"hostid":"h","device":[{"id":"All"}]}})", "get cmd err!"},
        {R"({"request":{"cmd":"x","device":[{"id":"All"}]}})", "get hostname err!"},
        {R"({"request":{"cmd":"x","hostid":{},"device":[{"id":"All"}]}})", "get hostname err!"},
        {R"({"request":{"cmd":"x","hostid":"h"}})", "get device err!"},
        {R"({"request":{"cmd":"x","hostid":"h","device":{"id":"All"}}})", "get device err!"},
        {R"({"request":{"cmd":"x","hostid":"h","device":[]}})", "conut err!"},
        {R"({"request":{"cmd":"x","hostid":"h","device":[{"name":"All"}]}})", "get id err!"},
        {R"({"request":{"cmd":"x","hostid":"h","device":[{"id":"All"},{"id":7}]}})", "get id err!"},
        {R"({"request":{"cmd":"x","hostid":"h","device":["All"]}})", "get id err!"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse(c.text), -1) << c.text;
        // After a refusal no device list is left in the head.
        EXPECT_EQ(head.devices, nullptr);
        // The debug file grows over all the cases, so this only shows that the message appears
        // somewhere in it, not that it is the newest line.
        EXPECT_NE(log().find(std::string("]: ") + c.message + "\n"), std::string::npos) << c.text;
    }
}

TEST(AckHead, SixMembersInOrderAndFormattedPrint)
{
    PROTOCOL_REQUEST_HEAD_S req{};
    strcpy(req.cmd, "config get osd");
    strcpy(req.hostid, "peer");
    req.seq = 9;
    // ctrl is set to 5, yet the expected reply carries "ctrl": 0, so the reply does not copy the
    // request's ctrl.
    req.ctrl = 5;
    char reply[PROTOCOL_BUF_LEN] = {0};
    cJSON* body = cJSON_CreateObject();
    cJSON_AddNumberToObject(body, "osd", 1);
    // The arguments are the status, the device id and the key ("info") under which the body object
    // is nested in the reply.
    int len = protocol_reply_print(&req, "success", "0011223344aa", "info", body, reply);
    EXPECT_EQ(len, static_cast<int>(strlen(reply)));
    // The reply is in cJSON's formatted print style, and the ack members come in the order cmd,
    // status, hostid, deviceid, seq, ctrl.
    EXPECT_STREQ(reply, "{\n\t\"ack\":\t{\n\t\t\"cmd\":\t\"config get osd\",\n\t\t\"status\":\t\"success\",\n"
                        "\t\t\"hostid\":\t\"peer\",\n\t\t\"deviceid\":\t\"0011223344aa\",\n\t\t\"seq\":\t9,\n"
                        "\t\t\"ctrl\":\t0\n\t},\n\t\"info\":\t{\n\t\t\"osd\":\t1\n\t}\n}");
}

TEST(AckHead, AReplyTooLongForADatagramIsNotBuilt)
{
    TestRunRoot root;
    PROTOCOL_REQUEST_HEAD_S req{};
    char reply[PROTOCOL_BUF_LEN] = {0};
    cJSON* body = cJSON_CreateObject();
    // A 2300-character member makes the reply too long for a datagram, so the print returns -1 and
    // leaves reply as an empty string.
    cJSON_AddStringToObject(body, "x", std::string(2300, 'x').c_str());
    EXPECT_EQ(protocol_reply_print(&req, "success", "id", "info", body, reply), -1);
    EXPECT_EQ(reply[0], '\0');
}

TEST(SourceId, EachFormAndNothingElse)
{
    const struct {
        const char* text;
        PROTOCOL_SOURCE_KIND_E kind;
    } cases[] = {
        {"000000000000", SOURCE_ID_NONE},
        {"0", SOURCE_ID_ZERO},
        {"All_TX", SOURCE_ID_ANY_TX},
        {"All", SOURCE_ID_ALL},
        {"5", SOURCE_ID_NUMBER},
        {"00", SOURCE_ID_NUMBER},
        {"762", SOURCE_ID_NUMBER},
        {"999", SOURCE_ID_NUMBER},
        {"0a0b0c0d0e05", SOURCE_ID_DEVICE},
        {"ABCDEF012345", SOURCE_ID_DEVICE},
        {"123456789012", SOURCE_ID_DEVICE},
        {"", SOURCE_ID_UNKNOWN},
        {"1000", SOURCE_ID_UNKNOWN}, // no box answers to a longer number
        {"0005", SOURCE_ID_UNKNOWN},
        {"0a0b0c0d0e0", SOURCE_ID_UNKNOWN},
        {"0a0b0c0d0e05f", SOURCE_ID_UNKNOWN},
        {"0a0b0c0d0e0g", SOURCE_ID_UNKNOWN},
        {"all_tx", SOURCE_ID_UNKNOWN},
        {"All_TX ", SOURCE_ID_UNKNOWN},
        {" 5", SOURCE_ID_UNKNOWN},
        {"-1", SOURCE_ID_UNKNOWN},
        {"+5", SOURCE_ID_UNKNOWN},
        {"0x1", SOURCE_ID_UNKNOWN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Protocol_SourceId_Kind(c.text, strlen(c.text) + 1), c.kind) << "'" << c.text << "'";
    // Both the all-zero device id and the "0" number count as none; a number does not.
    EXPECT_TRUE(Protocol_SourceId_IsNone(SOURCE_ID_NONE));
    EXPECT_TRUE(Protocol_SourceId_IsNone(SOURCE_ID_ZERO));
    EXPECT_FALSE(Protocol_SourceId_IsNone(SOURCE_ID_NUMBER));

    // Only the bytes given are read: a text without its terminator there is
    // of no known form.
    const char unterminated[3] = {'1', '2', '3'};
    EXPECT_EQ(Protocol_SourceId_Kind(unterminated), SOURCE_ID_UNKNOWN);
    EXPECT_EQ(Protocol_SourceId_Kind("123", 3), SOURCE_ID_UNKNOWN);
    // A null pointer gives UNKNOWN rather than a read.
    EXPECT_EQ(Protocol_SourceId_Kind(nullptr, 4), SOURCE_ID_UNKNOWN);
}
