// The dispatcher and the configuration handlers, driven with decoded request
// texts against a stand-in callback table that records what it was given.
#include "Protocol/protocol_dispatch.h"
#include "core/main_log.h"
#include "tests/support/run_root.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// What the stand-in callbacks saw.
struct Seen {
    std::vector<std::string> calls;
    int32_t getValue = 5;  // what the getters report
    int setResult = 0;     // what the setters answer
    int32_t rxId = 7;
    std::string ownId = "0011223344aa";
};
Seen s_seen;

int dev_type(void*, char* type, char* id, int32_t* rx)
{
    strcpy(type, "RX");
    strcpy(id, s_seen.ownId.c_str());
    *rx = s_seen.rxId;
    return 0;
}
int device(void*, PROTOCOL_DEVICE_INFO_S* info)
{
    strcpy(info->deviceid, s_seen.ownId.c_str());
    return 0;
}
int set_value(void*, int32_t v)
{
    s_seen.calls.push_back("set " + std::to_string(v));
    return s_seen.setResult;
}
int get_value(void*, int32_t* v)
{
    s_seen.calls.push_back("get");
    *v = s_seen.getValue;
    return -1;  // a reading's result is not looked at
}
int get_nothing(void*, int32_t*)
{
    return 0;
}
int set_text(void*, const char* text)
{
    s_seen.calls.push_back(std::string("text ") + text);
    return s_seen.setResult;
}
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

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_s32DebugMode = 1;
        s_seen = Seen{};
        PROTOCOL_SERVER_CALLBACK_S& t = server.callbacks;
        t.ongetDevType = dev_type;
        t.ongetDevice = device;
        t.ongetNetParams = get_net;
        t.onsetAlias = set_text;
        t.onremoveAlias = set_text;
        t.onsetRxParams = set_rx;
        t.onsetOsd = t.onsetId = t.onsetScale = t.onsetPermission = t.onsetRotate = t.onsetIrVoltage =
            t.onsetDisplayMode = t.onsetVideoLostTime = t.onsetPwrledMode = t.onsetButtonsMode = t.onsetIrMode =
                t.onsetVideoOutput = t.onsetVideoMute = t.onsetVideoPause = t.onsetVideoTransportProtocol =
                    set_value;
        t.ongetOsd = t.ongetId = t.ongetRotate = t.ongetIrVoltage = t.ongetDisplayMode = t.ongetPwrledMode =
            t.ongetButtonsMode = t.ongetIrMode = get_value;
        t.ongetVideoOutput = t.ongetVideoMute = t.ongetVideoPause = get_nothing;
    }

    // Dispatches a request for `target` with the given command and body.
    int dispatch(const std::string& cmd, const std::string& body = "", const std::string& target = "All",
                 const std::string& hostid = "peer")
    {
        std::string text = R"({"request":{"cmd":")" + cmd + R"(","hostid":")" + hostid +
                           R"(","seq":3,"device":[{"id":")" + target + R"("}]})" +
                           (body.empty() ? "" : "," + body) + "}";
        return dispatch_text(text);
    }
    int dispatch_text(const std::string& text)
    {
        memset(reply, 0, sizeof reply);
        cJSON_Delete(parsed);
        parsed = nullptr;
        route = PROTOCOL_ROUTE_S{};
        return Protocol_server_dispatch(&server, text.c_str(), reply, &route);
    }
    cJSON* reply_json()
    {
        if (parsed == nullptr)
            parsed = cJSON_Parse(reply);
        return parsed;
    }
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
    std::string log() const { return root.read("/tmp/debug_main.txt"); }
    void TearDown() override { cJSON_Delete(parsed); }

    TestRunRoot root;
    PROTOCOL_SERVER_S server{};
    char reply[PROTOCOL_BUF_LEN] = {0};
    PROTOCOL_ROUTE_S route{};
    cJSON* parsed = nullptr;
};

} // namespace

TEST_F(Dispatch, AddressingRules)
{
    struct Case {
        const char* target;
        int32_t rxId;
        bool forMe;
    } cases[] = {
        {"All", 7, true},           {"All_RX", 7, true},      {"All_RXwall", 7, true},
        {"0011223344aa", 7, true},  {"0011223344aaXY", 7, true}, {"007", 7, true},
        {"7", 7, true},             {" 7", 7, true},          {"+7", 7, true},
        {"", 0, true},              {"abc", 0, true},         {"All_TX", 7, false},
        {"0007", 7, false},         {"8", 7, false},          {"all", 7, false},
        {"0011223344ab", 7, false}, {"", 7, false},           {"7x", 8, false},
    };
    for (const Case& c : cases) {
        s_seen.rxId = c.rxId;
        int ret = dispatch("config get osd", "", c.target);
        EXPECT_EQ(ret > 0, c.forMe) << "'" << c.target << "' for rx id " << c.rxId;
    }
}

TEST_F(Dispatch, AnyEntryOfTheListMayAddressTheBox)
{
    EXPECT_GT(dispatch_text(R"({"request":{"cmd":"config get osd","hostid":"p",
                               "device":[{"id":"All_TX"},{"id":"007"}]}})"),
              0);
}

TEST_F(Dispatch, OwnRequestsAreDropped)
{
    EXPECT_EQ(dispatch("config get osd", "", "All", "0011223344aa"), 0);
    EXPECT_TRUE(s_seen.calls.empty());
}

TEST_F(Dispatch, AnEmptyOwnIdAcceptsEveryTarget)
{
    s_seen.ownId = "";
    EXPECT_GT(dispatch("config get osd", "", "All_TX"), 0);
}

TEST_F(Dispatch, ResultsAndRoutes)
{
    EXPECT_EQ(dispatch_text("not json"), -1);
    EXPECT_NE(log().find("]: request_head_parse err!\n"), std::string::npos);

    EXPECT_EQ(dispatch("config set osd", R"("osd": 2)"), 0) << "settings are never answered";
    EXPECT_EQ(s_seen.calls, std::vector<std::string>{"set 2"});
    EXPECT_EQ(route.enReply, PROTOCOL_REPLY_NONE);

    EXPECT_EQ(dispatch("config frobnicate"), 0);
    EXPECT_EQ(dispatch("Config get osd"), 0) << "words compare case-sensitively";

    EXPECT_GT(dispatch("config get id"), 0);
    EXPECT_EQ(route.enReply, PROTOCOL_REPLY_SENDER);
    EXPECT_EQ(route.bController, 0);

    EXPECT_GT(dispatch("please config get device now"), 0) << "contained words match";
    EXPECT_EQ(route.enReply, PROTOCOL_REPLY_GROUP);
    EXPECT_EQ(route.bController, 1);

    // Equals-words need the exact text; a command not in this build is silent.
    EXPECT_EQ(dispatch("matrix get"), 0);
    EXPECT_EQ(dispatch("xx matrix get"), 0);

    server.callbacks.ongetDevType = nullptr;
    EXPECT_EQ(dispatch("config get osd"), -2);
}

TEST_F(Dispatch, RoutingFollowsTheMatchedCommandNotTheReplyText)
{
    // An alias that spells a group command does not send a reading to the group.
    server.callbacks.ongetDevice = [](void*, PROTOCOL_DEVICE_INFO_S* info) {
        strcpy(info->deviceid, "config get device");
        return 0;
    };
    EXPECT_GT(dispatch("config get osd"), 0);
    EXPECT_EQ(route.enReply, PROTOCOL_REPLY_SENDER);
    EXPECT_EQ(route.bController, 0);
}

TEST_F(Dispatch, IntegerMembersAndTheirKinds)
{
    struct Case {
        const char* body;
        const char* call;  // nullptr: the slot is not called
    } cases[] = {
        {R"("osd": 2)", "set 2"},   {R"("osd": 2.9)", "set 2"}, {R"("osd": -1.5)", "set -1"},
        {R"("OSD": true)", "set 1"}, {R"("osd": false)", "set 0"},
        {R"("osd": "2")", nullptr}, {R"("osd": {})", nullptr}, {R"("osd": null)", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        s_seen.calls.clear();
        dispatch("config set osd", c.body);
        if (c.call)
            EXPECT_EQ(s_seen.calls, std::vector<std::string>{c.call}) << c.body;
        else
            EXPECT_TRUE(s_seen.calls.empty()) << c.body;
    }
    EXPECT_NE(log().find("]: get osd mode err!\n"), std::string::npos);
}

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
        dispatch(c.cmd, std::string("\"") + c.key + "\": 4");
        EXPECT_EQ(s_seen.calls, std::vector<std::string>{"set 4"}) << c.cmd;
        dispatch(c.cmd, "\"other\": 4");
        EXPECT_EQ(s_seen.calls.size(), 1u) << c.cmd;
        EXPECT_NE(log().find(std::string("]: ") + c.missing + "\n"), std::string::npos) << c.cmd;
    }
}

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

TEST_F(Dispatch, EmptySlotsAnswerMinusTwo)
{
    server.callbacks.ongetOsd = nullptr;
    EXPECT_EQ(dispatch("config get osd"), -2);
    EXPECT_EQ(reply[0], '\0');
}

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

TEST_F(Dispatch, RxParamsReadDecimalTexts)
{
    dispatch("config set rx params",
             R"("rxparams": {"luma": "42abc", "contrast": "x1", "hue": " -3", "saturation": "100", "videoformat": "6"})");
    EXPECT_EQ(s_seen.calls, std::vector<std::string>{"rx 42 0 -3 100 6"});

    // A missing or non-text member stops the reading: nothing is applied.
    s_seen.calls.clear();
    dispatch("config set rx params", R"("rxparams": {"luma": "1", "contrast": "2", "saturation": "3"})");
    dispatch("config set rx params", R"("rxparams": {"luma": 1, "contrast": "2"})");
    dispatch("config set rx params", R"("other": 1)");
    EXPECT_TRUE(s_seen.calls.empty());
    EXPECT_NE(log().find("]: get hue err!\n"), std::string::npos);
    EXPECT_NE(log().find("]: get luma err!\n"), std::string::npos);
    EXPECT_NE(log().find("]: get rxparams err!\n"), std::string::npos);
}

TEST_F(Dispatch, DeviceReportHoldsTheRecordAndTheNetwork)
{
    ASSERT_GT(dispatch("config get device"), 0);
    const char* order[] = {"deviceid", "devtype", "alias", "chip", "id", "static", "devaddr", "devnetmask",
                           "devgateway", "devmac", "status", "version", "model", "up", "voltage", "lcd", "led",
                           "edid", "audioinput", "tx", "scale", "videomode", "button", "ir", "rotate", "osd",
                           "videooutput", "videomute", "videopause", "osp", "httpport", "videolosttimeout",
                           "protocol", "serialbr", "serialbs", "serialpa", "serialsb"};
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
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(device, "up")), 3);
}
