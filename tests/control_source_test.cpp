// The source-selection callbacks called directly: what each setter does to
// the configuration, the stream flags, the extension clients' targets and the
// KVM send list, under the fixed sources and the video wall.
#include "config/inifile.h"
#include "config/main_config.h"
#include "control/app_callbacks.h"
#include "control/hotkeys.h"
#include "control/source_select.h"
#include "core/main_log.h"
#include "peripheral/soip2.h"
#include "stream/stream.h"
#include "tests/support/rounds.h"
#include "tests/support/run_root.h"
#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Builds a source with flag 1. The copy is bounded one byte short, so the zero-initialised last
// byte always ends the id.
PROTOCOL_SOURCE_S source(const char* txid)
{
    PROTOCOL_SOURCE_S s{};
    s.flag = 1;
    strncpy(s.txid, txid, sizeof s.txid - 1);
    return s;
}

// Sets the target with third argument 0, then marks the link connected. A setter that reconnects
// is then visible as bValid falling back to 0.
void point(SOIP2_CLIENT_S& client, const char* id)
{
    MAIN_Soip2Target_Set(&client, id, 0);
    client.bValid = 1; // connected
}

class SourceSelect : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_s32DebugMode = 1;
        reset();
        MAIN_CONFIG_TestUseManualTimer();
        ASSERT_EQ(MAIN_CONFIG_Init("00:11:22:33:44:55", 1), 0);
    }
    // Static and called again for every case, so each case starts from video source "5" with
    // encoder 5, the wall off with id "9" and row 2, and the other selections and clients at
    // "000000000000".
    static void reset()
    {
        g_stConfigAttr = CONFIG_ATTR_S{};
        CONFIG_ATTR_S& cfg = g_stConfigAttr;
        cfg.stVideoMatrix = {1, "5"};
        cfg.stManual.s32ID_TX = 5;
        cfg.stVideoWall.valid = 0;
        strcpy(cfg.stVideoWall.id, "9");
        cfg.stVideoWall.row = 2;
        for (CONFIG_MATRIX_SRC_S* sel : {&cfg.stSerialMatrix, &cfg.stIrMatrix, &cfg.stUsbMatrix})
            *sel = {0, "000000000000"};
        for (SOIP2_CLIENT_S* client : {&g_stUartClient, &g_stIrClient, &g_stKvmClient})
            point(*client, "000000000000");
        // The stream is marked up and the new-device-id flag cleared, so the cases can see which
        // setters change them.
        g_bStreamUp = 1;
        g_bNewDevId = 0;
    }
    void TearDown() override
    {
        // Clears the USB send list, which the USB test fills.
        MAIN_UsbNetSend_ClearList();
        MAIN_CONFIG_Deinit();
    }
    // Whether a delayed save was armed since the last look; lets it run.
    static bool save_armed()
    {
        bool armed = MAIN_CONFIG_SavePending() != 0;
        MAIN_CONFIG_TestAdvanceMs(2000);
        return armed;
    }
    std::string log() const { return root.read("/tmp/debug_main.txt"); }

    TestRunRoot root;
};

} // namespace

// Start: video matrix {1, "5"}, s32ID_TX 5, wall off with source "9", nothing
// fixed, the stream up.
TEST_F(SourceSelect, VideoSettersFollowTheirRules)
{
    using Fn = int (*)(void*, PROTOCOL_SOURCE_S*);
    const Fn set = Main_Protocolserver_onsetMatrix, v2 = Main_Protocolserver_onsetMatrixV2,
             v3 = Main_Protocolserver_onsetMatrixV3, fix = Main_Protocolserver_onsetFixMatrix,
             clear = Main_Protocolserver_onclearMatrix;
    // Each case sets the fix word and the wall flag, calls one setter, and compares the result and
    // every watched field. Examples: "001a2b3c4d5e" yields encoder 1 and a leading letter yields
    // 0. A "900…" id is refused like "763". Only v2 raises the new-device-id flag.
    struct Case {
        const char* what;
        Fn fn;
        const char* txid;
        int32_t fixBefore;
        int32_t wallBefore;
        // expected
        int result;
        int32_t valid;
        const char* id;
        int32_t wall;
        const char* wallId;
        int32_t fixAfter;
        int32_t tx;
        int32_t streamUp;
        int32_t newDevId;
        bool saved;
    } cases[] = {
        {"new source", set, "7", 0, 0, 0, 1, "7", 0, "9", 0, 7, 0, 0, true},
        {"same source", set, "5", 0, 0, 0, 1, "5", 0, "9", 0, 5, 1, 0, false},
        {"same source, fixed: released", set, "5", 5, 0, 0, 1, "5", 0, "9", 0, 5, 1, 0, true},
        {"All_TX", set, "All_TX", 0, 0, 0, 1, "All_TX", 0, "9", 0, 0, 0, 0, true},
        {"id 0", set, "0", 0, 0, 0, 1, "0", 0, "9", 0, 0, 0, 0, true},
        {"out of range", set, "763", 0, 0, -1, 1, "5", 0, "9", 0, 5, 1, 0, false},
        {"out of range, fixed: released", set, "763", 3, 0, -1, 1, "5", 0, "9", 0, 5, 1, 0, true},
        {"device id, letter first", set, "abcdef012345", 0, 0, 0, 1, "abcdef012345", 0, "9", 0, 0, 0, 0, true},
        {"device id, 001 first", set, "001a2b3c4d5e", 0, 0, 0, 1, "001a2b3c4d5e", 0, "9", 0, 1, 0, 0, true},
        {"device id, 900 first", set, "900aabbccdd0", 0, 0, -1, 1, "5", 0, "9", 0, 5, 1, 0, false},
        {"video wall: switched off", set, "7", 0, 1, 0, 1, "7", 0, "9", 0, 7, 0, 0, true},
        {"v2 new source", v2, "7", 0, 0, 0, 1, "7", 0, "9", 0, 7, 0, 1, true},
        {"v2 same source: name only", v2, "5", 0, 0, 0, 1, "5", 0, "9", 0, 5, 1, 1, false},
        {"v2 fixed", v2, "7", 3, 0, 0, 1, "5", 0, "9", 3, 5, 1, 0, false},
        {"v2 video wall", v2, "7", 0, 1, 0, 1, "5", 1, "9", 0, 5, 1, 0, false},
        {"v2 out of range", v2, "763", 0, 0, -1, 1, "5", 0, "9", 0, 5, 1, 0, false},
        {"v3 new source", v3, "7", 0, 0, 0, 1, "7", 0, "9", 0, 7, 1, 0, true},
        {"v3 same source: nothing", v3, "5", 0, 0, 0, 1, "5", 0, "9", 0, 5, 1, 0, false},
        {"v3 fixed", v3, "7", 3, 0, 0, 1, "5", 0, "9", 3, 5, 1, 0, false},
        {"v3 video wall", v3, "7", 0, 1, 0, 1, "5", 1, "9", 0, 5, 1, 0, false},
        {"fix new source", fix, "7", 0, 0, 0, 1, "7", 0, "9", 7, 7, 1, 0, true},
        {"fix same source", fix, "5", 0, 0, 0, 1, "5", 0, "9", 5, 5, 1, 0, true},
        {"fix 0: released, refused", fix, "0", 3, 0, -1, 1, "5", 0, "9", 0, 5, 1, 0, true},
        {"fix All_TX: refused", fix, "All_TX", 0, 0, -1, 1, "5", 0, "9", 0, 5, 1, 0, false},
        {"fix out of range", fix, "763", 0, 0, -1, 1, "5", 0, "9", 763, 5, 1, 0, true},
        {"fix during a wall: the wall's source", fix, "7", 0, 1, 0, 1, "5", 1, "7", 7, 7, 1, 0, true},
        {"fix, the wall's own source", fix, "9", 0, 1, 0, 1, "5", 1, "9", 9, 5, 1, 0, true},
        {"clear", clear, "7", 3, 0, 0, 0, "000000000000", 0, "9", 3, 5, 1, 0, true},
    };
    // reset() runs before each case, so cases do not depend on one another as they do in the
    // RS-232 table.
    for (const Case& c : cases) {
        reset();
        g_stConfigAttr.stMisc.videofixsource = c.fixBefore;
        g_stConfigAttr.stVideoWall.valid = c.wallBefore;
        PROTOCOL_SOURCE_S src = source(c.txid);
        EXPECT_EQ(c.fn(nullptr, &src), c.result) << c.what;
        const CONFIG_ATTR_S& cfg = g_stConfigAttr;
        EXPECT_EQ(cfg.stVideoMatrix.valid, c.valid) << c.what;
        EXPECT_STREQ(cfg.stVideoMatrix.id, c.id) << c.what;
        EXPECT_EQ(cfg.stVideoWall.valid, c.wall) << c.what;
        EXPECT_STREQ(cfg.stVideoWall.id, c.wallId) << c.what;
        EXPECT_EQ(cfg.stVideoWall.row, 2) << c.what << ": the wall keeps its layout";
        EXPECT_EQ(cfg.stMisc.videofixsource, c.fixAfter) << c.what;
        EXPECT_EQ(cfg.stManual.s32ID_TX, c.tx) << c.what;
        EXPECT_EQ(g_bStreamUp.load(), c.streamUp) << c.what;
        EXPECT_EQ(g_bNewDevId.load(), c.newDevId) << c.what;
        // save_armed both checks and flushes the save, so each case sees only its own.
        EXPECT_EQ(save_armed(), c.saved) << c.what;
    }
    // These log lines come from the out-of-range, v2-fixed and v3-wall cases.
    EXPECT_NE(log().find("]: s32ID_TX out of range,tmp=763\n"), std::string::npos);
    EXPECT_NE(log().find("]: Main_Protocolserver_onsetMatrixV2: video fix, return\n"), std::string::npos);
    EXPECT_NE(log().find("]: Main_Protocolserver_onsetMatrixV3: video wall, return\n"), std::string::npos);
}

TEST_F(SourceSelect, GettersReportTheSelection)
{
    // A valid value of 2 is not 1, so the getter reports flag 0, yet it still copies the id "17".
    g_stConfigAttr.stVideoMatrix = {2, "17"};
    g_stConfigAttr.stIrMatrix = {1, "18"};
    PROTOCOL_SOURCE_S got{};
    Main_Protocolserver_ongetMatrix(nullptr, &got);
    EXPECT_EQ(got.flag, 0) << "valid only when exactly 1";
    EXPECT_STREQ(got.txid, "17");
    Main_Protocolserver_ongetIrMatrix(nullptr, &got);
    EXPECT_EQ(got.flag, 1);
    EXPECT_STREQ(got.txid, "18");
    // USB was left at its reset value, so its id is all zeros.
    Main_Protocolserver_ongetUsbMatrix(nullptr, &got);
    EXPECT_EQ(got.flag, 0);
    EXPECT_STREQ(got.txid, "000000000000");
}

// Start: each selection {0, "000000000000"} and its client pointed there and
// connected; nothing fixed.
TEST_F(SourceSelect, SerialIrAndUsbRepointTheirClients)
{
    using Fn = int (*)(void*, PROTOCOL_SOURCE_S*);
    // Member pointers let one case table run against serial, IR and USB. sel names the selection
    // in the configuration and fix names the fix word in the misc attributes.
    struct Kind {
        const char* name;
        CONFIG_MATRIX_SRC_S CONFIG_ATTR_S::*sel;
        int32_t CONFIG_MISC_ATTR_S::*fix;
        SOIP2_CLIENT_S* client;
        Fn set, v2, fixSet, clear;
    } kinds[] = {
        {"serial", &CONFIG_ATTR_S::stSerialMatrix, &CONFIG_MISC_ATTR_S::serialfixsource, &g_stUartClient,
         Main_Protocolserver_onsetSerialMatrix, Main_Protocolserver_onsetSerialMatrixV2,
         Main_Protocolserver_onsetFixSerialMatrix, Main_Protocolserver_onclearSerialMatrix},
        {"ir", &CONFIG_ATTR_S::stIrMatrix, &CONFIG_MISC_ATTR_S::irfixsource, &g_stIrClient,
         Main_Protocolserver_onsetIrMatrix, Main_Protocolserver_onsetIrMatrixV2, Main_Protocolserver_onsetFixIrMatrix,
         Main_Protocolserver_onclearIrMatrix},
        {"usb", &CONFIG_ATTR_S::stUsbMatrix, &CONFIG_MISC_ATTR_S::usbfixsource, &g_stKvmClient,
         Main_Protocolserver_onsetUsbMatrix, Main_Protocolserver_onsetUsbMatrixV2,
         Main_Protocolserver_onsetFixUsbMatrix, Main_Protocolserver_onclearUsbMatrix},
    };
    enum Which { SET, V2, FIX, CLEAR };
    struct Case {
        const char* what;
        Which fn;
        const char* txid;
        const char* targetBefore;
        int32_t fixBefore;
        // expected
        const char* id; // the selection's id (its valid flag follows: 0 for "000000000000")
        int32_t fixAfter;
        bool reconnects; // retargeted to the selection's id, run word cleared
        bool saved;
    } cases[] = {
        {"new source", SET, "12", "000000000000", 0, "12", 0, true, true},
        {"same source", SET, "12", "12", 0, "12", 0, false, true},
        {"fixed: released", SET, "12", "000000000000", 7, "12", 0, true, true},
        {"v2", V2, "12", "000000000000", 0, "12", 0, true, true},
        {"v2 fixed", V2, "12", "000000000000", 7, "000000000000", 7, false, false},
        {"fix", FIX, "13", "000000000000", 0, "13", 13, true, true},
        {"fix All_TX: fix word 0", FIX, "All_TX", "000000000000", 7, "All_TX", 0, true, true},
        {"fix, no range test", FIX, "900", "000000000000", 0, "900", 900, true, true},
        {"clear", CLEAR, "12", "12", 7, "000000000000", 7, true, true},
    };
    for (const Kind& k : kinds) {
        for (const Case& c : cases) {
            reset();
            g_stConfigAttr.stMisc.*k.fix = c.fixBefore;
            point(*k.client, c.targetBefore);
            PROTOCOL_SOURCE_S src = source(c.txid);
            // Maps the case's Which to the setter of the current kind.
            Fn fn = c.fn == SET ? k.set : c.fn == V2 ? k.v2 : c.fn == FIX ? k.fixSet : k.clear;
            EXPECT_EQ(fn(nullptr, &src), 0);
            const std::string label = std::string(k.name) + ": " + c.what;
            const CONFIG_MATRIX_SRC_S& sel = g_stConfigAttr.*k.sel;
            EXPECT_STREQ(sel.id, c.id) << label;
            // The valid flag is expected to be 0 exactly when the id is "000000000000".
            EXPECT_EQ(sel.valid, strcmp(c.id, "000000000000") == 0 ? 0 : 1) << label;
            EXPECT_EQ(g_stConfigAttr.stMisc.*k.fix, c.fixAfter) << label;
            // The IR link reconnects for the source it already has as well.
            const bool reconnects = c.reconnects || (k.client == &g_stIrClient && c.fn != V2);
            EXPECT_EQ(k.client->bValid.load(), reconnects ? 0 : 1) << label;
            EXPECT_STREQ(k.client->azId, reconnects ? c.id : c.targetBefore) << label;
            EXPECT_EQ(save_armed(), c.saved) << label;
            EXPECT_EQ(g_bStreamUp.load(), 1) << label << ": the video stream is not touched";
        }
    }
    // One "fix, return" line from each kind's "v2 fixed" case.
    EXPECT_NE(log().find("]: Main_Protocolserver_onsetSerialMatrixV2: Serial fix, return\n"), std::string::npos);
    EXPECT_NE(log().find("]: Main_Protocolserver_onsetIrMatrixV2: ir fix, return\n"), std::string::npos);
    EXPECT_NE(log().find("]: Main_Protocolserver_onsetUsbMatrixV2: usb fix, return\n"), std::string::npos);
}

TEST_F(SourceSelect, OnlyAPlainUsbSetToANewEncoderDropsTheQueuedFrames)
{
    // Two copies of the report are queued for encoder 5 after its link is marked up.
    uint8_t report[10] = {0, 0, 4, 0, 0, 0, 0, 0, 'K', 1};
    const char kDropped[] = "]: [MAIN_UsbNetSend_ClearList]: i ";
    MAIN_UsbNetSend_LinkUp(5);
    ASSERT_EQ(USB_SendList(5, report, 10), 0);
    ASSERT_EQ(USB_SendList(5, report, 10), 0);

    // A v2 set to encoder 20 and a fix set to encoder 21 do not drop the queue.
    PROTOCOL_SOURCE_S src = source("20");
    Main_Protocolserver_onsetUsbMatrixV2(nullptr, &src);
    src = source("21");
    Main_Protocolserver_onsetFixUsbMatrix(nullptr, &src);
    EXPECT_EQ(CountOf(log(), kDropped), 0u) << "queued frames stay queued";

    src = source("22");
    Main_Protocolserver_onsetUsbMatrix(nullptr, &src);
    // A plain set to 22 drops it: two "i " lines for the two queued frames, one of them "i 1".
    EXPECT_EQ(CountOf(log(), kDropped), 2u) << log();
    EXPECT_NE(log().find("]: [MAIN_UsbNetSend_ClearList]: i 1\n"), std::string::npos);

    // The same encoder again: nothing to drop, the list is not even looked at.
    ASSERT_EQ(USB_SendList(5, report, 10), 0);
    // The encoder is still 22, so setting it again leaves the count of ClearList "1" lines as it
    // was.
    const size_t clears = CountOf(log(), "]: [MAIN_UsbNetSend_ClearList]: 1\n");
    Main_Protocolserver_onsetUsbMatrix(nullptr, &src);
    EXPECT_EQ(CountOf(log(), "]: [MAIN_UsbNetSend_ClearList]: 1\n"), clears);
    MAIN_UsbNetSend_LinkDown();
}

// Ids that are none of a decimal id, a device id or "All_TX" change nothing.
TEST_F(SourceSelect, IdsOfNoKnownFormAreRefused)
{
    using Fn = int (*)(void*, PROTOCOL_SOURCE_S*);
    // The video setters return -1 on refusal. The serial, IR and USB setters return 0 yet change
    // nothing.
    const struct {
        Fn fn;
        int refusal;
    } setters[] = {
        {Main_Protocolserver_onsetMatrix, -1},         {Main_Protocolserver_onsetMatrixV2, -1},
        {Main_Protocolserver_onsetMatrixV3, -1},       {Main_Protocolserver_onsetFixMatrix, -1},
        {Main_Protocolserver_onsetSerialMatrix, 0},    {Main_Protocolserver_onsetSerialMatrixV2, 0},
        {Main_Protocolserver_onsetFixSerialMatrix, 0}, {Main_Protocolserver_onsetIrMatrix, 0},
        {Main_Protocolserver_onsetIrMatrixV2, 0},      {Main_Protocolserver_onsetFixIrMatrix, 0},
        {Main_Protocolserver_onsetUsbMatrix, 0},       {Main_Protocolserver_onsetUsbMatrixV2, 0},
        {Main_Protocolserver_onsetFixUsbMatrix, 0},
    };
    // Refused video numbers still release a fixed source, as in "out of range, fixed: released".
    // An unchanged fix word here shows these ids are refused before that step.
    g_stConfigAttr.stMisc.videofixsource = 3;
    const CONFIG_ATTR_S before = g_stConfigAttr;
    // The ids cover: empty, letters, spaces on either side, signs, a hex prefix, leading zeros,
    // four digits, a non-hex letter in twelve characters, thirteen hex characters, near-misses of
    // "All_TX", an ini-breaking quote and newline, and a path.
    for (const char* txid : {"", "abc", "12 ", " 12", "-1", "+5", "0x12", "0005", "1234", "12345678901g",
                             "0011223344aab", "All", "All_RX", "All_TX ", "1\"\n[netattr]", "../../etc"}) {
        for (const auto& s : setters) {
            PROTOCOL_SOURCE_S src = source(txid);
            EXPECT_EQ(s.fn(nullptr, &src), s.refusal) << "'" << txid << "'";
        }
    }
    // The whole configuration is compared bytewise with the copy taken before the loop.
    EXPECT_EQ(memcmp(&before, &g_stConfigAttr, sizeof before), 0);
    EXPECT_FALSE(save_armed());
    EXPECT_STREQ(g_stKvmClient.azId, "000000000000");
    EXPECT_EQ(g_stUartClient.bValid.load(), 1);
    EXPECT_EQ(g_bStreamUp.load(), 1);
}

TEST(Soip2Target, SettersReplaceTheTargetAndDropTheLink)
{
    using Setter = int (*)(const char*);
    for (auto [set, client] : {std::pair<Setter, SOIP2_CLIENT_S*>{MAIN_SerialTarget_Set, &g_stUartClient},
                               {MAIN_IrTarget_Set, &g_stIrClient},
                               {MAIN_UsbTarget_Set, &g_stKvmClient}}) {
        point(*client, "12");
        // Setting the id the client already has still drops the link.
        EXPECT_EQ(set("12"), 0);
        EXPECT_EQ(client->bValid.load(), 0) << "always reconnects";
        client->bValid = 1;
        // 31 characters are stored whole.
        EXPECT_EQ(set(std::string(31, '4').c_str()), 0);
        EXPECT_EQ(std::string(client->azId), std::string(31, '4'));
        EXPECT_EQ(client->bValid.load(), 0);
        // A longer id is refused whole: cut, it would name another box.
        client->bValid = 1;
        EXPECT_EQ(set(std::string(32, '4').c_str()), -1);
        EXPECT_EQ(std::string(client->azId), std::string(31, '4'));
        EXPECT_EQ(client->bValid.load(), 1);
    }
    point(g_stUartClient, "12");
    // With third argument 1 the target is set and the link kept.
    EXPECT_EQ(MAIN_Soip2Target_Set(&g_stUartClient, "12", 1), 0);
    EXPECT_EQ(g_stUartClient.bValid.load(), 1);
    // The whole id is compared: "123" does not match a target of "12".
    EXPECT_EQ(MAIN_Soip2Target_Is(&g_stUartClient, "12"), 1);
    EXPECT_EQ(MAIN_Soip2Target_Is(&g_stUartClient, "123"), 0);
}

// Two threads select at once, round after round, each through other setters
// (the control protocol's plain, v2 and v3 sets and the front keys): every
// change checks and writes the encoder number and the video source together,
// so whichever comes last, the number is its source's, in memory after each
// round and in the ini file saved at the end.
TEST_F(SourceSelect, TwoThreadsSelectingAtOnceLeaveNumberAndSourceAgreeing)
{
    PROTOCOL_SOURCE_S seven = source("7"), any = source("All_TX"), eight = source("8");
    // split counts rounds in which number and source disagree. example keeps the last such pair
    // for the failure message.
    int split = 0;
    std::string example;
    testing::internal::CaptureStdout(); // the v2 and v3 sets print every id
    // 10000 rounds. The first lambda resets the selection to "5" and 5 under the lock. The next
    // two select on alternate setters by round parity. The last lambda checks each round's result.
    RaceRounds(
        10000,
        [] {
            MAIN_SelectionLock lock;
            g_stConfigAttr.stVideoMatrix = {1, "5"};
            g_stConfigAttr.stManual.s32ID_TX = 5;
        },
        [&](int r) {
            // Even rounds set "7", odd rounds set "All_TX" through v2. "All_TX" carries encoder 0,
            // and atoi("All_TX") is also 0, so that pair agrees.
            r % 2 == 0 ? Main_Protocolserver_onsetMatrix(nullptr, &seven)
                       : Main_Protocolserver_onsetMatrixV2(nullptr, &any);
        },
        [&](int r) { r % 2 == 0 ? Main_Protocolserver_onsetMatrixV3(nullptr, &eight) : MAIN_Key_ProcTXID(1); },
        [&](int) {
            const CONFIG_ATTR_S& cfg = g_stConfigAttr;
            // The video id is read as a number and compared with the stored encoder. For example,
            // "8" with 7 counts as a split.
            if (cfg.stManual.s32ID_TX != atoi(cfg.stVideoMatrix.id)) {
                ++split;
                example = std::string(cfg.stVideoMatrix.id) + " with " + std::to_string(cfg.stManual.s32ID_TX);
            }
        });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(split, 0) << "for instance " << example;

    const CONFIG_ATTR_S& cfg = g_stConfigAttr;
    // The race's last change must have armed a save. Advancing the clock writes it, so the ini
    // file can be read back.
    ASSERT_TRUE(save_armed());
    INI_DICT_PTR saved(inifile_load(root.path("/etc/app.ini").c_str()));
    ASSERT_TRUE(saved);
    const std::string id = inifile_getstring(saved.get(), "matrixattr:videomatrixid", "");
    EXPECT_EQ(id, cfg.stVideoMatrix.id);
    // -1 is the default if the key is missing. The saved encoder number must equal the saved
    // source id read as a number.
    EXPECT_EQ(inifile_getint(saved.get(), "manualattr:txid", -1), atoi(id.c_str())) << id;
}
