// The dispatcher and the configuration handlers, driven with decoded request
// texts against a stand-in callback table that records what it was given.
#include "Protocol/protocol_dispatch.h"
#include "control/app_callbacks.h"
#include "core/main_log.h"
#include "peripheral/mcu.h"
#include "peripheral/watchdog.h"
#include "tests/support/run_root.h"

#include <cstddef>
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

    // Equals-words need the exact text (the slot of "matrix get" is empty
    // here); a command not in this build is logged.
    EXPECT_EQ(dispatch("matrix get"), -2);
    EXPECT_EQ(dispatch("xx matrix get"), 0);
    EXPECT_EQ(dispatch("vw remove"), 0);
    EXPECT_NE(log().find("]: vw remove: not in this build yet\n"), std::string::npos);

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

// ---- wiring: command word -> handler -> slot -> application callback ----

namespace {

constexpr int kSlots = 76;
const char* s_apszSlotNames[kSlots];
std::vector<std::string> s_reached;

// A stand-in for slot N of whatever type the slot has: it records the slot's
// name and changes nothing.
template <int N, typename F> struct StandIn;
template <int N, typename... A> struct StandIn<N, int (*)(void*, A...)> {
    static int call(void*, A...)
    {
        s_reached.push_back(s_apszSlotNames[N]);
        return 0;
    }
};

#define STAND_IN(n, slot)                                                                                              \
    do {                                                                                                               \
        t.slot = StandIn<n, decltype(t.slot)>::call;                                                                   \
        s_apszSlotNames[n] = #slot;                                                                                    \
    } while (0)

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

} // namespace

// Every command word, with a body that carries every member any handler reads,
// reaches exactly the slots of its row (beside slots 0 and 1, which every
// request asks for its addressing and reply head). A command whose handler is
// not in this build reaches none and is logged.
TEST(Wiring, EachCommandWordReachesItsSlots)
{
    TestRunRoot root;
    g_s32DebugMode = 1;
    PROTOCOL_SERVER_S server{};
    server.callbacks = stand_in_table();
    const std::string body =
        R"("osd":1,"id":1,"scale":1,"permission":1,"rotate":1,"voltage":1,"display":1,"time":1,"led":1,"buttons":1,)"
        R"("ir":1,"output":1,"mute":1,"pause":1,"protocol":1,"hdcp":1,"alias":{"name":"A"},)"
        R"("rxparams":{"luma":"1","contrast":"1","hue":"1","saturation":"1","videoformat":"1"},)"
        R"("rxsource":{"txid":"1"},"serialsource":{"txid":"1"},"irsource":{"txid":"1"},"usbsource":{"txid":"1"},)"
        R"("serialparams":{"baudrate":"9600","databits":"8","parity":"0","stopbits":"1"},"data":"AAAA",)"
        R"("txparams":{"enctype":"H264","encres":"1","fps":"30","ratecontrol":"CBR","bitrate":"1","audioinput":"0",)"
        R"("audiocodec":"AAC","audiofreq":"48000","audiobitrate":"1"},)"
        R"("netparams":{"hdcpserver":"0","static":"1","devaddr":"10.0.0.2","devnetmask":"255.0.0.0",)"
        R"("devgateway":"10.0.0.1","devmac":"x"},)"
        R"("hotkeys":[{"id":1,"key":[2,4],"tid":5,"act":0,"ufr":0}])";
    using Slots = std::vector<std::string>;
    const struct {
        const char* word;
        Slots slots; // empty: not in this build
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
        {"vw set", {}},
        {"vw remove", {}},
        {"vw set bezel", {}},
        {"update rx", {}},
        {"update tx", {}},
        {"edid get", {}},
        {"device showme", {}},
        {"device reboot", {}},
        {"device factory", {}},
        {"config set model", {}},
    };
    ASSERT_EQ(sizeof rows / sizeof rows[0], sizeof g_astProtocolCommands / sizeof g_astProtocolCommands[0]);
    for (const auto& row : rows) {
        s_reached.clear();
        char reply[PROTOCOL_BUF_LEN] = {0};
        PROTOCOL_ROUTE_S route{};
        std::string text = std::string(R"({"request":{"cmd":")") + row.word +
                           R"(","hostid":"peer","device":[{"id":"All"}]},)" + body + "}";
        Protocol_server_dispatch(&server, text.c_str(), reply, &route);
        Slots reached;
        for (const std::string& slot : s_reached) {
            if (slot != "ongetDevType" && slot != "ongetDevice")
                reached.push_back(slot);
        }
        EXPECT_EQ(reached, row.slots) << row.word;
        bool logged =
            root.read("/tmp/debug_main.txt").find(std::string("]: ") + row.word + ": not in this build yet\n") !=
            std::string::npos;
        EXPECT_EQ(logged, row.slots.empty()) << row.word;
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
        WIRED(onsetIrData, Main_Protocolserver_onsetIrData),
        WIRED(ongetUsbMatrix, Main_Protocolserver_ongetUsbMatrix),
        WIRED(onsetUsbMatrix, Main_Protocolserver_onsetUsbMatrix),
        WIRED(onsetUsbMatrixV2, Main_Protocolserver_onsetUsbMatrixV2),
        WIRED(onsetFixUsbMatrix, Main_Protocolserver_onsetFixUsbMatrix),
        WIRED(onclearUsbMatrix, Main_Protocolserver_onclearUsbMatrix),
        WIRED(onsetModel, Main_Protocolserver_onsetModel),
        WIRED(onreboot, Main_Protocolserver_onreboot),
    };
#undef WIRED
    PROTOCOL_SERVER_CALLBACK_S table{};
    MAIN_Protocolserver_Callbacks(&table);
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
    EXPECT_EQ(table.user, nullptr);
}
