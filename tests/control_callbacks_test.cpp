// The application callbacks called directly: getters fill their records from
// the configuration and the running state, setters check, store and act on
// the decoder: through the media layer and the stream layer's output rebuild
// (the platform stand-in shows the effect) and a simulated MCU.
#include "Media/hi_media.h"
#include "config/main_config.h"
#include "control/app_callbacks.h"
#include "peripheral/mcu.h"
#include "peripheral/soip2.h"
#include "peripheral/uart.h"
#include "platform/media/host_media.h"
#include "stream/media_ctrl.h"
#include "stream/nosignal.h"
#include "stream/osd.h"
#include "stream/stream.h"
#include "system/identity.h"
#include "system/image.h"
#include "system/network.h"
#include "tests/support/media_support.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tools/mcu_sim.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

// Builds an RX parameter record with only the four colour values and the output format index set.
// Every other field stays zeroed, so the status strings start empty.
PROTOCOL_RX_PARAMS_S rx_params(int32_t luma, int32_t contrast, int32_t hue, int32_t saturation, int32_t format)
{
    PROTOCOL_RX_PARAMS_S rx{};
    rx.luma = luma;
    rx.contrast = contrast;
    rx.hue = hue;
    rx.saturation = saturation;
    rx.videoformat = format;
    return rx;
}

// Before each test the fixture puts every global the callbacks read back to a known state, so
// values set by one test never reach the next. It also runs the configuration on a manual timer,
// so a delayed save runs only when a test advances the clock.
class Callbacks : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Clears the records before the baseline below is written into them. MAIN_Media_DefConfig
        // fills the media record with its defaults instead of zeros, because the rebuild tests
        // read its output attributes.
        g_stConfigAttr = CONFIG_ATTR_S{};
        MAIN_Media_DefConfig(&g_stMediaAttr);
        g_stSrcInfo = MAIN_SRC_INFO_S{};
        g_stUartUser.stAttr = UART_ATTR_S{};
        g_stUartClient.bReinit = 0;
        g_enBoardType = BOARD_TYPE_BUTT;
        g_enStreamState = MAIN_STATE_STOP;
        g_bStreamOk = 0;
        // The getter tests expect this baseline: device id and alias, RX id 7, transport type 1,
        // and 115200 baud with 8 data bits, parity 0 and 1 stop bit.
        strcpy(g_stConfigAttr.stDevAttr.deviceid, "0011223344aa");
        strcpy(g_stConfigAttr.stDevAttr.alias, "Decoder_3344aa");
        g_stConfigAttr.stManual.s32ID_RX = 7;
        g_stConfigAttr.stMisc.s32TransportType = 1;
        // Positional order is baud rate, data bits, parity, stop bits, the same order the serial
        // tests use for their stored values.
        g_stConfigAttr.stSerialAttr = {115200, 8, 0, 1};
        // The manual timer is chosen before MAIN_CONFIG_Init, so the delayed save that setters arm
        // runs only inside save_armed.
        MAIN_CONFIG_TestUseManualTimer();
        // An assertion in SetUp ends the test here, so no callback runs against a configuration
        // that failed to start.
        ASSERT_EQ(MAIN_CONFIG_Init(g_stDeviceInfo.azMac, g_enBoardType), 0);
    }
    void TearDown() override
    {
        MAIN_CONFIG_Deinit();
        HOST_Media_Reset();
    }
    // The video output running at 1080p60, as the pipeline start leaves it.
    void StartOutput()
    {
        // Brings the media layer up and starts output device 0 at timing code 12. The scale and RX
        // setters compare against this timing and rebuild from it.
        MediaBringUp();
        g_stMediaAttr.stVoAttr.enIntfSync = 12;
        ASSERT_EQ(HI_Media_Vo_Start(0, &g_stMediaAttr.stVoAttr), 0);
    }
    static uint32_t output_timing() { return HOST_Media_VoState(0).stPub.enIntfSync; }
    // Whether a delayed save was armed since the last look; lets it run.
    bool save_armed()
    {
        // Looks at the pending flag first, then advances 2000 ms so an armed save runs. For
        // example, after one accepting setter the first call returns true and a second call
        // returns false, because nothing armed the save again.
        bool armed = MAIN_CONFIG_SavePending() != 0;
        MAIN_CONFIG_TestAdvanceMs(2000);
        return armed;
    }

    // Each test gets its own run root, and the configuration's ini file is read from it.
    TestRunRoot root;
};

} // namespace

TEST_F(Callbacks, DeviceRecordFollowsConfigurationAndBoard)
{
    strcpy(g_stDeviceInfo.azVersion, "V1.2.3");
    strcpy(g_azModel, "HEVC7500MS");
    g_bHdmiConnected = 1;
    g_stConfigAttr.stMisc.hdcpmode = 2;
    g_stConfigAttr.stSerialAttr.parity = 1;
    strcpy(g_stConfigAttr.stVideoMatrix.id, "matrixsrc");
    strcpy(g_stConfigAttr.stVideoWall.id, "wallsrc");

    // Maps each board type to the chip text the device record reports. Board 8 and board -1 get
    // the same text as board 1, so any unlisted type falls through to it.
    struct Case {
        int32_t board;
        const char* chip;
    } cases[] = {{0, "qx7500m_32m"},  {1, "qx7500ms_32m"}, {2, "qx7500c_32m"}, {3, "qx7500cs_32m"},
                 {4, "qx7400m_16m"},  {5, "qx7400ms_16m"}, {6, "qx7400c_16m"}, {7, "qx7400cs_16m"},
                 {8, "qx7500ms_32m"}, {-1, "qx7500ms_32m"}};
    // g_enBoardType is changed between calls, which shows the getter reads the board on every call
    // and caches nothing.
    for (const Case& c : cases) {
        g_enBoardType = c.board;
        PROTOCOL_DEVICE_INFO_S info{};
        EXPECT_EQ(Main_Protocolserver_ongetDevice(nullptr, &info), 0);
        EXPECT_STREQ(info.chip, c.chip) << "board " << c.board;
    }

    PROTOCOL_DEVICE_INFO_S info{};
    Main_Protocolserver_ongetDevice(nullptr, &info);
    EXPECT_STREQ(info.deviceid, "0011223344aa");
    EXPECT_STREQ(info.devtype, "decoder");
    EXPECT_STREQ(info.status, "1");
    EXPECT_STREQ(info.version, "V1.2.3");
    EXPECT_STREQ(info.model, "HEVC7500MS");
    EXPECT_EQ(info.id, 7);
    EXPECT_EQ(info.osp, 2);
    // The device record copies the stored parity code as it is. Only the serial-parameter getter
    // translates it: stored 1 is reported as 2 there.
    EXPECT_EQ(info.serialpa, 1) << "the configuration's coding";
    EXPECT_EQ(info.edid, 0);
    EXPECT_EQ(info.audioinput, 0);
    // While the wall is not valid, tx comes from the matrix id and videomode is 0.
    EXPECT_STREQ(info.tx, "matrixsrc") << "the matrix id also while its valid flag is 0";
    EXPECT_EQ(info.videomode, 0);

    g_stConfigAttr.stVideoWall.valid = 1;
    info = PROTOCOL_DEVICE_INFO_S{};
    Main_Protocolserver_ongetDevice(nullptr, &info);
    EXPECT_STREQ(info.tx, "wallsrc");
    EXPECT_EQ(info.videomode, 1);

    // Transport types 1 and 2 are both reported as protocol 1, and type 3 as 0. Together with the
    // transport test below, the setter maps protocol 5 to type 1 and protocol 0 to type 3.
    for (auto [type, protocol] : {std::pair{1, 1}, {2, 1}, {3, 0}}) {
        g_stConfigAttr.stMisc.s32TransportType = type;
        Main_Protocolserver_ongetDevice(nullptr, &info);
        EXPECT_EQ(info.protocol, protocol) << "transport " << type;
    }
}

TEST_F(Callbacks, LongTextsAreCutToTheirField)
{
    // The alias is filled with 100 characters and no terminator within its first 31 bytes. Both
    // alias getters still return exactly 31 characters, so each copy is cut at its 32-byte
    // destination and terminated.
    memset(g_stConfigAttr.stDevAttr.alias, 'a', 100);
    PROTOCOL_DEVICE_INFO_S info{};
    Main_Protocolserver_ongetDevice(nullptr, &info);
    EXPECT_EQ(strlen(info.alias), 31u);
    char azAlias[32];
    Main_Protocolserver_ongetAlias(nullptr, azAlias);
    EXPECT_EQ(strlen(azAlias), 31u);

    // onsetModel cuts the 40-character model to its first 31 characters.
    Main_Protocolserver_onsetModel(nullptr, "0123456789012345678901234567890123456789");
    EXPECT_STREQ(g_azModel, "0123456789012345678901234567890");
}

TEST_F(Callbacks, DevTypeAndSmallGetters)
{
    char azType[32], azId[32];
    int32_t s32Rx = -1;
    // ongetDevType writes the fixed type text "RX", the device id and the RX id.
    Main_Protocolserver_ongetDevType(nullptr, azType, azId, &s32Rx);
    EXPECT_STREQ(azType, "RX");
    EXPECT_STREQ(azId, "0011223344aa");
    EXPECT_EQ(s32Rx, 7);

    // Positional order: the second field is the RX id 7, and the fourth to tenth fields hold 11 to
    // 17. The getters below report these as OSD, rotation, IR voltage, display mode, LED mode,
    // button mode and IR mode.
    g_stConfigAttr.stManual = {0, 7, 0, 11, 12, 13, 14, 15, 16, 17, 1, 1, 1};
    struct Getter {
        PROTOCOL_CB_GET fn;
        int32_t expected;
    } getters[] = {{Main_Protocolserver_ongetOsd, 11},         {Main_Protocolserver_ongetId, 7},
                   {Main_Protocolserver_ongetRotate, 12},      {Main_Protocolserver_ongetIrVoltage, 13},
                   {Main_Protocolserver_ongetDisplayMode, 14}, {Main_Protocolserver_ongetPwrledMode, 15},
                   {Main_Protocolserver_ongetButtonsMode, 16}, {Main_Protocolserver_ongetIrMode, 17},
                   {Main_Protocolserver_ongetVideoOutput, -1}, {Main_Protocolserver_ongetVideoMute, -1},
                   {Main_Protocolserver_ongetVideoPause, -1}};
    // The video output, mute and pause getters return 0 but leave the -1 in place, so a caller
    // must not read their output.
    for (const Getter& g : getters) {
        int32_t v = -1;
        EXPECT_EQ(g.fn(nullptr, &v), 0);
        EXPECT_EQ(v, g.expected);
    }
    // Both TX parameter callbacks return 0 and leave the zeroed record as it was, so enctype stays
    // 0.
    PROTOCOL_TX_PARAMS_S tx{};
    EXPECT_EQ(Main_Protocolserver_ongetTxParams(nullptr, &tx), 0);
    EXPECT_EQ(Main_Protocolserver_onsetTxParams(nullptr, &tx), 0);
    EXPECT_EQ(tx.enctype, 0);
}

TEST_F(Callbacks, RxParamsNameTheOutputTiming)
{
    // Positional order is luma 10, contrast 20, hue 30, saturation 40, format 6. The getter copies
    // these values straight from the configuration.
    g_stConfigAttr.stOutAttr = {10, 20, 30, 40, 6};
    struct Case {
        int32_t code;
        const char* status;
    } cases[] = {{4, "1920X1080P24 RGB444"},  {12, "1920X1080P60 RGB444"}, {15, "640X480P60 RGB444"},
                 {16, "800x600P60 RGB444"},   {26, "2560x1440P30 RGB444"}, {3, "1920X1080P60 RGB444"},
                 {27, "1920X1080P60 RGB444"}, {33, "1920X1080P60 RGB444"}};
    // The status text follows the timing code in the media record. Codes 4, 12, 15, 16 and 26 each
    // get their own name, while 3, 27 and 33 fall back to the 1080P60 text.
    for (const Case& c : cases) {
        g_stMediaAttr.stVoAttr.enIntfSync = static_cast<VO_INTF_SYNC_E>(c.code);
        PROTOCOL_RX_PARAMS_S rx{};
        Main_Protocolserver_ongetRxParams(nullptr, &rx);
        EXPECT_STREQ(rx.videoresstatus, c.status) << c.code;
        EXPECT_STREQ(rx.hdcpstatus, "NONE");
        EXPECT_EQ(rx.luma, 10);
        EXPECT_EQ(rx.saturation, 40);
        EXPECT_EQ(rx.videoformat, 6);
    }
}

TEST_F(Callbacks, SerialParityIsRecodedBothWays)
{
    // The parity code is swapped between the two codings: stored 1 becomes protocol 2 and stored 2
    // becomes protocol 1. The values 0 and 5 pass through unchanged.
    for (auto [cfg, proto] : {std::pair{0, 0}, {1, 2}, {2, 1}, {5, 5}}) {
        g_stConfigAttr.stSerialAttr.parity = cfg;
        PROTOCOL_SERIAL_PARAMS_S s{};
        Main_Protocolserver_ongetSerialparams(nullptr, &s);
        EXPECT_EQ(s.parity, proto);
        EXPECT_EQ(s.baudrate, 115200);
    }
    // Setting protocol parity 1 stores 2, and the getter turns it back into 1, so a value survives
    // the round trip through the configuration.
    PROTOCOL_SERIAL_PARAMS_S in{9600, 7, 1, 2};
    Main_Protocolserver_onsetSerialparams(nullptr, &in);
    EXPECT_EQ(g_stConfigAttr.stSerialAttr.parity, 2) << "protocol 1 (even) is stored as 2";
    PROTOCOL_SERIAL_PARAMS_S out{};
    Main_Protocolserver_ongetSerialparams(nullptr, &out);
    EXPECT_EQ(out.parity, 1);
}

TEST_F(Callbacks, NetParamsReportTheRunningInterface)
{
    strcpy(g_stNetServer.stConifg.azHostIP, "10.1.2.3");
    strcpy(g_stNetServer.stConifg.azNetmask, "255.255.0.0");
    strcpy(g_stNetServer.stConifg.azGateway, "10.1.0.1");
    strcpy(g_stNetServer.azMac, "00:11:22:33:44:aa");
    strcpy(g_stConfigAttr.stNetAttr.ip, "192.168.1.9");
    g_stNetServer.stWeb.s32HttpPort = 8080;
    g_stConfigAttr.hdcpserver = 5;
    // Only DHCP mode 1 reports bStatic 0. Modes 0 and 2 both report static.
    for (auto [mode, isStatic] : {std::pair{1, 0}, {0, 1}, {2, 1}}) {
        g_stDhcpClient.enDHCP = mode;
        PROTOCOL_NET_PARAMS_S net{};
        // Address, mask, gateway and MAC come from the running interface record, not from the
        // configured IP 192.168.1.9. The configured hdcpserver value 5 is reported as 1.
        Main_Protocolserver_ongetNetParams(nullptr, &net);
        EXPECT_EQ(net.bStatic, isStatic);
        EXPECT_EQ(net.hdcpserver, 1);
        EXPECT_STREQ(net.ip, "10.1.2.3");
        EXPECT_STREQ(net.mask, "255.255.0.0");
        EXPECT_STREQ(net.gateway, "10.1.0.1");
        EXPECT_STREQ(net.mac, "00:11:22:33:44:aa");
        EXPECT_EQ(net.httpport, 8080);
    }
}

TEST_F(Callbacks, RangeCheckedSettersKeepTheOldValueOnRefusal)
{
    // onsetId accepts 1 to 762 and onsetPermission accepts 0 to 762. Values just outside each
    // range (0, 763 and -1) are refused.
    struct Case {
        PROTOCOL_CB_SET fn;
        int32_t* field;
        int32_t value;
        bool accepted;
    } cases[] = {
        {Main_Protocolserver_onsetId, &g_stConfigAttr.stManual.s32ID_RX, 0, false},
        {Main_Protocolserver_onsetId, &g_stConfigAttr.stManual.s32ID_RX, 763, false},
        {Main_Protocolserver_onsetId, &g_stConfigAttr.stManual.s32ID_RX, -1, false},
        {Main_Protocolserver_onsetId, &g_stConfigAttr.stManual.s32ID_RX, 1, true},
        {Main_Protocolserver_onsetId, &g_stConfigAttr.stManual.s32ID_RX, 762, true},
        {Main_Protocolserver_onsetPermission, &g_stConfigAttr.stManual.permission, 0, true},
        {Main_Protocolserver_onsetPermission, &g_stConfigAttr.stManual.permission, 762, true},
        {Main_Protocolserver_onsetPermission, &g_stConfigAttr.stManual.permission, 763, false},
        {Main_Protocolserver_onsetPermission, &g_stConfigAttr.stManual.permission, -1, false},
    };
    // Before each call the field is set to 99, so a refused value can be told apart from one that
    // was stored.
    for (const Case& c : cases) {
        *c.field = 99;
        EXPECT_EQ(c.fn(nullptr, c.value), 0) << "setters answer 0 also when they refuse";
        EXPECT_EQ(*c.field, c.accepted ? c.value : 99) << c.value;
        // A save is armed exactly when the value is taken, so a refused call writes nothing to the
        // ini file.
        EXPECT_EQ(save_armed(), c.accepted) << c.value;
    }
}

TEST_F(Callbacks, PlainSettersStoreAndNormaliseFlags)
{
    struct Case {
        PROTOCOL_CB_SET fn;
        int32_t* field;
        int32_t value;
        int32_t stored;
    } cases[] = {
        {Main_Protocolserver_onsetHdcpMode, &g_stConfigAttr.stMisc.hdcpmode, 3, 3},
        {Main_Protocolserver_onsetOsd, &g_stConfigAttr.stManual.osdmode, 2, 2},
        {Main_Protocolserver_onsetRotate, &g_stConfigAttr.stManual.rotatemode, 270, 270},
        {Main_Protocolserver_onsetDisplayMode, &g_stConfigAttr.stManual.lcdmode, 1, 1},
        {Main_Protocolserver_onsetVideoLostTime, &g_stConfigAttr.stMisc.signaltimeout, 15, 15},
        {Main_Protocolserver_onsetPwrledMode, &g_stConfigAttr.stManual.ledmode, -4, -4},
        {Main_Protocolserver_onsetButtonsMode, &g_stConfigAttr.stManual.button, 1, 1},
        {Main_Protocolserver_onsetIrMode, &g_stConfigAttr.stManual.ir, 1, 1},
        {Main_Protocolserver_onsetVideoOutput, &g_stConfigAttr.stManual.bVideoOutput, 7, 1},
        {Main_Protocolserver_onsetVideoOutput, &g_stConfigAttr.stManual.bVideoOutput, 0, 0},
        {Main_Protocolserver_onsetVideoMute, &g_stConfigAttr.stManual.bVideoMute, -3, 1},
        {Main_Protocolserver_onsetVideoPause, &g_stConfigAttr.stManual.bVideoPause, 1, 1},
    };
    // Video output and video mute store any non-zero value as 1, for example 7 and -3. The other
    // setters store the value unchanged, including -4 for the LED mode and 270 for rotation. Every
    // case arms a save.
    for (const Case& c : cases) {
        EXPECT_EQ(c.fn(nullptr, c.value), 0);
        EXPECT_EQ(*c.field, c.stored) << c.value;
        EXPECT_TRUE(save_armed()) << c.value;
    }
}

TEST_F(Callbacks, AliasRefusesWhatTheIniCannotHold)
{
    EXPECT_EQ(Main_Protocolserver_onsetAlias(nullptr, "Lobby screen 2"), 0);
    EXPECT_STREQ(g_stConfigAttr.stDevAttr.alias, "Lobby screen 2");
    EXPECT_TRUE(save_armed());
    // The saved ini holds the alias right after a double quote, which is why a quote inside an
    // alias is refused below.
    EXPECT_NE(root.read("/etc/app.ini").find("\"Lobby screen 2"), std::string::npos);
    // At 31 characters this alias is the longest one accepted.
    std::string longest(31, 'x');
    Main_Protocolserver_onsetAlias(nullptr, longest.c_str());
    EXPECT_EQ(g_stConfigAttr.stDevAttr.alias, longest);
    EXPECT_TRUE(save_armed());

    // The setter refuses a double quote, line feed, carriage return, tab, DEL and a 34-character
    // text. The alias keeps its last value and no save is armed.
    for (const char* bad : {"a\"b", "line\nbreak", "cr\r", "tab\there", "\x7f", "0123456789012345678901234567890123"}) {
        Main_Protocolserver_onsetAlias(nullptr, bad);
        EXPECT_EQ(g_stConfigAttr.stDevAttr.alias, longest) << bad;
        EXPECT_FALSE(save_armed()) << bad;
    }
    // Removing the alias resets it to the fixed text "TX1", whatever name is passed.
    Main_Protocolserver_onremoveAlias(nullptr, "");
    EXPECT_STREQ(g_stConfigAttr.stDevAttr.alias, "TX1");
}

TEST_F(Callbacks, IrVoltageReachesTheMcuOnTheK7500MOnly)
{
    McuSim mcu;
    std::string why;
    // The simulator starts in the run root before MAIN_Uart_Init, so the MCU port opens onto it.
    ASSERT_TRUE(mcu.Start(root.dir(), &why)) << why;
    MAIN_Hal_DefConifg(&g_stHal);
    ASSERT_EQ(MAIN_Uart_Init(&g_stUartMcu), 0);
    // Boards 0, 1, 4 and 8 all store the voltage and arm a save. Only the frames for 10 and 11
    // arrive, so only boards 0 and 1 send it to the MCU.
    for (int32_t board : {0, 1, 4, 8}) {
        g_enBoardType = board;
        Main_Protocolserver_onsetIrVoltage(nullptr, 10 + board);
        EXPECT_EQ(g_stConfigAttr.stManual.irvoltage, 10 + board);
        EXPECT_TRUE(save_armed());
    }
    // A last frame sent directly marks the end of what the callbacks sent.
    MAIN_IR_set(99);
    // The direct frame with level 99 is sent last. Once three frames have arrived, no frame from
    // the callbacks can still be in flight.
    ASSERT_TRUE(mcu.WaitFrames(3, 5000)) << mcu.Frames().size();
    std::vector<int> levels;
    for (const McuFrame& f : mcu.Frames()) {
        EXPECT_EQ(f.kind, "command");
        // Byte 4 of each command frame carries the voltage level.
        levels.push_back(f.bytes.at(4));
    }
    EXPECT_EQ(levels, (std::vector<int>{10, 11, 99}));
}

TEST_F(Callbacks, ScaleRebuildsTheOutputOnlyForANewTiming)
{
    // Index 1 matches the timing already in force, so it changes nothing. Indexes 2, 13 and 19
    // rebuild the output to timings 11, 21 and 25. Indexes 20 and -1 are refused. Index 0 follows
    // a valid source's timing and leaves the output alone when there is no valid source.
    StartOutput();
    struct Case {
        int32_t scale;
        int32_t srcValid;
        int32_t srcSync;
        uint32_t stored;
        uint32_t timing; // the output's afterwards
    } cases[] = {
        {1, 0, 0, 1, 12},   // 1080p60 is in force
        {2, 0, 0, 2, 11},   // 1080p50
        {13, 0, 0, 13, 21}, // 1280x800
        {19, 0, 0, 19, 25},
        {20, 0, 0, 6, 12}, // refused, index kept
        {-1, 0, 0, 6, 12},
        {0, 0, 0, 0, 12}, // follow the source: none
        {0, 1, 7, 0, 7},  // the source's 720p50
        {0, 1, 12, 0, 12},
    };
    for (const Case& c : cases) {
        // Each round first puts the stored index back to 6 and the output back to 12, so every
        // case starts from the same point.
        g_stConfigAttr.stOutAttr.u32Videoformat = 6;
        ASSERT_EQ(MAIN_Media_VO_Rebuild(&g_stMediaAttr, 12), 0);
        // Positional order: the source's valid flag and then its timing code.
        g_stSrcInfo = {c.srcValid, c.srcSync, 48000};
        EXPECT_EQ(Main_Protocolserver_onsetScale(nullptr, c.scale), 0);
        EXPECT_EQ(g_stConfigAttr.stOutAttr.u32Videoformat, c.stored) << c.scale;
        EXPECT_EQ(output_timing(), c.timing) << c.scale;
        // The media record's timing agrees with the platform after each case, so the rebuild keeps
        // the two in step.
        EXPECT_EQ(MAIN_Media_GetVoSync(&g_stMediaAttr), c.timing) << c.scale;
        // A save is armed for each index from 0 to 19 and for no other value.
        EXPECT_EQ(save_armed(), c.scale >= 0 && c.scale <= 19) << c.scale;
    }
}

TEST_F(Callbacks, RxParamsCapApplyColourAndTiming)
{
    StartOutput();
    g_bNoSignalPic = 1;
    g_bShowIpInfo = 1;
    // Luma 150 is capped to 100. Contrast -5 is stored unchanged. Format index 20 is stored as 0,
    // which means follow the source.
    PROTOCOL_RX_PARAMS_S rx = rx_params(150, -5, 100, 42, 20);
    EXPECT_EQ(Main_Protocolserver_onsetRxParams(nullptr, &rx), 0);
    const CONFIG_OUT_ATTR_S& out = g_stConfigAttr.stOutAttr;
    EXPECT_EQ(out.luma, 100);
    EXPECT_EQ(out.contrast, -5);
    EXPECT_EQ(out.hue, 100);
    EXPECT_EQ(out.saturation, 42);
    EXPECT_EQ(out.u32Videoformat, 0u) << "index 20 becomes 0";
    // There is no valid source here, so the output is not rebuilt and stays at timing 12.
    EXPECT_EQ(output_timing(), 12u) << "no source: no rebuild";
    MEDIA_VIDEO_CSC_S csc{};
    ASSERT_EQ(HI_Media_Vo_GetVideoCSC(0, &csc), 0);
    EXPECT_EQ(csc.u32Contrast, 50u) << "the platform refuses a negative contrast: the output keeps its colours";
    // Without a valid source the setter also clears the no-signal picture flag and the IP-info
    // flag.
    EXPECT_EQ(g_bNoSignalPic, 0);
    EXPECT_EQ(g_bShowIpInfo, 0);
    EXPECT_TRUE(save_armed());

    g_bNoSignalPic = 1;
    g_stSrcInfo = {1, 12, 48000};
    rx = rx_params(50, 50, 50, 50, 6);
    // With a valid source at timing 12, format index 6 rebuilds the output to timing 8.
    Main_Protocolserver_onsetRxParams(nullptr, &rx);
    EXPECT_EQ(output_timing(), 8u);
    ASSERT_EQ(HI_Media_Vo_GetVideoCSC(0, &csc), 0);
    // The CSC read back after the call shows the stored luma 50 as 53, while the configuration
    // keeps 50.
    EXPECT_EQ(csc.u32Luma, 53u) << "the neutral luma on the output's scale";
    EXPECT_EQ(csc.u32Contrast, 50u);
    EXPECT_EQ(out.luma, 50) << "the configuration keeps its own scale";
    EXPECT_EQ(g_bNoSignalPic, 1) << "a valid source leaves the no-signal flags alone";
    EXPECT_EQ(MAIN_Media_GetVoSync(&g_stMediaAttr), 8u);
}

TEST_F(Callbacks, TransportChangeRestartsTheStream)
{
    // A decoder showing a picture on the output.
    MediaBringUp();
    const MEDIA_VDEC_ATTR_S dec{MEDIA_VDEC_JPEG, 1920, 1200};
    ASSERT_EQ(HI_Media_Vdec_CreateChn(0, &dec), 0);
    const MEDIA_VO_ATTR_S vo{0, 8, 48000, 1};
    ASSERT_EQ(HI_Media_Vo_Start(0, &vo), 0);
    ASSERT_EQ(HI_Media_Vdec_BindVo(0, 0, 0), 0);
    std::string jpeg = ReadFileText(MakeTestStream(root, "jpeg", 64, 64, 1));
    const MEDIA_VDEC_STREAM_S pkt{reinterpret_cast<const uint8_t*>(jpeg.data()), static_cast<uint32_t>(jpeg.size()), 0,
                                  0, 0};
    ASSERT_EQ(HI_Media_Vdec_SendStream(0, &pkt), 0);
    auto showing = [] { return HOST_Media_VoState(0).astChn[0].bShowing != 0; };
    ASSERT_TRUE(WaitFor(showing, 20000));

    // Repeating the transport in force changes nothing.
    g_enStreamState = MAIN_STATE_LOOP;
    // Protocol 5 maps to transport type 1, which is already in force. The setter returns early,
    // the stream stays in the loop state and no save is armed.
    g_bStreamOk = 1;
    Main_Protocolserver_onsetVideoTransportProtocol(nullptr, 5);
    EXPECT_EQ(g_stConfigAttr.stMisc.s32TransportType, 1);
    EXPECT_EQ(g_enStreamState, MAIN_STATE_LOOP);
    EXPECT_FALSE(save_armed());

    // A running stream: decoder reset and output cleared.
    Main_Protocolserver_onsetVideoTransportProtocol(nullptr, 0);
    // Protocol 0 maps to type 3. Because the stream was running, the setter stops it, clears
    // g_bStreamOk, resets the decoder once with it still receiving, and clears the output channel.
    EXPECT_EQ(g_stConfigAttr.stMisc.s32TransportType, 3);
    EXPECT_EQ(g_enStreamState, MAIN_STATE_STOP);
    EXPECT_EQ(g_bStreamOk, 0);
    EXPECT_EQ(HOST_Media_VdecState(0).u32Resets, 1u);
    EXPECT_TRUE(HOST_Media_VdecState(0).bReceiving);
    EXPECT_FALSE(showing()) << "the output channel was cleared";
    EXPECT_TRUE(save_armed());

    // No stream running: only the stop state.
    ASSERT_EQ(HI_Media_Vdec_SendStream(0, &pkt), 0);
    // The frame is sent again so a picture shows. A second reset can then be told from the first.
    ASSERT_TRUE(WaitFor(showing, 20000));
    // The discover state counts as not running. The type changes, the state is set to stop, and
    // the decoder and the picture are left alone.
    g_enStreamState = MAIN_STATE_DISCOVER;
    Main_Protocolserver_onsetVideoTransportProtocol(nullptr, 5);
    EXPECT_EQ(g_stConfigAttr.stMisc.s32TransportType, 1);
    EXPECT_EQ(g_enStreamState, MAIN_STATE_STOP);
    EXPECT_EQ(HOST_Media_VdecState(0).u32Resets, 1u);
    EXPECT_TRUE(showing());
}

TEST_F(Callbacks, SerialParamsAreCorrectedAndRestartThePort)
{
    struct Case {
        PROTOCOL_SERIAL_PARAMS_S in;
        CONFIG_SERIAL_ATTR_S stored;
        UART_ATTR_S attr;
    } cases[] = {
        {{9600, 7, 2, 2}, {9600, 7, 1, 2}, {6, 7, 1, 2}},
        {{100, 8, 0, 1}, {115200, 8, 0, 1}, {10, 8, 0, 0}},
        {{921600, 9, 0, 3}, {921600, 8, 0, 1}, {14, 8, 0, 0}},
    };
    for (const Case& c : cases) {
        // bReinit is cleared before each call, so the 1 read afterwards shows this call asked for
        // a port restart.
        g_stUartClient.bReinit = 0;
        PROTOCOL_SERIAL_PARAMS_S in = c.in;
        Main_Protocolserver_onsetSerialparams(nullptr, &in);
        const CONFIG_SERIAL_ATTR_S& s = g_stConfigAttr.stSerialAttr;
        EXPECT_EQ(s.baudrate, c.stored.baudrate);
        EXPECT_EQ(s.databits, c.stored.databits);
        EXPECT_EQ(s.parity, c.stored.parity);
        EXPECT_EQ(s.stopbits, c.stored.stopbits);
        const UART_ATTR_S& a = g_stUartUser.stAttr;
        EXPECT_EQ(a.s32Baud, c.attr.s32Baud);
        EXPECT_EQ(a.s32DataBits, c.attr.s32DataBits);
        EXPECT_EQ(a.s32Parity, c.attr.s32Parity);
        EXPECT_EQ(a.s32StopBits, c.attr.s32StopBits);
        EXPECT_EQ(g_stUartClient.bReinit, 1);
        EXPECT_TRUE(save_armed());
    }
    // The same values again: no restart.
    g_stUartClient.bReinit = 0;
    // These values equal the last stored ones, so the setter neither restarts the port nor arms a
    // save.
    PROTOCOL_SERIAL_PARAMS_S same{921600, 8, 0, 1};
    Main_Protocolserver_onsetSerialparams(nullptr, &same);
    EXPECT_EQ(g_stUartClient.bReinit, 0);
    EXPECT_FALSE(save_armed());
}

TEST(CallbackTable, HoldsTheCallbacksInTheirSlots)
{
    PROTOCOL_SERVER_CALLBACK_S t{};
    MAIN_Protocolserver_Callbacks(&t);
    // Reads the table as an array of 76 pointers. This relies on each member being one pointer
    // wide, and it pins the slot layout the checks below use.
    void* const* slot = reinterpret_cast<void* const*>(&t);
    for (int i = 0; i < 76; ++i) {
        // Slots 66 and 72 stay null, and each of the other 74 slots is filled.
        if (i == 66 || i == 72)
            EXPECT_EQ(slot[i], nullptr) << "slot " << i;
        else
            EXPECT_NE(slot[i], nullptr) << "slot " << i;
    }
    EXPECT_EQ(t.user, nullptr);
    EXPECT_EQ(t.ongetDevType, &Main_Protocolserver_ongetDevType);
    EXPECT_EQ(t.ongetAlias, &Main_Protocolserver_ongetAlias) << "filled though no handler calls it";
    // These checks tie named members to fixed slots, so reordering the table's members fails here.
    EXPECT_EQ(reinterpret_cast<void*>(t.onsetModel), slot[70]);
    EXPECT_EQ(reinterpret_cast<void*>(t.onsetSerialparams), slot[45]);
    EXPECT_EQ(reinterpret_cast<void*>(t.onsetVideoTransportProtocol), slot[31]);
}
