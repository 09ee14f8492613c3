// The dispatcher and the configuration handlers, driven with decoded request
// texts against a stand-in callback table that records what it was given.
#include "Protocol/base64.h"
#include "Protocol/protocol_dispatch.h"
#include "Protocol/protocol_handlers.h"
#include "control/app_callbacks.h"
#include "core/main_log.h"
#include "peripheral/mcu.h"
#include "peripheral/watchdog.h"
#include "tests/support/no_change.h"
#include "tests/support/run_root.h"

#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

// What the stand-in callbacks saw.
struct Seen {
    // Each recording callback appends one text here. The tests compare the whole vector, so both
    // the order and the number of slot calls are checked.
    std::vector<std::string> calls;
    // Every integer getter wired to get_value writes this value out. The reading tests expect it
    // back as "5" in the reply body.
    int32_t getValue = 5; // what the getters report
    // The setters that report a result return this. Setting it to -1 lets a test see an ack with
    // status "failure" instead of "success".
    int setResult = 0;    // what the setters answer
    // dev_type hands this receiver number to the dispatcher. Numeric targets such as "7", "007" or
    // "+7" address the box only while they read as this number.
    int32_t rxId = 7;
    // Both dev_type and device report this id. It comes back as "deviceid" in replies, a request
    // whose hostid equals it is dropped, and a target that starts with it addresses the box.
    std::string ownId = "0011223344aa";
};
// One shared record is needed because the callbacks are plain function pointers that ignore their
// void* argument. SetUp resets it before every test, so no calls or settings carry over between
// tests.
Seen s_seen;

// Answers the addressing query with type "RX", the own id and rxId. AddressingRules and the
// own-request tests depend on exactly these three values.
int dev_type(void*, char* type, char* id, int32_t* rx)
{
    strcpy(type, "RX");
    strcpy(id, s_seen.ownId.c_str());
    *rx = s_seen.rxId;
    return 0;
}
// Fills only deviceid; every other field of the record stays as the caller passed it in.
int device(void*, PROTOCOL_DEVICE_INFO_S* info)
{
    strcpy(info->deviceid, s_seen.ownId.c_str());
    return 0;
}
// All integer setter slots share this callback, so a call shows only as "set <value>". The command
// under test, not the recorded text, tells which slot was reached.
int set_value(void*, int32_t v)
{
    s_seen.calls.push_back("set " + std::to_string(v));
    return s_seen.setResult;
}
// The -1 result lets the reading tests check that the ack still says "success" whatever the getter
// answers.
int get_value(void*, int32_t* v)
{
    s_seen.calls.push_back("get");
    *v = s_seen.getValue;
    return -1; // a reading's result is not looked at
}
// Writes nothing and records nothing. The video output, mute and pause readings wired to it are
// expected to answer -1, so that value does not come from this callback.
int get_nothing(void*, int32_t*)
{
    return 0;
}
// Serves alias set, alias remove and model set. A remove shows as "text " with nothing after it,
// which AliasSetAndRemove expects.
int set_text(void*, const char* text)
{
    s_seen.calls.push_back(std::string("text ") + text);
    return s_seen.setResult;
}
// Records the five picture fields in the order luma, contrast, hue, saturation, videoformat. For
// example "rx 42 0 -3 100 6" reads field by field in that order.
int set_rx(void*, PROTOCOL_RX_PARAMS_S* rx)
{
    s_seen.calls.push_back("rx " + std::to_string(rx->luma) + " " + std::to_string(rx->contrast) + " " +
                           std::to_string(rx->hue) + " " + std::to_string(rx->saturation) + " " +
                           std::to_string(rx->videoformat));
    return 0;
}
int get_net(void*, PROTOCOL_NET_PARAMS_S* net)
{
    net->bStatic = 1;
    strcpy(net->ip, "10.0.0.9");
    net->httpport = 80;
    return 0;
}

// Stand-ins of the video-wall, upload, EDID and device-action slots.
int set_wall(void*, PROTOCOL_VIDEOWALL_S* w)
{
    // The record spells the width field "wigth", as the request member does. txid and deviceid
    // come last in the text, so the truncation of a long txid is visible.
    s_seen.calls.push_back("wall " + std::to_string(w->wigth) + " " + std::to_string(w->height) + " " +
                           std::to_string(w->horcut) + " " + std::to_string(w->vercut) + " " + std::to_string(w->row) +
                           " " + std::to_string(w->column) + " " + std::to_string(w->x) + " " + std::to_string(w->y) +
                           " " + w->txid + " " + w->deviceid);
    return s_seen.setResult;
}
int set_bezel(void*, PROTOCOL_VIDEOWALL_BEZEL_S* b)
{
    s_seen.calls.push_back("bezel " + std::to_string(b->view_width) + " " + std::to_string(b->outer_width) + " " +
                           std::to_string(b->view_height) + " " + std::to_string(b->outer_height) + " " + b->deviceid);
    return s_seen.setResult;
}
// Copies exactly p->length bytes of the decoded data. A length shorter than the data therefore
// shows as a cut text: length 2 with data "ABC" gives "AB".
int image(void*, PROTOCOL_IMAGE_PACKET_S* p)
{
    s_seen.calls.push_back("image " + std::to_string(p->count) + " " + std::to_string(p->length) + " " +
                           std::string(reinterpret_cast<const char*>(p->data), static_cast<size_t>(p->length)));
    return s_seen.setResult;
}
// Writes bytes 1..100 into the first 100 places only. EdidIsAnsweredAsAll256Bytes expects the
// other 156 of the 256 answered bytes to be zero, and expects the ack to stay "success" despite
// the -1.
int edid(void*, uint8_t* e)
{
    s_seen.calls.push_back("edid");
    for (int i = 0; i < 100; ++i)
        e[i] = static_cast<uint8_t>(i + 1);
    return -1; // not looked at
}
// One callback serves every slot that takes no argument (show-me, reboot, reset, video-wall
// removal). Each call records "void".
int user_word(void*)
{
    s_seen.calls.push_back("void");
    return 0;
}

// The fixture owns a server with a partly filled callback table, a reply buffer, the route the
// dispatcher fills in, and the reply parsed on demand.
class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Set before every test. The log checks below look for "]: ... err!" lines in the file
        // that log() reads.
        g_s32DebugMode = 1;
        // Starts each test from a fresh record: no calls, getter value 5, setter result 0, rx id
        // 7, own id 0011223344aa.
        s_seen = Seen{};
        // Slots not assigned here stay null from server{}. The tests rely on this, because a
        // command whose slot is empty answers -2 with no reply.
        PROTOCOL_SERVER_CALLBACK_S& t = server.callbacks;
        t.ongetDevType = dev_type;
        t.ongetDevice = device;
        t.ongetNetParams = get_net;
        t.onsetAlias = set_text;
        t.onremoveAlias = set_text;
        t.onsetRxParams = set_rx;
        // The chained assignment gives every listed setter slot the same set_value callback.
        t.onsetOsd = t.onsetId = t.onsetScale = t.onsetPermission = t.onsetRotate = t.onsetIrVoltage =
            t.onsetDisplayMode = t.onsetVideoLostTime = t.onsetPwrledMode = t.onsetButtonsMode = t.onsetIrMode =
                t.onsetVideoOutput = t.onsetVideoMute = t.onsetVideoPause = t.onsetVideoTransportProtocol = set_value;
        t.ongetOsd = t.ongetId = t.ongetRotate = t.ongetIrVoltage = t.ongetDisplayMode = t.ongetPwrledMode =
            t.ongetButtonsMode = t.ongetIrMode = get_value;
        // These three readings get a callback that writes nothing, so their expected value -1 is
        // not taken from getValue.
        t.ongetVideoOutput = t.ongetVideoMute = t.ongetVideoPause = get_nothing;
        t.onsetVideoWall = set_wall;
        t.onsetVideoWallBezel = set_bezel;
        t.onImageRecv = image;
        t.ongetEdid = edid;
        t.onsetModel = set_text;
        t.onremoveVideoWall = t.onshowme = t.onreboot = t.onreset = user_word;
    }

    // Dispatches a request for `target` with the given command and body.
    int dispatch(const std::string& cmd, const std::string& body = "", const std::string& target = "All",
                 const std::string& hostid = "peer")
    {
        // Builds {"request":{"cmd":cmd,"hostid":hostid,"seq":3,"device":[{"id":target}]}, body},
        // with body spliced in as top-level members beside "request". For example,
        // dispatch("config set osd", "\"osd\": 2") sends ...}]},"osd": 2}. Acks echo the seq value
        // 3.
        std::string text = R"({"request":{"cmd":")" + cmd + R"(","hostid":")" + hostid +
                           R"(","seq":3,"device":[{"id":")" + target + R"("}]})" + (body.empty() ? "" : "," + body) +
                           "}";
        return dispatch_text(text);
    }
    int dispatch_text(const std::string& text)
    {
        // The reply and the parse cache are cleared first. Otherwise a check such as reply[0] ==
        // '\0', or a member lookup, could see the previous request's answer.
        memset(reply, 0, sizeof reply);
        cJSON_Delete(parsed);
        parsed = nullptr;
        // The route is zeroed too, so a dispatcher that leaves it untouched cannot pass a check on
        // a stale value.
        route = PROTOCOL_ROUTE_S{};
        // As the tests use it, a positive result is the reply's length, 0 means handled with no
        // reply, -1 means the request could not be read, and -2 means an empty slot.
        return Protocol_server_dispatch(&server, text.c_str(), reply, &route);
    }
    // Parses the reply on first use and caches the tree until the next dispatch_text. The result
    // is null when the reply is not JSON.
    cJSON* reply_json()
    {
        if (parsed == nullptr)
            parsed = cJSON_Parse(reply);
        return parsed;
    }
    // Looks up obj.key in the reply. Strings come back as they are, numbers as the decimal text of
    // valueint, and anything else as "<missing>", so a number and its text compare equal here.
    std::string member(const char* obj, const char* key)
    {
        cJSON* root = reply_json();
        cJSON* item = cJSON_GetObjectItem(cJSON_GetObjectItem(root, obj), key);
        if (cJSON_IsString(item))
            return item->valuestring;
        if (cJSON_IsNumber(item))
            return std::to_string(item->valueint);
        return "<missing>";
    }
    // The member names of a body object, in order.
    std::vector<std::string> keys_of(const char* obj)
    {
        std::vector<std::string> out;
        const cJSON* body = cJSON_GetObjectItem(reply_json(), obj);
        for (const cJSON* c = body ? body->child : nullptr; c != nullptr; c = c->next)
            out.push_back(c->string);
        return out;
    }
    // Reads the debug log under this test's run root. Checks search it for whole lines ending in
    // "\n".
    std::string log() const { return root.read("/tmp/debug_main.txt"); }
    // parsed is freed here as well as in dispatch_text, so the last reply's tree does not outlive
    // the test.
    void TearDown() override { cJSON_Delete(parsed); }

    // Gives each test its own root, which is where log() reads the debug log from.
    TestRunRoot root;
    PROTOCOL_SERVER_S server{};
    // Sized like the dispatcher's buffer. dispatch_text clears it before each call.
    char reply[PROTOCOL_BUF_LEN] = {0};
    // Holds where the dispatcher routed the last reply, in enReply and bController.
    PROTOCOL_ROUTE_S route{};
    // Owned cache of the reply tree, freed and reset on each dispatch and in TearDown.
    cJSON* parsed = nullptr;
};

} // namespace

// The table pins which device ids address the box. "All", "All_RX" and anything after it, a text
// starting with the own id, and decimal texts equal to the rx id (with leading zeros, a space or a
// plus) all match. "0007", "All_TX" and lowercase "all" do not. With rx id 0, "" and "abc" also
// match.
TEST_F(Dispatch, AddressingRules)
{
    struct Case {
        const char* target;
        int32_t rxId;
        bool forMe;
    } cases[] = {
        {"All", 7, true},
        {"All_RX", 7, true},
        {"All_RXwall", 7, true},
        {"0011223344aa", 7, true},
        {"0011223344aaXY", 7, true},
        {"007", 7, true},
        {"7", 7, true},
        {" 7", 7, true},
        {"+7", 7, true},
        {"", 0, true},
        {"abc", 0, true},
        {"All_TX", 7, false},
        {"0007", 7, false},
        {"8", 7, false},
        {"all", 7, false},
        {"0011223344ab", 7, false},
        {"", 7, false},
        {"7x", 8, false},
    };
    // Each case sets the rx id and then dispatches a reading. A reading is answered whenever it is
    // for this box, so a positive result means the box was addressed.
    for (const Case& c : cases) {
        s_seen.rxId = c.rxId;
        int ret = dispatch("config get osd", "", c.target);
        EXPECT_EQ(ret > 0, c.forMe) << "'" << c.target << "' for rx id " << c.rxId;
    }
}

// Only the second list entry matches here, yet the request is answered, so one matching entry is
// enough.
TEST_F(Dispatch, AnyEntryOfTheListMayAddressTheBox)
{
    EXPECT_GT(dispatch_text(R"({"request":{"cmd":"config get osd","hostid":"p",
                               "device":[{"id":"All_TX"},{"id":"007"}]}})"),
              0);
}

// When the hostid equals the own id, the result is 0 and no slot is called, not even the getter.
TEST_F(Dispatch, OwnRequestsAreDropped)
{
    EXPECT_EQ(dispatch("config get osd", "", "All", "0011223344aa"), 0);
    EXPECT_TRUE(s_seen.calls.empty());
}

// With an empty own id, even "All_TX", which AddressingRules refuses, addresses the box.
TEST_F(Dispatch, AnEmptyOwnIdAcceptsEveryTarget)
{
    s_seen.ownId = "";
    EXPECT_GT(dispatch("config get osd", "", "All_TX"), 0);
}

TEST_F(Dispatch, ResultsAndRoutes)
{
    // Text that is not JSON gives -1 and a log line from request_head_parse.
    EXPECT_EQ(dispatch_text("not json"), -1);
    EXPECT_NE(log().find("]: request_head_parse err!\n"), std::string::npos);

    // A setting calls its slot but returns 0 and routes NONE.
    EXPECT_EQ(dispatch("config set osd", R"("osd": 2)"), 0) << "settings are never answered";
    EXPECT_EQ(s_seen.calls, std::vector<std::string>{"set 2"});
    EXPECT_EQ(route.enReply, PROTOCOL_REPLY_NONE);

    // An unknown word gives 0, and so does a known word in different case: both are handled
    // without a reply.
    EXPECT_EQ(dispatch("config frobnicate"), 0);
    EXPECT_EQ(dispatch("Config get osd"), 0) << "words compare case-sensitively";

    // A plain reading goes back to the sender, with the controller flag cleared.
    EXPECT_GT(dispatch("config get id"), 0);
    EXPECT_EQ(route.enReply, PROTOCOL_REPLY_SENDER);
    EXPECT_EQ(route.bController, 0);

    // A command text that merely contains a word still matches it, and the device report goes to
    // the group. bController stays 0 because this request has no "ctrl" member.
    EXPECT_GT(dispatch("please config get device now"), 0) << "contained words match";
    EXPECT_EQ(route.enReply, PROTOCOL_REPLY_GROUP);
    EXPECT_EQ(route.bController, 0) << "the controller's request carries \"ctrl\"";
    // Only the presence of "ctrl" matters: even its value 0 sets bController to 1.
    EXPECT_GT(dispatch_text(R"({"request":{"cmd":"config get device","hostid":"p","seq":1,"ctrl":0,)"
                            R"("device":[{"id":"All"}]}})"),
              0);
    EXPECT_EQ(route.bController, 1);

    // Equals-words need the exact text (the slot of "matrix get" is empty
    // here).
    EXPECT_EQ(dispatch("matrix get"), -2);
    EXPECT_EQ(dispatch("xx matrix get"), 0);

    // With no device-type slot, any request fails with -2.
    server.callbacks.ongetDevType = nullptr;
    EXPECT_EQ(dispatch("config get osd"), -2);
}

// Both callbacks report "config get device" as the ids. The osd reading must still go back to the
// sender, which shows the route comes from the matched command, not from the text of the reply
// being built.
TEST_F(Dispatch, RoutingFollowsTheMatchedCommandNotTheReplyText)
{
    // An alias that spells a group command does not send a reading to the group.
    server.callbacks.ongetDevice = [](void*, PROTOCOL_DEVICE_INFO_S* info) {
        strcpy(info->deviceid, "config get device");
        return 0;
    };
    server.callbacks.ongetDevType = [](void*, char* type, char* id, int32_t* rx) {
        strcpy(type, "RX");
        strcpy(id, "config get device");
        *rx = 1;
        return 0;
    };
    EXPECT_GT(dispatch("config get osd"), 0);
    EXPECT_EQ(route.enReply, PROTOCOL_REPLY_SENDER);
    EXPECT_EQ(route.bController, 0);
}

// Numbers are cut toward zero (2.9 gives 2, -1.5 gives -1), and true and false give 1 and 0. The
// member name matches in any case. A text, an object, null or a missing member calls nothing.
TEST_F(Dispatch, IntegerMembersAndTheirKinds)
{
    struct Case {
        const char* body;
        const char* call; // nullptr: the slot is not called
    } cases[] = {
        {R"("osd": 2)", "set 2"},    {R"("osd": 2.9)", "set 2"},   {R"("osd": -1.5)", "set -1"},
        {R"("OSD": true)", "set 1"}, {R"("osd": false)", "set 0"}, {R"("osd": "2")", nullptr},
        {R"("osd": {})", nullptr},   {R"("osd": null)", nullptr},  {"", nullptr},
    };
    for (const Case& c : cases) {
        s_seen.calls.clear();
        dispatch("config set osd", c.body);
        if (c.call)
            EXPECT_EQ(s_seen.calls, std::vector<std::string>{c.call}) << c.body;
        else
            EXPECT_TRUE(s_seen.calls.empty()) << c.body;
    }
    // At least one of the refused cases writes this line.
    EXPECT_NE(log().find("]: get osd mode err!\n"), std::string::npos);
}

// Each setting takes one integer member, named in the table. "config set rxid" and "config set id"
// both read "id".
TEST_F(Dispatch, EverySettingReadsItsMember)
{
    struct Case {
        const char* cmd;
        const char* key;
        const char* missing;
    } cases[] = {
        {"config set rxid", "id", "get id err!"},
        {"config set id", "id", "get id err!"},
        {"config set rx scale", "scale", "get scale err!"},
        {"config set rx permission", "permission", "get permission err!"},
        {"config set rotate", "rotate", "get rotate err!"},
        {"config set ir voltage", "voltage", "get voltage err!"},
        {"config set display mode", "display", "get display err!"},
        {"config set video lost time", "time", "get time err!"},
        {"config set pwrled mode", "led", "get led err!"},
        {"config set buttons mode", "buttons", "get buttons err!"},
        {"config set ir mode", "ir", "get ir err!"},
        {"config set video output", "output", "get output err!"},
        {"config set video mute", "mute", "get mute err!"},
        {"config set video pause", "pause", "get pause err!"},
        {"config set video transport protocol", "protocol", "get protocol err!"},
    };
    for (const Case& c : cases) {
        s_seen.calls.clear();
        // A member with the right name makes exactly one "set 4" call.
        dispatch(c.cmd, std::string("\"") + c.key + "\": 4");
        EXPECT_EQ(s_seen.calls, std::vector<std::string>{"set 4"}) << c.cmd;
        // The wrong member leaves the call count at 1 and must log the row's "get <key> err!"
        // line.
        dispatch(c.cmd, "\"other\": 4");
        EXPECT_EQ(s_seen.calls.size(), 1u) << c.cmd;
        EXPECT_NE(log().find(std::string("]: ") + c.missing + "\n"), std::string::npos) << c.cmd;
    }
}

// Every reading answers a body object holding the value under its key and the device id. It also
// answers an ack echoing cmd, hostid, seq 3, the own id and ctrl 0. Only "config get id" names its
// body "DevId" instead of "info".
TEST_F(Dispatch, ReadingsAnswerWithTheirBody)
{
    struct Case {
        const char* cmd;
        const char* body;
        const char* key;
        const char* value;
    } cases[] = {
        {"config get osd", "info", "osd", "5"},
        {"config get id", "DevId", "id", "5"},
        {"config get rotate", "info", "rotate", "5"},
        {"config get ir voltage", "info", "voltage", "5"},
        {"config get display mode", "info", "display", "5"},
        {"config get pwrled mode", "info", "led", "5"},
        {"config get buttons mode", "info", "buttons", "5"},
        {"config get ir mode", "info", "ir", "5"},
        {"config get video output", "info", "output", "-1"},
        {"config get video mute", "info", "mute", "-1"},
        {"config get video pause", "info", "pause", "-1"},
    };
    for (const Case& c : cases) {
        int len = dispatch(c.cmd);
        ASSERT_GT(len, 0) << c.cmd;
        // The positive result equals the reply's length in characters.
        EXPECT_EQ(len, static_cast<int>(strlen(reply)));
        EXPECT_EQ(member(c.body, c.key), c.value) << c.cmd;
        EXPECT_EQ(member(c.body, "deviceid"), "0011223344aa");
        EXPECT_EQ(member("ack", "cmd"), c.cmd);
        EXPECT_EQ(member("ack", "status"), "success") << "also when the getter answers -1";
        EXPECT_EQ(member("ack", "hostid"), "peer");
        EXPECT_EQ(member("ack", "deviceid"), "0011223344aa");
        EXPECT_EQ(member("ack", "seq"), "3");
        EXPECT_EQ(member("ack", "ctrl"), "0");
    }
}

// An empty getter slot gives -2 and leaves the reply buffer empty.
TEST_F(Dispatch, EmptySlotsAnswerMinusTwo)
{
    server.callbacks.ongetOsd = nullptr;
    EXPECT_EQ(dispatch("config get osd"), -2);
    EXPECT_EQ(reply[0], '\0');
}

// Only an "alias" object with a text "name" reaches the setter. A numeric name calls nothing, and
// so does a text alias. A remove ignores the name and hands over an empty text.
TEST_F(Dispatch, AliasSetAndRemove)
{
    dispatch("config set alias", R"("alias": {"name": "Hall"})");
    dispatch("config set alias", R"("alias": {"name": 5})");
    dispatch("config set alias", R"("alias": "Hall")");
    dispatch("config remove alias", R"("alias": {"name": "ignored"})");
    EXPECT_EQ(s_seen.calls, (std::vector<std::string>{"text Hall", "text "}));
    EXPECT_NE(log().find("]: get cmd err!\n"), std::string::npos);
    EXPECT_NE(log().find("]: get request err!\n"), std::string::npos);
}

// Each member is a decimal text read from its start: "42abc" gives 42, "x1" gives 0 and " -3"
// gives -3.
TEST_F(Dispatch, RxParamsReadDecimalTexts)
{
    dispatch(
        "config set rx params",
        R"("rxparams": {"luma": "42abc", "contrast": "x1", "hue": " -3", "saturation": "100", "videoformat": "6"})");
    EXPECT_EQ(s_seen.calls, std::vector<std::string>{"rx 42 0 -3 100 6"});

    // A missing or non-text member stops the reading: nothing is applied.
    s_seen.calls.clear();
    // The three requests that follow are refused for a missing hue, a numeric luma and a missing
    // rxparams object, and each logs the member that failed.
    dispatch("config set rx params", R"("rxparams": {"luma": "1", "contrast": "2", "saturation": "3"})");
    dispatch("config set rx params", R"("rxparams": {"luma": 1, "contrast": "2"})");
    dispatch("config set rx params", R"("other": 1)");
    EXPECT_TRUE(s_seen.calls.empty());
    EXPECT_NE(log().find("]: get hue err!\n"), std::string::npos);
    EXPECT_NE(log().find("]: get luma err!\n"), std::string::npos);
    EXPECT_NE(log().find("]: get rxparams err!\n"), std::string::npos);
}

// The report's members must come in exactly this order, with nothing after "serialsb". devaddr and
// static come from the network getter, and "up" is an array of three.
TEST_F(Dispatch, DeviceReportHoldsTheRecordAndTheNetwork)
{
    ASSERT_GT(dispatch("config get device"), 0);
    const char* order[] = {
        "deviceid",   "devtype",  "alias",       "chip",      "id",         "static",    "devaddr",  "devnetmask",
        "devgateway", "devmac",   "status",      "version",   "model",      "up",        "voltage",  "lcd",
        "led",        "edid",     "audioinput",  "tx",        "scale",      "videomode", "button",   "ir",
        "rotate",     "osd",      "videooutput", "videomute", "videopause", "osp",       "httpport", "videolosttimeout",
        "protocol",   "serialbr", "serialbs",    "serialpa",  "serialsb"};
    cJSON* device = cJSON_GetObjectItem(reply_json(), "device");
    ASSERT_NE(device, nullptr);
    const cJSON* item = device->child;
    for (const char* key : order) {
        ASSERT_NE(item, nullptr) << key;
        EXPECT_STREQ(item->string, key);
        item = item->next;
    }
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(member("device", "devaddr"), "10.0.0.9");
    EXPECT_EQ(member("device", "static"), "1");
    // "up" must be an array whose size is exactly 3.
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(device, "up")), 3);
}

// ---- sources, serial port and payloads ----

namespace {

// Every source slot records what it was handed; the getters report
// s_getSource.
PROTOCOL_SOURCE_S s_getSource{};
// Records the flag and txid the handler built, e.g. "1 All_TX" for a set or "0 000000000000" for a
// clear.
int source_slot(void*, PROTOCOL_SOURCE_S* src)
{
    s_seen.calls.push_back(std::to_string(src->flag) + " " + src->txid);
    return s_seen.setResult;
}
// Records "get" and answers with a copy of s_getSource, which each test fills before dispatching.
int source_getter(void*, PROTOCOL_SOURCE_S* src)
{
    s_seen.calls.push_back("get");
    *src = s_getSource;
    return 0;
}
// Records the length and the first and last byte. For length 0 it reads data[0], which the
// empty-payload case expects to be 0.
int data_slot(void*, uint8_t* data, uint8_t len)
{
    s_seen.calls.push_back("data " + std::to_string(len) + " " + std::to_string(data[0]) + " " +
                           std::to_string(data[len == 0 ? 0 : len - 1]));
    return 0;
}

class Sources : public Dispatch {
  protected:
    void SetUp() override
    {
        // Builds the base table first; this fixture only adds the source and data slots.
        Dispatch::SetUp();
        // Reset for each test, so a getter answers a zero source unless the test sets one.
        s_getSource = PROTOCOL_SOURCE_S{};
        PROTOCOL_SERVER_CALLBACK_S& t = server.callbacks;
        // Every set, fix-set and clear slot of the four matrices shares source_slot, so the
        // command under test tells which slot was reached.
        t.onsetMatrix = t.onsetMatrixV2 = t.onsetMatrixV3 = t.onsetFixMatrix = t.onclearMatrix = t.onsetSerialMatrix =
            t.onsetSerialMatrixV2 = t.onsetFixSerialMatrix = t.onclearSerialMatrix = t.onsetIrMatrix =
                t.onsetIrMatrixV2 = t.onsetFixIrMatrix = t.onclearIrMatrix = t.onsetUsbMatrix = t.onsetUsbMatrixV2 =
                    t.onsetFixUsbMatrix = t.onclearUsbMatrix = source_slot;
        t.ongetMatrix = t.ongetSerialMatrix = t.ongetIrMatrix = t.ongetUsbMatrix = source_getter;
        t.onsetSerialData = t.onsetIrData = data_slot;
    }
    // The base64 text of `n` bytes counting up from 1.
    static std::string payload_text(int n)
    {
        std::vector<unsigned char> bytes(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(i + 1);
        std::string text(static_cast<size_t>((n + 2) / 3 * 4), '\0');
        base64_encode_vexta(text.data(), bytes.data(), n);
        return text;
    }
};

} // namespace

// Each setter hands on flag 1 and the txid text, and none of these commands is answered. Member
// names match in any case and txid is cut to 31 characters. A numeric txid, a missing txid, or a
// missing or non-object source calls nothing.
TEST_F(Sources, SettersHandTheSlotTheRequestsSource)
{
    const struct {
        const char* cmd;
        const char* body;
    } rows[] = {
        {"matrix set", "rxsource"},
        {"matrix set v2", "rxsource"},
        {"matrix set v3", "rxsource"},
        {"matrix fix set", "rxsource"},
        {"serial matrix set", "serialsource"},
        {"serial matrix set v2", "serialsource"},
        {"serial matrix fix set", "serialsource"},
        {"ir matrix set", "irsource"},
        {"ir matrix set v2", "irsource"},
        {"ir matrix fix set", "irsource"},
        {"usb matrix set", "usbsource"},
        {"usb matrix set v2", "usbsource"},
        {"usb matrix fix set", "usbsource"},
    };
    const std::string longId(40, '7');
    for (const auto& r : rows) {
        const std::string body = std::string("\"") + r.body + "\"";
        const std::string upper = [&] {
            std::string u = r.body;
            for (char& c : u)
                c = static_cast<char>(toupper(c));
            return u;
        }();
        s_seen.calls.clear();
        EXPECT_EQ(dispatch(r.cmd, body + R"(: {"txid": "All_TX"})"), 0) << "never answered: " << r.cmd;
        dispatch(r.cmd, "\"" + upper + R"(": {"TXID": "12"})");
        dispatch(r.cmd, body + R"(: {"txid": ")" + longId + "\"}");
        // Nothing to hand on: no slot call.
        dispatch(r.cmd, body + R"(: {"txid": 12})");
        dispatch(r.cmd, body + R"(: {"id": "12"})");
        dispatch(r.cmd, R"("other": {"txid": "12"})");
        dispatch(r.cmd, body + R"(: "12")");
        // Three calls per row: the "All_TX" request, the upper-case names, and the 40-character
        // txid cut to its first 31.
        EXPECT_EQ(s_seen.calls, (std::vector<std::string>{"1 All_TX", "1 12", "1 " + longId.substr(0, 31)})) << r.cmd;
    }
    EXPECT_NE(log().find("]: get cmd err!\n"), std::string::npos);
    EXPECT_NE(log().find("]: get request err!\n"), std::string::npos);
    // These five handlers also log their own name as a line.
    for (const char* name :
         {"serial_matrix_fix_set", "ir_matrix_fix_set", "usb_matrix_set", "usb_matrix_set_v2", "usb_matrix_fix_set"})
        EXPECT_NE(log().find(std::string("]: ") + name + "\n"), std::string::npos) << name;
}

TEST_F(Sources, VersionTwoAndThreeBuildAnAckWithTheSlotsResult)
{
    // The dispatcher drops the ack (the commands are not answered); the
    // handler's own result shows it. The handlers read the tree parsed into
    // the head.
    const char text[] =
        R"({"request":{"cmd":"matrix set v2","hostid":"peer","device":[{"id":"All"}]},"rxsource":{"txid":"5"}})";
    PROTOCOL_REQUEST_HEAD_S head{};
    ASSERT_EQ(request_head_parse(&head, text), 0);
    // For slot results 0 and -1, both v2 and v3 must answer an ack with "success" and "failure" in
    // turn. The reply and cache are cleared each time so member reads the new ack.
    for (auto [result, status] : {std::pair{0, "success"}, {-1, "failure"}}) {
        s_seen.setResult = result;
        for (auto fn : {matrix_set_v2, matrix_set_v3}) {
            memset(reply, 0, sizeof reply);
            cJSON_Delete(parsed);
            parsed = nullptr;
            ASSERT_GT(fn(&server, &head, text, reply), 0);
            EXPECT_EQ(member("ack", "status"), status);
        }
    }
    // With the v3 slot empty, the handler answers -2 instead of an ack.
    server.callbacks.onsetMatrixV3 = nullptr;
    EXPECT_EQ(matrix_set_v3(&server, &head, text, reply), -2);
    // request_head_free must leave root null. After that, v2 has no tree to read and answers -1.
    request_head_free(&head);
    EXPECT_EQ(head.root, nullptr);
    // A head not parsed from a request has no tree to read.
    EXPECT_EQ(matrix_set_v2(&server, &head, text, reply), -1);
}

// A getter answers rxid (the own id) and then txid, in that order. Flag 0 reports twelve zeros as
// txid whatever the text; flag 1 reports the text itself.
TEST_F(Sources, GettersAnswerTheSourceOrNone)
{
    const struct {
        const char* cmd;
        const char* body;
    } rows[] = {{"matrix get", "rxsource"}, {"serial matrix get", "serialsource"}, {"ir matrix get", "irsource"}};
    for (const auto& r : rows) {
        s_getSource = {0, "17"};
        ASSERT_GT(dispatch(r.cmd), 0) << r.cmd;
        EXPECT_EQ(route.enReply, PROTOCOL_REPLY_SENDER);
        EXPECT_EQ(keys_of(r.body), (std::vector<std::string>{"rxid", "txid"}));
        EXPECT_EQ(member(r.body, "rxid"), "0011223344aa");
        EXPECT_EQ(member(r.body, "txid"), "000000000000") << r.cmd;
        s_getSource = {1, "17"};
        dispatch(r.cmd);
        EXPECT_EQ(member(r.body, "txid"), "17") << r.cmd;
    }
}

// The matrix, serial and IR clears first read the current source, then hand the clearer flag 0 and
// twelve zeros. This holds even though the current source here has flag 1 and txid 5.
TEST_F(Sources, ClearsHandTheClearerNone)
{
    s_getSource = {1, "5"};
    for (const char* cmd : {"matrix clear", "serial matrix clear", "ir matrix clear"}) {
        s_seen.calls.clear();
        EXPECT_EQ(dispatch(cmd), 0);
        EXPECT_EQ(s_seen.calls, (std::vector<std::string>{"get", "0 000000000000"})) << cmd;
    }
    s_seen.calls.clear();
    // The USB clear calls only the clearer and ignores the body's usbsource.
    EXPECT_EQ(dispatch("usb matrix clear", R"("usbsource": {"txid": "5"})"), 0);
    EXPECT_EQ(s_seen.calls, std::vector<std::string>{"0 000000000000"});
    // With the IR reader's slot empty, the IR clear calls nothing at all.
    server.callbacks.ongetIrMatrix = nullptr;
    s_seen.calls.clear();
    dispatch("ir matrix clear");
    EXPECT_TRUE(s_seen.calls.empty()) << "the reader's slot is needed too";
}

// Values are answered as decimal texts. A set reads each text from its start ("x9600" gives 0, "
// 7" gives 7) and needs all four members as texts, so the three later requests call nothing.
TEST_F(Sources, SerialParametersTravelAsDecimalTexts)
{
    server.callbacks.ongetSerialparams = [](void*, PROTOCOL_SERIAL_PARAMS_S* p) {
        *p = {115200, 8, 2, 1};
        return 0;
    };
    server.callbacks.onsetSerialparams = [](void*, PROTOCOL_SERIAL_PARAMS_S* p) {
        s_seen.calls.push_back(std::to_string(p->baudrate) + " " + std::to_string(p->databits) + " " +
                               std::to_string(p->parity) + " " + std::to_string(p->stopbits));
        return 0;
    };
    ASSERT_GT(dispatch("serial get params"), 0);
    EXPECT_EQ(keys_of("serialparams"), (std::vector<std::string>{"baudrate", "databits", "parity", "stopbits"}));
    // The tab comes from cJSON's formatted printing; the quotes show the baud rate travels as
    // text.
    EXPECT_NE(std::string(reply).find("\"baudrate\":\t\"115200\""), std::string::npos) << reply;
    EXPECT_EQ(member("serialparams", "parity"), "2");

    dispatch("serial set params", R"("serialparams": {"baudrate": "x9600", "databits": " 7", "parity": "1",
                                                       "stopbits": "2"})");
    dispatch("serial set params", R"("serialparams": {"baudrate": "9600", "databits": "8", "stopbits": "1"})");
    dispatch("serial set params", R"("serialparams": {"baudrate": 9600, "databits": "8", "parity": "0",
                                                       "stopbits": "1"})");
    dispatch("serial set params", R"("params": {})");
    EXPECT_EQ(s_seen.calls, std::vector<std::string>{"0 7 1 2"});
    EXPECT_NE(log().find("]: get serialparams err!\n"), std::string::npos);
}

// A payload reaches the slot only if it decodes whole and its byte count fits the slot's 8-bit
// length. Here 0, 1 and 255 bytes pass and 256 or more are refused, as are texts not in groups of
// four and non-text members. Both commands always return 0.
TEST_F(Sources, PayloadsReachTheSlotWholeOrNotAtAll)
{
    const struct {
        std::string data; // the "data" member's JSON
        const char* call; // nullptr: refused
    } cases[] = {
        {"\"" + payload_text(255) + "\"", "data 255 1 255"},
        {"\"" + payload_text(1) + "\"", "data 1 1 1"},
        {"\"\"", "data 0 0 0"},
        {"\"" + payload_text(256) + "\"", nullptr}, // its count would be cut to 0
        {"\"" + payload_text(300) + "\"", nullptr}, // ... and to 44
        {"\"" + payload_text(1500) + "\"", nullptr},
        {"\"" + payload_text(1503) + "\"", nullptr}, // more text than the buffer takes
        {"\"AAA\"", nullptr},                        // not whole groups of four
        {"12", nullptr},
    };
    for (const char* cmd : {"serial data", "ir data"}) {
        for (const auto& c : cases) {
            s_seen.calls.clear();
            EXPECT_EQ(dispatch(cmd, "\"data\": " + c.data), 0);
            if (c.call != nullptr)
                EXPECT_EQ(s_seen.calls, std::vector<std::string>{c.call}) << cmd << " " << c.data.size();
            else
                EXPECT_TRUE(s_seen.calls.empty()) << cmd << " " << c.data.size();
        }
    }
}

// ---- encoder and rx parameters, HDCP mode ----

TEST_F(Dispatch, TxParamsOfADecoder)
{
    // The getter writes nothing, so the reply shows how the zero record is turned into texts.
    server.callbacks.ongetTxParams = [](void*, PROTOCOL_TX_PARAMS_S*) { return 0; };
    server.callbacks.onsetTxParams = [](void*, PROTOCOL_TX_PARAMS_S* p) {
        s_seen.calls.push_back("tx " + std::to_string(p->enctype) + " " + std::to_string(p->encres) + " " +
                               std::to_string(p->fps) + " " + std::to_string(p->ratecontrol) + " " +
                               std::to_string(p->bitrate) + " " + std::to_string(p->audioinput) + " " +
                               std::to_string(p->audiocodec) + " " + std::to_string(p->audiofreq) + " " +
                               std::to_string(p->audiobitrate));
        return 0;
    };
    // A zero record, as the decoder's slot leaves it.
    ASSERT_GT(dispatch("config get tx params"), 0);
    EXPECT_EQ(route.enReply, PROTOCOL_REPLY_SENDER);
    // The zero record answers enctype "H265", ratecontrol "VBR", audiocodec "PCM", empty alias and
    // status texts, and its numbers as decimal texts, in exactly this order.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"alias", ""},         {"deviceid", "0011223344aa"}, {"enctype", "H265"},   {"encres", "0"},
        {"fps", "0"},          {"ratecontrol", "VBR"},       {"bitrate", "0"},      {"audioinput", "0"},
        {"audiocodec", "PCM"}, {"audiofreq", "0"},           {"audiobitrate", "0"}, {"videoresstatus", ""},
        {"hdcpstatus", ""}};
    std::vector<std::string> order;
    for (const auto& [key, value] : want) {
        order.push_back(key);
        EXPECT_EQ(member("txparams", key.c_str()), value) << key;
    }
    EXPECT_EQ(keys_of("txparams"), order);

    // Builds a txparams body from the given enctype, rate control and codec. fps is passed as raw
    // JSON so a number can be tried as well as a text.
    auto tx = [](const char* enctype, const char* rate, const char* codec, const char* fps) {
        return std::string(R"("txparams": {"enctype": ")") + enctype + R"(", "encres": "3", "fps": )" + fps +
               R"(, "ratecontrol": ")" + rate + R"(", "bitrate": "4000", "audioinput": "1", "audiocodec": ")" + codec +
               R"(", "audiofreq": "48000", "audiobitrate": "128"})";
    };
    // The accepted case gives enctype 1 for H264, ratecontrol 2 for VBR and audiocodec 1 for AAC,
    // with the other fields taken from decimal texts.
    EXPECT_EQ(dispatch("config set tx params", tx("H264", "VBR", "AAC", "\"30\"")), 0);
    EXPECT_EQ(s_seen.calls, std::vector<std::string>{"tx 1 3 30 2 4000 1 1 48000 128"});
    // The following requests each call nothing: PCM with H264, MJPEG, ABR, a numeric fps, and a
    // body without txparams.
    dispatch("config set tx params", tx("H264", "VBR", "PCM", "\"30\""));
    dispatch("config set tx params", tx("MJPEG", "VBR", "AAC", "\"30\""));
    dispatch("config set tx params", tx("H265", "ABR", "AAC", "\"30\""));
    dispatch("config set tx params", tx("H265", "CBR", "AAC", "30"));
    dispatch("config set tx params", R"("params": {})");
    EXPECT_EQ(s_seen.calls.size(), 1u) << "no other call";
}

TEST_F(Dispatch, RxParamsReportPictureAndAddress)
{
    // Only these fields are set; the rest of the record keeps what the handler passed in.
    server.callbacks.ongetRxParams = [](void*, PROTOCOL_RX_PARAMS_S* p) {
        p->luma = 50;
        p->videoformat = 6;
        strcpy(p->videoresstatus, "1920X1080P60 RGB444");
        p->rotate = 2;
        p->button = 1;
        return 0;
    };
    ASSERT_GT(dispatch("config get rx params"), 0);
    EXPECT_EQ(route.enReply, PROTOCOL_REPLY_SENDER);
    // Twenty members in this order, with the address members taken from the network getter.
    EXPECT_EQ(keys_of("rxparams"),
              (std::vector<std::string>{"alias",      "deviceid", "id",  "devaddr",    "devnetmask",  "devgateway",
                                        "luma",       "contrast", "hue", "saturation", "videoformat", "videoresstatus",
                                        "hdcpstatus", "button",   "ir",  "voltage",    "lcd",         "led",
                                        "osd",        "rotate"}));
    // Picture values are answered as texts, while rotate is answered as a number.
    EXPECT_NE(std::string(reply).find("\"luma\":\t\"50\""), std::string::npos) << "a text";
    EXPECT_NE(std::string(reply).find("\"rotate\":\t2"), std::string::npos) << "a number";
    EXPECT_EQ(member("rxparams", "devaddr"), "10.0.0.9");
    EXPECT_EQ(member("rxparams", "videoresstatus"), "1920X1080P60 RGB444");
    // The rx params reply needs both getters, so it gives -2 without the network one.
    server.callbacks.ongetNetParams = nullptr;
    EXPECT_EQ(dispatch("config get rx params"), -2);
}

TEST_F(Dispatch, HdcpModeTakesTheIntegerMember)
{
    server.callbacks.onsetHdcpMode = set_value;
    // Only the "hdcp" member is read; the "mode" request logs and calls nothing.
    dispatch("config set hdcp mode", R"("hdcp": 2)");
    dispatch("config set hdcp mode", R"("mode": 2)");
    EXPECT_EQ(s_seen.calls, std::vector<std::string>{"set 2"});
    EXPECT_NE(log().find("]: get hdcp err!\n"), std::string::npos);
}

// ---- network parameters and hot keys ----

namespace {

PROTOCOL_NET_PARAMS_S s_netSet{};
int set_net(void*, PROTOCOL_NET_PARAMS_S* net)
{
    // Keeps a copy so the checks can look at the record after dispatch returns.
    s_netSet = *net;
    s_seen.calls.push_back("net");
    return s_seen.setResult;
}
PROTOCOL_HOTKEY_LIST_S s_hotkeys{};
int set_hotkeys(void*, PROTOCOL_HOTKEY_LIST_S* list)
{
    // Copies the whole list, so entries past the count can be checked as well.
    s_hotkeys = *list;
    s_seen.calls.push_back("hotkeys " + std::to_string(list->count));
    return 0;
}

} // namespace

TEST_F(Dispatch, NetParamsAnswerSixTexts)
{
    // The getter answers -1, but the ack must still say "success". The six members come back as
    // texts, with the hdcpserver and static numbers given as "1" and "0".
    server.callbacks.ongetNetParams = [](void*, PROTOCOL_NET_PARAMS_S* net) {
        net->hdcpserver = 1;
        net->bStatic = 0;
        strcpy(net->ip, "10.0.0.9");
        strcpy(net->mac, "00:11:22:33:44:aa");
        net->httpport = 80;
        return -1;
    };
    ASSERT_GT(dispatch("config get net params"), 0);
    EXPECT_EQ(route.enReply, PROTOCOL_REPLY_SENDER);
    EXPECT_EQ(member("ack", "status"), "success");
    EXPECT_EQ(keys_of("netparams"),
              (std::vector<std::string>{"hdcpserver", "static", "devaddr", "devnetmask", "devgateway", "devmac"}));
    EXPECT_NE(std::string(reply).find("\"hdcpserver\":\t\"1\""), std::string::npos);
    EXPECT_NE(std::string(reply).find("\"static\":\t\"0\""), std::string::npos);
    EXPECT_EQ(member("netparams", "devmac"), "00:11:22:33:44:aa");
}

TEST_F(Dispatch, SetNetParamsIsAnsweredToTheGroup)
{
    server.callbacks.onsetNetParams = set_net;
    // Builds a netparams body. Leaving out the gateway makes a request with one member missing.
    auto body = [](const std::string& hdcp, const std::string& st, const std::string& addr, bool gateway = true) {
        return R"("netparams": {"hdcpserver": ")" + hdcp + R"(", "static": ")" + st + R"(", "devaddr": ")" + addr +
               R"(", "devnetmask": "255.255.255.0", )" + (gateway ? R"("devgateway": "10.0.0.1", )" : "") +
               R"("devmac": "aa"})";
    };
    const struct {
        std::string body;
        int result; // what the slot answers
        const char* status;
        int bStatic; // -1: the slot is not called
    } cases[] = {
        {body("1", "1", "10.0.0.5"), 0, "success", 1},
        {body("1", "1abc", "10.0.0.5"), 0, "success", 1},
        {body("0", "2", "10.0.0.5"), 0, "success", 0},
        {body("0", "0", "10.0.0.5"), -1, "failure", 0},
        {body("0", "1", "10.0.0.5", false), 0, "failure", -1},
        {R"("netparams": {"static": "1"})", 0, "failure", -1},
        {R"("netparams": {"hdcpserver": "1", "static": 1})", 0, "failure", -1},
        {R"("other": 1)", 0, "failure", -1},
    };
    for (const auto& c : cases) {
        s_seen.calls.clear();
        s_seen.setResult = c.result;
        s_netSet = PROTOCOL_NET_PARAMS_S{};
        // Answered in every case, including the refused ones.
        ASSERT_GT(dispatch("config set net params", c.body), 0) << c.body;
        EXPECT_EQ(route.enReply, PROTOCOL_REPLY_GROUP);
        EXPECT_EQ(member("ack", "status"), c.status) << c.body;
        // The ack must be the root's only member.
        EXPECT_EQ(reply_json()->child->next, nullptr) << "ack only";
        EXPECT_EQ(s_seen.calls.size(), c.bStatic < 0 ? 0u : 1u) << c.body;
        if (c.bStatic >= 0) {
            EXPECT_EQ(s_netSet.bStatic, c.bStatic) << c.body;
        }
    }
    // The refused cases between them must log each of these lines.
    for (const char* line : {"get cmd err!", "get hdcpserver err!", "get static err!", "get request err!"})
        EXPECT_NE(log().find(std::string("]: ") + line + "\n"), std::string::npos) << line;

    // Texts are cut to their field; the HTTP port is not the request's.
    s_seen.setResult = 0;
    // A 40-character address is cut to 31 characters. hdcpserver and the MAC text are copied, and
    // httpport stays 0.
    dispatch("config set net params", body("1", "1", std::string(40, '9')));
    EXPECT_EQ(std::string(s_netSet.ip), std::string(31, '9'));
    EXPECT_EQ(s_netSet.hdcpserver, 1);
    EXPECT_STREQ(s_netSet.mac, "aa");
    EXPECT_EQ(s_netSet.httpport, 0);
}

TEST_F(Dispatch, HotkeysAreSetAllOrNothing)
{
    server.callbacks.onsetHotkeys = set_hotkeys;
    const std::string k1 = R"({"id": 1, "key": [2, 4], "tid": 5, "act": 0, "ufr": 1})";
    const std::string k2 = R"({"id": 2, "key": [1, 5], "tid": 6, "act": 1, "ufr": 0})";
    // Twenty entries with ids 1 to 20, the most a list accepts in the table below; one more is
    // refused.
    std::string twenty;
    for (int i = 1; i <= 20; ++i)
        twenty += (i > 1 ? "," : "") + std::string(R"({"id": )") + std::to_string(i) +
                  R"(, "key": [1, 4], "tid": 1, "act": 0, "ufr": 0})";
    const struct {
        std::string hotkeys; // the member's JSON
        const char* call;    // nullptr: refused
        const char* message;
    } cases[] = {
        {"[" + k1 + "," + k2 + "]", "hotkeys 2", nullptr},
        {"[]", "hotkeys 0", "hotkeys array is empty!"},
        {"[" + twenty + "]", "hotkeys 20", nullptr},
        {"[" + twenty + "," + k1 + "]", nullptr, nullptr},
        {R"({"id": 1})", nullptr, "blhotkeys is not array!"},
        {"[" + k1 + "," + k2 + R"(, {"id": 3, "key": [1, 6], "tid": 7, "ufr": 0}])", nullptr, "get act err!"},
        {R"([{"id": 1, "key": ["a", 4], "tid": 5, "act": 0, "ufr": 1}])", nullptr, "get key err!"},
        {R"([{"id": 1, "key": 4, "tid": 5, "act": 0, "ufr": 1}])", nullptr, "get key err!"},
        {R"([{"id": 1, "key": [2, 4, "x"], "tid": 5, "act": 0, "ufr": 1}])", "hotkeys 1", nullptr},
        {R"([{"id": 1, "key": [2], "tid": "5", "act": 0, "ufr": 1}])", "hotkeys 1", nullptr},
        {R"([{"id": "1", "key": [2, 4], "tid": 5, "act": 0, "ufr": 1}])", nullptr, nullptr}, // id 0
        {R"([{"id": 21, "key": [2, 4], "tid": 5, "act": 0, "ufr": 1}])", nullptr, nullptr},
        {R"([{"key": [2, 4], "tid": 5, "act": 0, "ufr": 1}])", nullptr, "get id err!"},
    };
    for (const auto& c : cases) {
        s_seen.calls.clear();
        // Hot-key messages go to standard output rather than the log, so output is captured around
        // each dispatch.
        testing::internal::CaptureStdout();
        // Every case is answered to the sender, accepted or not.
        ASSERT_GT(dispatch("config set hotkeys", "\"hotkeys\": " + c.hotkeys), 0) << c.hotkeys;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(route.enReply, PROTOCOL_REPLY_SENDER);
        EXPECT_EQ(member("ack", "status"), c.call ? "success" : "failure") << c.hotkeys;
        if (c.call)
            EXPECT_EQ(s_seen.calls, std::vector<std::string>{c.call}) << c.hotkeys;
        else
            EXPECT_TRUE(s_seen.calls.empty()) << c.hotkeys;
        if (c.message) {
            EXPECT_NE(out.find(std::string(c.message) + "\n"), std::string::npos) << out;
        }
    }

    // Dispatches the accepted two-entry list again, to check that the second entry is copied field
    // by field and marked valid.
    dispatch("config set hotkeys", "\"hotkeys\": [" + k1 + "," + k2 + "]");
    EXPECT_EQ(s_hotkeys.hotkeys[1].id, 2);
    EXPECT_EQ(s_hotkeys.hotkeys[1].key[0], 1);
    EXPECT_EQ(s_hotkeys.hotkeys[1].key[1], 5);
    EXPECT_EQ(s_hotkeys.hotkeys[1].tid, 6);
    EXPECT_EQ(s_hotkeys.hotkeys[1].valid, 1);
    EXPECT_EQ(s_hotkeys.hotkeys[1].act, 1);
    EXPECT_EQ(s_hotkeys.hotkeys[2].valid, 0) << "entries past the count stay zero";
    // A one-number key leaves key[1] at 0, and a text tid reads as 0.
    dispatch("config set hotkeys", R"("hotkeys": [{"id": 1, "key": [2], "tid": "5", "act": 0, "ufr": 1}])");
    EXPECT_EQ(s_hotkeys.hotkeys[0].key[1], 0) << "one number: no key character";
    EXPECT_EQ(s_hotkeys.hotkeys[0].tid, 0) << "a text reads as 0";
}

TEST_F(Dispatch, HotkeyListIsAnsweredAndItsRequesterRemembered)
{
    server.callbacks.ongetHotkeys = [](void*, PROTOCOL_HOTKEY_LIST_S* list) {
        // The count claims 25 entries, but the reply must hold exactly PROTOCOL_HOTKEY_MAX of
        // them.
        list->count = 25; // more than the list holds
        for (int i = 0; i < PROTOCOL_HOTKEY_MAX; ++i)
            list->hotkeys[i] = {i + 1, {2, 4 + i}, 7, 1, 0, 1};
        return 0;
    };
    ASSERT_GT(dispatch("config get hotkeys", "", "All", "aabbccddeeff"), 0);
    EXPECT_EQ(route.enReply, PROTOCOL_REPLY_SENDER);
    const cJSON* keys = cJSON_GetObjectItem(reply_json(), "hotkeys");
    ASSERT_TRUE(cJSON_IsArray(keys));
    EXPECT_EQ(cJSON_GetArraySize(keys), PROTOCOL_HOTKEY_MAX);
    const cJSON* second = cJSON_GetArrayItem(keys, 1);
    std::vector<std::string> names;
    for (const cJSON* c = second->child; c != nullptr; c = c->next)
        names.push_back(c->string);
    EXPECT_EQ(names, (std::vector<std::string>{"id", "key", "tid", "act", "ufr"}));
    EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetObjectItem(second, "key"), 1)->valueint, 5);
    // The requester's hostid is kept in g_azHotkeyHostId.
    EXPECT_STREQ(g_azHotkeyHostId, "aabbccddeeff") << "the hot-key message goes to the last requester";
}

// ---- video wall, upload, EDID, model and device actions ----

TEST_F(Dispatch, VideoWallMembersReachTheirSlots)
{
    const std::string tx40(40, '7');
    // The source and member names match in any case. Texts are read from their start: " 1080"
    // gives 1080, "-5" gives -5, "3px" gives 3, "abc" gives 0 and "+2" gives 2. The txid is cut to
    // 31 characters.
    dispatch("vw set", R"("VWSOURCE": {"TXID": ")" + tx40 +
                           R"(", "deviceid": "0011223344aa", "wigth": "1920", "height": " 1080", "horcut": "-5",)"
                           R"( "vercut": "3px", "row": "abc", "column": "+2", "x": "1", "y": "1"})");
    dispatch("vw set bezel", R"("vwsource": {"deviceid": "d1", "view_width": "90", "outer_width": "100",)"
                             R"( "view_height": "45", "outer_height": "50"})");
    EXPECT_EQ(s_seen.calls,
              (std::vector<std::string>{"wall 1920 1080 -5 3 0 2 1 1 " + tx40.substr(0, 31) + " 0011223344aa",
                                        "bezel 90 100 45 50 d1"}));
    // Checks the route of the bezel setting, the last request: it has no reply.
    EXPECT_EQ(route.enReply, PROTOCOL_REPLY_NONE);

    // Nothing reaches a slot when a member is missing or no text.
    struct Case {
        const char* cmd;
        std::string body;
        const char* logged;
    } cases[] = {
        {"vw set",
         R"("vwsource": {"txid": "1", "deviceid": "d", "width": "1", "height": "1", "horcut": "0",)"
         R"( "vercut": "0", "row": "1", "column": "1", "x": "1", "y": "1"})",
         "get txid err!"},
        {"vw set",
         R"("vwsource": {"txid": "1", "deviceid": "d", "wigth": "1", "height": "1", "horcut": "0",)"
         R"( "vercut": "0", "row": "1", "column": "1", "x": "1"})",
         "get txid err!"},
        {"vw set",
         R"("vwsource": {"txid": 1, "deviceid": "d", "wigth": "1", "height": "1", "horcut": "0",)"
         R"( "vercut": "0", "row": "1", "column": "1", "x": "1", "y": "1"})",
         "get txid err!"},
        {"vw set", R"("vwsource": "1")", "get vwsource err!"},
        {"vw set bezel",
         R"("vwsource": {"view_width": "1", "outer_width": "1", "view_height": "1",)"
         R"( "outer_height": "1"})",
         "get deviceid err!"},
        {"vw set bezel",
         R"("vwsource": {"deviceid": "d", "outer_width": "1", "view_height": "1", "outer_height": "1"})",
         "get view_width err!"},
        {"vw set bezel", R"("vwsource": {"deviceid": "d", "view_width": "1", "view_height": "1", "outer_height": "1"})",
         "get outer_width err!"},
        {"vw set bezel", R"("vwsource": {"deviceid": "d", "view_width": "1", "outer_width": "1", "outer_height": "1"})",
         "get view_height err!"},
        {"vw set bezel", R"("vwsource": {"deviceid": "d", "view_width": "1", "outer_width": "1", "view_height": "1"})",
         "get outer_height err!"},
        {"vw set bezel", R"("other": 1)", "get vwsource err!"},
    };
    // For vw set, any missing or non-text member, even y or a misspelled width, logs "get txid
    // err!". The bezel setting names the member that is missing.
    for (const Case& c : cases) {
        s_seen.calls.clear();
        // The search starts at the log's old size, so only lines written by this request can
        // match.
        size_t from = log().size();
        dispatch(c.cmd, c.body);
        EXPECT_TRUE(s_seen.calls.empty()) << c.body;
        EXPECT_NE(log().find(std::string("]: ") + c.logged + "\n", from), std::string::npos) << c.body;
    }
}

TEST_F(Dispatch, UploadPacketsAreAckedWithTheirResult)
{
    // "QUJD" is "ABC"; "length" is taken as the request gives it.
    int len = dispatch("update rx", R"("count": "2", "length": "2", "data": "QUJD")", "All", "uploader");
    ASSERT_GT(len, 0);
    EXPECT_EQ(route.enReply, PROTOCOL_REPLY_SENDER);
    EXPECT_EQ(s_seen.calls, std::vector<std::string>{"image 2 2 AB"});
    cJSON* root_obj = reply_json();
    ASSERT_NE(root_obj, nullptr);
    // The reply root must hold the ack and nothing else.
    EXPECT_EQ(cJSON_GetArraySize(root_obj), 1) << "the ack alone";
    EXPECT_EQ(member("ack", "status"), "success");
    EXPECT_EQ(member("ack", "hostid"), "uploader");
    EXPECT_EQ(member("ack", "seq"), "3");
    EXPECT_EQ(member("ack", "cmd"), "update rx");

    s_seen.setResult = -1;
    // A count of 32768 passes through unchanged. A slot result of -1 turns the ack into "failure".
    ASSERT_GT(dispatch("update tx", R"("count": "32768", "length": "3", "data": "QUJD")"), 0);
    EXPECT_EQ(s_seen.calls.back(), "image 32768 3 ABC") << "update tx is update rx";
    EXPECT_EQ(member("ack", "status"), "failure");
    s_seen.setResult = 0;

    // Refused before the slot, with a "failure" ack: a length beyond the data
    // or below 0, data that does not decode or would not fit 1500 bytes.
    const std::string tooLong(2004, 'A');
    for (const std::string& body : {std::string(R"("count": "1", "length": "4", "data": "QUJD")"),
                                    std::string(R"("count": "1", "length": "-1", "data": "QUJD")"),
                                    std::string(R"("count": "1", "length": "1", "data": "QUJ")"),
                                    std::string(R"("count": "1", "length": "1", "data": ")") + tooLong + "\""}) {
        s_seen.calls.clear();
        ASSERT_GT(dispatch("update rx", body), 0) << body;
        EXPECT_TRUE(s_seen.calls.empty()) << body;
        EXPECT_EQ(member("ack", "status"), "failure") << body;
    }
    // 2000 characters decode to 1500 bytes, all of which may be taken.
    s_seen.calls.clear();
    // 2000 'A' characters decode to 1500 zero bytes, which are all handed on.
    ASSERT_GT(dispatch("update rx", R"("count": "1", "length": "1500", "data": ")" + std::string(2000, 'A') + "\""), 0);
    ASSERT_EQ(s_seen.calls.size(), 1u);
    EXPECT_EQ(s_seen.calls[0], "image 1 1500 " + std::string(1500, '\0'));

    // A request that lacks a member gets no reply at all.
    s_seen.calls.clear();
    // A missing length, a numeric length or missing data gives -1 with no reply, and no slot call.
    EXPECT_EQ(dispatch("update rx", R"("count": "1", "data": "QUJD")"), -1);
    EXPECT_EQ(dispatch("update rx", R"("count": "1", "length": 3, "data": "QUJD")"), -1);
    EXPECT_NE(log().find("]: get count err!\n"), std::string::npos);
    EXPECT_EQ(dispatch("update rx", R"("count": "1", "length": "3")"), -1);
    EXPECT_NE(log().find("]: get data err!\n"), std::string::npos);
    EXPECT_TRUE(s_seen.calls.empty());
}

TEST_F(Dispatch, EdidIsAnsweredAsAll256Bytes)
{
    ASSERT_GT(dispatch("edid get"), 0);
    EXPECT_EQ(route.enReply, PROTOCOL_REPLY_SENDER);
    EXPECT_EQ(s_seen.calls, std::vector<std::string>{"edid"});
    EXPECT_EQ(member("ack", "status"), "success");
    EXPECT_EQ(member("rxedid", "rxid"), "0011223344aa");
    std::string text = member("rxedid", "edid");
    // 344 characters are 86 groups of four, which hold the 256 answered bytes.
    ASSERT_EQ(text.size(), 344u);
    unsigned char bytes[258] = {0};
    // The buffer has two spare bytes beyond 256; the decoder must report exactly 256.
    ASSERT_EQ(base64_decode_vexta(bytes, sizeof bytes, text.c_str(), static_cast<int>(text.size())), 256);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(bytes[i], i < 100 ? i + 1 : 0) << i;

    server.callbacks.ongetEdid = nullptr;
    EXPECT_EQ(dispatch("edid get"), -2);
}

TEST_F(Dispatch, ModelAndDeviceActions)
{
    // The member name "Model" matches in any case. A numeric model calls nothing and logs "get
    // request err!".
    dispatch("config set model", R"("Model": "PWZ-K7600")");
    dispatch("config set model", R"("model": 7600)");
    EXPECT_NE(log().find("]: get request err!\n"), std::string::npos);
    // Each action ignores the body, calls its slot and returns 0.
    for (const char* cmd : {"device showme", "device reboot", "device factory", "vw remove"})
        EXPECT_EQ(dispatch(cmd, R"("ignored": 1)"), 0) << cmd;
    EXPECT_EQ(s_seen.calls, (std::vector<std::string>{"text PWZ-K7600", "void", "void", "void", "void"}));
    // With the reset slot empty, the factory command reaches nothing, so the call count stays 5.
    server.callbacks.onreset = nullptr;
    dispatch("device factory");
    EXPECT_EQ(s_seen.calls.size(), 5u);
}

// ---- wiring: command word -> handler -> slot -> application callback ----

namespace {

// Number of callback slots this table fills, indexed 0 to 75 in stand_in_table.
constexpr int kSlots = 76;
// Slot name for each index, filled in as stand_in_table assigns the slots.
const char* s_apszSlotNames[kSlots];
// Names of the slots reached, in the order they were called.
std::vector<std::string> s_reached;

// A stand-in for slot N of whatever type the slot has: it records the slot's
// name and changes nothing.
template <int N, typename F> struct StandIn;
// The partial specialization takes the slot's function-pointer type apart, so call has exactly
// that slot's parameters. N gives a separate function for each slot, even when two slots share a
// type.
template <int N, typename... A> struct StandIn<N, int (*)(void*, A...)> {
    static int call(void*, A...)
    {
        // The index maps back to the slot's name through s_apszSlotNames.
        s_reached.push_back(s_apszSlotNames[N]);
        return 0;
    }
};

// Assigns the recording function matching the slot's declared type and records the slot's name as
// text under its index.
#define STAND_IN(n, slot)                                                                                              \
    do {                                                                                                               \
        t.slot = StandIn<n, decltype(t.slot)>::call;                                                                   \
        s_apszSlotNames[n] = #slot;                                                                                    \
    } while (0)

// Every slot, including reserved66 and reserved72, gets a recording function. The user field stays
// null.
PROTOCOL_SERVER_CALLBACK_S stand_in_table()
{
    PROTOCOL_SERVER_CALLBACK_S t{};
    STAND_IN(0, ongetDevType);
    STAND_IN(1, ongetDevice);
    STAND_IN(2, ongetAlias);
    STAND_IN(3, onsetAlias);
    STAND_IN(4, onremoveAlias);
    STAND_IN(5, onsetHdcpMode);
    STAND_IN(6, onsetOsd);
    STAND_IN(7, ongetOsd);
    STAND_IN(8, onsetId);
    STAND_IN(9, ongetId);
    STAND_IN(10, onsetScale);
    STAND_IN(11, onsetPermission);
    STAND_IN(12, onsetRotate);
    STAND_IN(13, ongetRotate);
    STAND_IN(14, onsetIrVoltage);
    STAND_IN(15, ongetIrVoltage);
    STAND_IN(16, onsetDisplayMode);
    STAND_IN(17, ongetDisplayMode);
    STAND_IN(18, onsetVideoLostTime);
    STAND_IN(19, onsetPwrledMode);
    STAND_IN(20, ongetPwrledMode);
    STAND_IN(21, onsetButtonsMode);
    STAND_IN(22, ongetButtonsMode);
    STAND_IN(23, onsetIrMode);
    STAND_IN(24, ongetIrMode);
    STAND_IN(25, onsetVideoOutput);
    STAND_IN(26, ongetVideoOutput);
    STAND_IN(27, onsetVideoMute);
    STAND_IN(28, ongetVideoMute);
    STAND_IN(29, onsetVideoPause);
    STAND_IN(30, ongetVideoPause);
    STAND_IN(31, onsetVideoTransportProtocol);
    STAND_IN(32, ongetTxParams);
    STAND_IN(33, onsetTxParams);
    STAND_IN(34, ongetRxParams);
    STAND_IN(35, onsetRxParams);
    STAND_IN(36, ongetNetParams);
    STAND_IN(37, onsetNetParams);
    STAND_IN(38, ongetMatrix);
    STAND_IN(39, onsetMatrix);
    STAND_IN(40, onsetMatrixV2);
    STAND_IN(41, onsetMatrixV3);
    STAND_IN(42, onsetFixMatrix);
    STAND_IN(43, onclearMatrix);
    STAND_IN(44, ongetSerialparams);
    STAND_IN(45, onsetSerialparams);
    STAND_IN(46, ongetSerialMatrix);
    STAND_IN(47, onsetSerialMatrix);
    STAND_IN(48, onsetSerialMatrixV2);
    STAND_IN(49, onsetFixSerialMatrix);
    STAND_IN(50, onclearSerialMatrix);
    STAND_IN(51, onsetSerialData);
    STAND_IN(52, ongetIrMatrix);
    STAND_IN(53, onsetIrMatrix);
    STAND_IN(54, onsetIrMatrixV2);
    STAND_IN(55, onsetFixIrMatrix);
    STAND_IN(56, onclearIrMatrix);
    STAND_IN(57, onsetIrData);
    STAND_IN(58, ongetUsbMatrix);
    STAND_IN(59, onsetUsbMatrix);
    STAND_IN(60, onsetUsbMatrixV2);
    STAND_IN(61, onsetFixUsbMatrix);
    STAND_IN(62, onclearUsbMatrix);
    STAND_IN(63, onsetVideoWall);
    STAND_IN(64, onremoveVideoWall);
    STAND_IN(65, onsetVideoWallBezel);
    STAND_IN(66, reserved66);
    STAND_IN(67, onImageRecv);
    STAND_IN(68, onsetHotkeys);
    STAND_IN(69, ongetHotkeys);
    STAND_IN(70, onsetModel);
    STAND_IN(71, ongetEdid);
    STAND_IN(72, reserved72);
    STAND_IN(73, onshowme);
    STAND_IN(74, onreboot);
    STAND_IN(75, onreset);
    return t;
}
#undef STAND_IN

// A request body that carries every member any handler reads.
const std::string kEveryMember =
    R"("osd":1,"id":1,"scale":1,"permission":1,"rotate":1,"voltage":1,"display":1,"time":1,"led":1,"buttons":1,)"
    R"("ir":1,"output":1,"mute":1,"pause":1,"protocol":1,"hdcp":1,"alias":{"name":"A"},)"
    R"("rxparams":{"luma":"1","contrast":"1","hue":"1","saturation":"1","videoformat":"1"},)"
    R"("rxsource":{"txid":"1"},"serialsource":{"txid":"1"},"irsource":{"txid":"1"},"usbsource":{"txid":"1"},)"
    R"("serialparams":{"baudrate":"9600","databits":"8","parity":"0","stopbits":"1"},"data":"AAAA",)"
    R"("txparams":{"enctype":"H264","encres":"1","fps":"30","ratecontrol":"CBR","bitrate":"1","audioinput":"0",)"
    R"("audiocodec":"AAC","audiofreq":"48000","audiobitrate":"1"},)"
    R"("netparams":{"hdcpserver":"0","static":"1","devaddr":"10.0.0.2","devnetmask":"255.0.0.0",)"
    R"("devgateway":"10.0.0.1","devmac":"x"},)"
    R"("hotkeys":[{"id":1,"key":[2,4],"tid":5,"act":0,"ufr":0}],"count":"1","length":"1","model":"M",)"
    R"("vwsource":{"txid":"1","deviceid":"d","wigth":"1","height":"1","horcut":"0","vercut":"0","row":"1",)"
    R"("column":"1","x":"1","y":"1","view_width":"1","outer_width":"1","view_height":"1","outer_height":"1"})";

// A request of the word `word` to every box with every member.
std::string every_member_request(const char* word)
{
    // Wraps kEveryMember in a request addressed to "All" from "peer", so no handler can fail for
    // lack of a member.
    return std::string(R"({"request":{"cmd":")") + word + R"(","hostid":"peer","device":[{"id":"All"}]},)" +
           kEveryMember + "}";
}

} // namespace

// Every command word, with every member any handler reads, reaches exactly
// the slots of its row (beside slots 0 and 1, which every request asks for
// its addressing and reply head).
TEST(Wiring, EachCommandWordReachesItsSlots)
{
    TestRunRoot root;
    g_s32DebugMode = 1;
    PROTOCOL_SERVER_S server{};
    server.callbacks = stand_in_table();
    using Slots = std::vector<std::string>;
    const struct {
        const char* word;
        Slots slots;
    } rows[] = {
        {"config get device", {"ongetNetParams"}},
        {"config set hdcp mode", {"onsetHdcpMode"}},
        {"config get tx params", {"ongetTxParams"}},
        {"config set tx params", {"onsetTxParams"}},
        {"config get rx params", {"ongetRxParams", "ongetNetParams"}},
        {"config set rx params", {"onsetRxParams"}},
        {"config set alias", {"onsetAlias"}},
        {"config set osd", {"onsetOsd"}},
        {"config get osd", {"ongetOsd"}},
        {"config set rxid", {"onsetId"}},
        {"config set rx scale", {"onsetScale"}},
        {"config set rx permission", {"onsetPermission"}},
        {"config set id", {"onsetId"}},
        {"config get id", {"ongetId"}},
        {"config set rotate", {"onsetRotate"}},
        {"config get rotate", {"ongetRotate"}},
        {"config set ir voltage", {"onsetIrVoltage"}},
        {"config get ir voltage", {"ongetIrVoltage"}},
        {"config set display mode", {"onsetDisplayMode"}},
        {"config get display mode", {"ongetDisplayMode"}},
        {"config set video lost time", {"onsetVideoLostTime"}},
        {"config set pwrled mode", {"onsetPwrledMode"}},
        {"config get pwrled mode", {"ongetPwrledMode"}},
        {"config set buttons mode", {"onsetButtonsMode"}},
        {"config get buttons mode", {"ongetButtonsMode"}},
        {"config set ir mode", {"onsetIrMode"}},
        {"config get ir mode", {"ongetIrMode"}},
        {"config set video output", {"onsetVideoOutput"}},
        {"config get video output", {"ongetVideoOutput"}},
        {"config set video mute", {"onsetVideoMute"}},
        {"config get video mute", {"ongetVideoMute"}},
        {"config set video pause", {"onsetVideoPause"}},
        {"config get video pause", {"ongetVideoPause"}},
        {"config set video transport protocol", {"onsetVideoTransportProtocol"}},
        {"config remove alias", {"onremoveAlias"}},
        {"config get net params", {"ongetNetParams"}},
        {"config set net params", {"onsetNetParams"}},
        {"config get hotkeys", {"ongetHotkeys"}},
        {"config set hotkeys", {"onsetHotkeys"}},
        {"matrix get", {"ongetMatrix"}},
        {"matrix set", {"onsetMatrix"}},
        {"matrix set v2", {"onsetMatrixV2"}},
        {"matrix set v3", {"onsetMatrixV3"}},
        {"matrix fix set", {"onsetFixMatrix"}},
        {"matrix clear", {"ongetMatrix", "onclearMatrix"}},
        {"serial get params", {"ongetSerialparams"}},
        {"serial set params", {"onsetSerialparams"}},
        {"serial matrix get", {"ongetSerialMatrix"}},
        {"serial matrix set", {"onsetSerialMatrix"}},
        {"serial matrix set v2", {"onsetSerialMatrixV2"}},
        {"serial matrix fix set", {"onsetFixSerialMatrix"}},
        {"serial matrix clear", {"ongetSerialMatrix", "onclearSerialMatrix"}},
        {"serial data", {"onsetSerialData"}},
        {"ir matrix get", {"ongetIrMatrix"}},
        {"ir matrix set", {"onsetIrMatrix"}},
        {"ir matrix set v2", {"onsetIrMatrixV2"}},
        {"ir matrix fix set", {"onsetFixIrMatrix"}},
        {"ir matrix clear", {"ongetIrMatrix", "onclearIrMatrix"}},
        {"ir data", {"onsetIrData"}},
        {"usb matrix set", {"onsetUsbMatrix"}},
        {"usb matrix set v2", {"onsetUsbMatrixV2"}},
        {"usb matrix fix set", {"onsetFixUsbMatrix"}},
        {"usb matrix clear", {"onclearUsbMatrix"}},
        {"vw set", {"onsetVideoWall"}},
        {"vw remove", {"onremoveVideoWall"}},
        {"vw set bezel", {"onsetVideoWallBezel"}},
        {"update rx", {"onImageRecv"}},
        {"update tx", {"onImageRecv"}},
        {"edid get", {"ongetEdid"}},
        {"device showme", {"onshowme"}},
        {"device reboot", {"onreboot"}},
        {"device factory", {"onreset"}},
        {"config set model", {"onsetModel"}},
    };
    // The rows must match the command table in number, so each command word in that table needs a
    // row here.
    ASSERT_EQ(sizeof rows / sizeof rows[0], sizeof g_astProtocolCommands / sizeof g_astProtocolCommands[0]);
    for (const auto& row : rows) {
        s_reached.clear();
        char reply[PROTOCOL_BUF_LEN] = {0};
        PROTOCOL_ROUTE_S route{};
        // The result is not checked; only the slots reached matter here.
        Protocol_server_dispatch(&server, every_member_request(row.word).c_str(), reply, &route);
        Slots reached;
        // Slots 0 and 1 are dropped before the comparison, as every request may reach them.
        for (const std::string& slot : s_reached) {
            if (slot != "ongetDevType" && slot != "ongetDevice")
                reached.push_back(slot);
        }
        // Reached slots must match in order as well as in number.
        EXPECT_EQ(reached, row.slots) << row.word;
        // A reading of one integer takes the device id alone, never the
        // whole device record.
        const Slots integerReadings = {"config get osd", "config get id", "config get rotate", "config get ir mode"};
        if (std::find(integerReadings.begin(), integerReadings.end(), row.word) != integerReadings.end()) {
            EXPECT_EQ(std::count(s_reached.begin(), s_reached.end(), "ongetDevice"), 0) << row.word;
        }
    }
}

// While a firmware write is under way, or in the box's last second (from a
// reboot's or a stop's last save to its end), no command word, whatever
// members it brings, reaches a slot that changes a setting or resets the box:
// only the readings, the data passed on to the ports and the front panel's
// show-me. What is answered is answered: a refused setting with its failure.
TEST(Wiring, DuringAFirmwareWriteNoCommandChangesAnything)
{
    TestRunRoot root;
    g_s32DebugMode = 1;
    PROTOCOL_SERVER_S server{};
    server.callbacks = stand_in_table();
    // Besides every onget slot, only these slots may be reached while changes are held back.
    const std::set<std::string> harmless = {"ongetDevType", "ongetDevice", "onsetSerialData", "onsetIrData",
                                            "onshowme"};
    // Each entry of times.all() is one state in which changes are held back. t.close() enters it
    // and times.open() leaves it before the next entry.
    NoChangeTimes times;
    for (const NoChangeTimes::Time& t : times.all()) {
        SCOPED_TRACE(t.why);
        t.close();
        // Walks every command word of the dispatcher's own table, each sent with every member.
        for (const PROTOCOL_COMMAND_S& cmd : g_astProtocolCommands) {
            s_reached.clear();
            char reply[PROTOCOL_BUF_LEN] = {0};
            PROTOCOL_ROUTE_S route{};
            const int ret = Protocol_server_dispatch(&server, every_member_request(cmd.pszWord).c_str(), reply, &route);
            for (const std::string& slot : s_reached)
                EXPECT_TRUE(slot.rfind("onget", 0) == 0 || harmless.count(slot) != 0) << cmd.pszWord << ": " << slot;
            // Whether a command is answered must still follow its reply route in the table.
            EXPECT_EQ(ret > 0, cmd.enReply != PROTOCOL_REPLY_NONE) << cmd.pszWord;
            // A changing command that answers must answer "failure".
            if (cmd.bChanges != 0 && ret > 0) {
                cJSON* json = cJSON_Parse(reply);
                const cJSON* status = cJSON_GetObjectItem(cJSON_GetObjectItem(json, "ack"), "status");
                EXPECT_TRUE(cJSON_IsString(status) && strcmp(status->valuestring, "failure") == 0) << reply;
                cJSON_Delete(json);
            }
        }
        // The log is rate-limited: the line of each cause is among the first.
        EXPECT_NE(root.read("/tmp/debug_main.txt").find(std::string(" refused: ") + t.why + "\n"), std::string::npos);
        times.open();
    }
}

// The start-up's table puts each application callback into its own slot;
// every slot not listed stays empty.
TEST(Wiring, EachSlotHoldsItsCallback)
{
    using Fn = void (*)();
    struct Row {
        const char* slot;
        size_t offset;
        Fn fn;
    };
// Each row keeps the slot's offset in the table and the expected callback cast to one common
// pointer type, so callbacks of different signatures can be compared.
#define WIRED(slot, fn) Row({#slot, offsetof(PROTOCOL_SERVER_CALLBACK_S, slot), reinterpret_cast<Fn>(fn)})
    const Row rows[] = {
        WIRED(ongetDevType, Main_Protocolserver_ongetDevType),
        WIRED(ongetDevice, Main_Protocolserver_ongetDevice),
        WIRED(ongetAlias, Main_Protocolserver_ongetAlias),
        WIRED(onsetAlias, Main_Protocolserver_onsetAlias),
        WIRED(onremoveAlias, Main_Protocolserver_onremoveAlias),
        WIRED(onsetHdcpMode, Main_Protocolserver_onsetHdcpMode),
        WIRED(onsetOsd, Main_Protocolserver_onsetOsd),
        WIRED(ongetOsd, Main_Protocolserver_ongetOsd),
        WIRED(onsetId, Main_Protocolserver_onsetId),
        WIRED(ongetId, Main_Protocolserver_ongetId),
        WIRED(onsetScale, Main_Protocolserver_onsetScale),
        WIRED(onsetPermission, Main_Protocolserver_onsetPermission),
        WIRED(onsetRotate, Main_Protocolserver_onsetRotate),
        WIRED(ongetRotate, Main_Protocolserver_ongetRotate),
        WIRED(onsetIrVoltage, Main_Protocolserver_onsetIrVoltage),
        WIRED(ongetIrVoltage, Main_Protocolserver_ongetIrVoltage),
        WIRED(onsetDisplayMode, Main_Protocolserver_onsetDisplayMode),
        WIRED(ongetDisplayMode, Main_Protocolserver_ongetDisplayMode),
        WIRED(onsetVideoLostTime, Main_Protocolserver_onsetVideoLostTime),
        WIRED(onsetPwrledMode, Main_Protocolserver_onsetPwrledMode),
        WIRED(ongetPwrledMode, Main_Protocolserver_ongetPwrledMode),
        WIRED(onsetButtonsMode, Main_Protocolserver_onsetButtonsMode),
        WIRED(ongetButtonsMode, Main_Protocolserver_ongetButtonsMode),
        WIRED(onsetIrMode, Main_Protocolserver_onsetIrMode),
        WIRED(ongetIrMode, Main_Protocolserver_ongetIrMode),
        WIRED(onsetVideoOutput, Main_Protocolserver_onsetVideoOutput),
        WIRED(ongetVideoOutput, Main_Protocolserver_ongetVideoOutput),
        WIRED(onsetVideoMute, Main_Protocolserver_onsetVideoMute),
        WIRED(ongetVideoMute, Main_Protocolserver_ongetVideoMute),
        WIRED(onsetVideoPause, Main_Protocolserver_onsetVideoPause),
        WIRED(ongetVideoPause, Main_Protocolserver_ongetVideoPause),
        WIRED(onsetVideoTransportProtocol, Main_Protocolserver_onsetVideoTransportProtocol),
        WIRED(ongetTxParams, Main_Protocolserver_ongetTxParams),
        WIRED(onsetTxParams, Main_Protocolserver_onsetTxParams),
        WIRED(ongetRxParams, Main_Protocolserver_ongetRxParams),
        WIRED(onsetRxParams, Main_Protocolserver_onsetRxParams),
        WIRED(ongetNetParams, Main_Protocolserver_ongetNetParams),
        WIRED(onsetNetParams, Main_Protocolserver_onsetNetParams),
        WIRED(ongetMatrix, Main_Protocolserver_ongetMatrix),
        WIRED(onsetMatrix, Main_Protocolserver_onsetMatrix),
        WIRED(onsetMatrixV2, Main_Protocolserver_onsetMatrixV2),
        WIRED(onsetMatrixV3, Main_Protocolserver_onsetMatrixV3),
        WIRED(onsetFixMatrix, Main_Protocolserver_onsetFixMatrix),
        WIRED(onclearMatrix, Main_Protocolserver_onclearMatrix),
        WIRED(ongetSerialparams, Main_Protocolserver_ongetSerialparams),
        WIRED(onsetSerialparams, Main_Protocolserver_onsetSerialparams),
        WIRED(ongetSerialMatrix, Main_Protocolserver_ongetSerialMatrix),
        WIRED(onsetSerialMatrix, Main_Protocolserver_onsetSerialMatrix),
        WIRED(onsetSerialMatrixV2, Main_Protocolserver_onsetSerialMatrixV2),
        WIRED(onsetFixSerialMatrix, Main_Protocolserver_onsetFixSerialMatrix),
        WIRED(onclearSerialMatrix, Main_Protocolserver_onclearSerialMatrix),
        WIRED(ongetIrMatrix, Main_Protocolserver_ongetIrMatrix),
        WIRED(onsetIrMatrix, Main_Protocolserver_onsetIrMatrix),
        WIRED(onsetIrMatrixV2, Main_Protocolserver_onsetIrMatrixV2),
        WIRED(onsetFixIrMatrix, Main_Protocolserver_onsetFixIrMatrix),
        WIRED(onclearIrMatrix, Main_Protocolserver_onclearIrMatrix),
        WIRED(onsetSerialData, Main_Protocolserver_onsetSerialData),
        WIRED(onsetIrData, Main_Protocolserver_onsetIrData),
        WIRED(ongetUsbMatrix, Main_Protocolserver_ongetUsbMatrix),
        WIRED(onsetUsbMatrix, Main_Protocolserver_onsetUsbMatrix),
        WIRED(onsetUsbMatrixV2, Main_Protocolserver_onsetUsbMatrixV2),
        WIRED(onsetFixUsbMatrix, Main_Protocolserver_onsetFixUsbMatrix),
        WIRED(onclearUsbMatrix, Main_Protocolserver_onclearUsbMatrix),
        WIRED(onsetVideoWall, Main_Protocolserver_onsetVideoWall),
        WIRED(onremoveVideoWall, Main_Protocolserver_onremoveVideoWall),
        WIRED(onsetVideoWallBezel, Main_Protocolserver_onsetVideoWallBezel),
        WIRED(onsetHotkeys, Main_Protocolserver_onsetHotkeys),
        WIRED(ongetHotkeys, Main_Protocolserver_ongetHotkeys),
        WIRED(onImageRecv, Main_Protocolserver_onImageRecv),
        WIRED(onsetModel, Main_Protocolserver_onsetModel),
        WIRED(ongetEdid, Main_Protocolserver_ongetEdid),
        WIRED(onshowme, Main_Protocolserver_onshowme),
        WIRED(onreboot, Main_Protocolserver_onreboot),
        WIRED(onreset, Main_Protocolserver_onreset),
    };
#undef WIRED
    // Starts from a zeroed table so that any slot the start-up table leaves unfilled reads as
    // null.
    PROTOCOL_SERVER_CALLBACK_S table{};
    MAIN_Protocolserver_Callbacks(&table);
    // Walks kSlots pointer-sized positions from the table's start, copying each with memcpy.
    // Positions with no row, such as reserved66 and reserved72, must read null.
    for (size_t offset = 0; offset < kSlots * sizeof(Fn); offset += sizeof(Fn)) {
        Fn got = nullptr;
        memcpy(&got, reinterpret_cast<const char*>(&table) + offset, sizeof got);
        Fn want = nullptr;
        const char* slot = "an unlisted slot";
        for (const auto& row : rows) {
            if (row.offset == offset) {
                want = row.fn;
                slot = row.slot;
            }
        }
        EXPECT_EQ(got, want) << slot << " (slot " << offset / sizeof(Fn) << ")";
    }
    // The user field must stay null after the start-up table is applied.
    EXPECT_EQ(table.user, nullptr);
}
