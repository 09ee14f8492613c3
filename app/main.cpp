// The process entry: one fixed start-up sequence, then the watchdog loop.
//
// The sequence brings up the hardware, loads the configuration, refuses to go
// on after an unfinished firmware write, opens the devices and starts every
// service thread in the order in which they rely on one another: the network
// record before the DHCP client and the control protocol, the media pipeline
// before the on-screen display, snapshots and the stream machine, which starts
// last. A failing step is logged and the sequence goes on; the only way out is
// the unfinished-update check. There is no orderly shutdown: the box ends by a
// reboot or by the watchdog, and a stop signal (stop_signals.h) ends the
// process once the pending settings are written.
//
// Besides the configuration's save timer and the stop signals' thread, main is
// the only thread until the HDMI transceiver thread starts; in its loop it takes only the watchdog's
// lock and writes no shared state.
#include "Media/hi_fb.h"
#include "Protocol/protocol_server.h"
#include "app/stop_signals.h"
#include "config/main_config.h"
#include "control/controller_client.h"
#include "control/front_panel.h"
#include "control/hotkeys.h"
#include "control/protocol_start.h"
#include "core/firmware_write.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "hdmichip/gsv.h"
#include "peripheral/gpio.h"
#include "peripheral/ir_remote.h"
#include "peripheral/keys.h"
#include "peripheral/lcd.h"
#include "peripheral/led.h"
#include "peripheral/mcu.h"
#include "peripheral/panel_hooks.h"
#include "peripheral/soip2.h"
#include "peripheral/uart.h"
#include "peripheral/watchdog.h"
#include "platform/host_reset.h"
#include "platform/host_root.h"
#include "platform/host_runner.h"
#include "stream/media_ctrl.h"
#include "stream/osd.h"
#include "stream/rtsp_callbacks.h"
#include "stream/snapshot.h"
#include "stream/stream.h"
#include "system/daemon_fifo.h"
#include "system/identity.h"
#include "system/image.h"
#include "system/net_if.h"
#include "system/housekeeping.h"
#include "system/network.h"
#include "system/startup_services.h"
#include "system/stream_getters.h"
#include "system/threads.h"
#include "system/upgrade.h"
#include "system/upgrade_server.h"
#include "web/web_bridge.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void sleep_ms(unsigned ms)
{
    usleep(ms * 1000);
}

// Boards whose MCU drives the busy line: the K7400M and K7400MS always; the
// K7400C and K7400CS carry either MCU, and the older one, which drives the
// line, is the one that leaves no version text behind.
int32_t mcu_checks_busy(int32_t enBoardType, const char* pszMcuVersion)
{
    switch (enBoardType) {
    case BOARD_TYPE_K7400M:
    case BOARD_TYPE_K7400MS:
        return 1;
    case BOARD_TYPE_K7400C:
    case BOARD_TYPE_K7400CS:
        return pszMcuVersion[0] == '\0' ? 1 : 0;
    default:
        return 0;
    }
}

// The extension clients' gate: they connect to a source that follows the
// video only once the stream playback has found the video source's stream.
int32_t stream_up(void)
{
    return g_bStreamUp.load();
}

// What rx_mkroot makes and a bare folder lacks: without it the box has no
// flash, HDMI transceiver, on-screen layer, font, front panel or service
// daemon, and the threads that use them fail on every pass. Told once, here,
// with the way to make them; the threads' own lines stay as on a box. A root
// that is missing or empty (`bNone`) has none of them, and the program does
// not start on it.
void report_missing_stand_ins(const std::string& root, bool bNone)
{
    const std::string font = HOST_WorkPath(FB_FONT_FILE);
    const char* const apszStandIns[] = {"/proc/mtd",  "/dev/i2c-0", "/dev/fb0",      "/dev/mmz_userdev",
                                        "/dev/Hi_IR", font.c_str(), UPGRADE_PICTURE, MAIN_DAEMON_FIFO_REQ};
    std::string missing;
    for (const char* pszPath : apszStandIns) {
        struct stat st {};
        if (bNone || HOST_Stat(pszPath, &st) != 0)
            missing += std::string(missing.empty() ? "" : ", ") + pszPath;
    }
    if (missing.empty())
        return;
    fprintf(stderr,
            "rx_main: the run root %s lacks the box's stand-ins that rx_mkroot makes (%s); %s: build/rx_mkroot %s\n",
            root.c_str(), missing.c_str(), bNone ? "make them first" : "stop the decoder and make them first",
            root.c_str());
}

void log_failure(const char* pszFormat, int s32Ret)
{
    if (s32Ret != 0)
        MAIN_Log_Output(pszFormat, MAIN_Log_GetTime(), s32Ret);
}

} // namespace

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    // The run root is claimed before anything is written there: a second
    // decoder on it, or a root that was never made, ends here untouched.
    std::string why;
    const int s32Claim = HOST_ClaimRoot(&why);
    if (s32Claim == HOST_CLAIM_NOT_MADE) {
        report_missing_stand_ins(getenv("RX_ROOT"), true);
        return 1;
    }
    if (s32Claim != HOST_CLAIM_OK || HOST_Init(&why) != 0) {
        fprintf(stderr, "rx_main: %s\n", why.c_str());
        return 1;
    }
    report_missing_stand_ins(HOST_Root(), false);
    // On a PC a reset of the board ends the program (scripts/run starts it
    // again, as the box boots); a box would otherwise freeze at its reset.
    HOST_BoardResetEndsProgram();
    // A peer that closes a connection must never end the process.
    signal(SIGPIPE, SIG_IGN);
    // Every door that stays open during a firmware write asks the writer.
    MAIN_FirmwareWrite_SetQuery(MAIN_Upgrade_Writing);
    MAIN_FirmwareWrite_SetEndClaim(MAIN_Upgrade_EndProcess);
    MAIN_StopSignals_Start();
    // Box files and devices the host layer refuses show in the log.
    HOST_SetReportHook(MAIN_Log_HostReport);

    char azMcuVersion[32] = {0};
    char azLcdText[16] = {0};
    int s32Ret;

    snprintf(g_azDebugFile, sizeof g_azDebugFile, "%s", "/tmp/debug_main.txt");
    HOST_System("/mnt/mtd/igmp_report.sh &");

    if (Main_getMcuVersion(azMcuVersion) == 0)
        MAIN_Log_Printf("[%s]: azMcuVersion %s\n", azMcuVersion);

    MAIN_PinMux_Init();

    g_enStreamState = 0;
    g_stDeviceInfo = MAIN_DEVICE_INFO_S{};
    g_stMediaAttr = MAIN_MEDIA_ATTR_S{};
    g_stNetServer = MAIN_NET_SERVER_S{};
    g_stHal = MAIN_HAL_S{};
    memset(g_azCtrlIp, 0, sizeof g_azCtrlIp);

    MAIN_Image_Init();
    int s32DevRet = MAIN_Device_Info(&g_stDeviceInfo);
    MAIN_BoardGpio_Init();
    MAIN_get_board_type();

    int s32InitRet = MAIN_CONFIG_Init(g_stDeviceInfo.azMac, g_enBoardType);
    int s32RecvRet = MAIN_CONFIG_Recv(&g_stConfigAttr);
    if ((s32DevRet | s32InitRet | s32RecvRet) != 0)
        MAIN_Log_Printf("[%s]: MAIN_CONFIG_Recv failed with %#x!\n", s32DevRet | s32InitRet | s32RecvRet);

    // Mute and pause never survive a restart, and the output always starts on.
    // What the rest of the sequence shows is taken now: from here on other
    // threads may change the record.
    int32_t s32TxId = 0;
    int32_t s32IrVoltage = 0;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        g_stConfigAttr.stManual.bVideoOutput = 1;
        g_stConfigAttr.stManual.bVideoMute = 0;
        g_stConfigAttr.stManual.bVideoPause = 0;
        g_s32DebugMode = g_stConfigAttr.stMisc.filedebug;
        s32TxId = g_stConfigAttr.stManual.s32ID_TX;
        s32IrVoltage = g_stConfigAttr.stManual.irvoltage;
    }

    MAIN_Init_SysPassword();
    GSV_Init();
    GSV_StartThread();

    if (MAIN_Update_Check() != 0) {
        MAIN_Log_Printf("[%s]: Update Fail!\n");
        // The process ends here: no thread may still run while the statics
        // it uses are destroyed.
        GSV_StopThread();
        return -1;
    }

    MAIN_Recover_bootlogo(0);
    MAIN_Wdt_Start();
    MAIN_Hal_DefConifg(&g_stHal);
    MAIN_Uart_Init(&g_stUartMcu);
    log_failure("[%s]: MAIN_Uart_Init failed with %#x!\n", MAIN_Uart_Init(&g_stUartUser));
    log_failure("[%s]: MAIN_Ir_Init failed with %#x!\n", MAIN_Ir_Init(&g_stIr));
    // Settled before the display thread can send the first MCU packet.
    g_bCheckMcuBusy = mcu_checks_busy(g_enBoardType, azMcuVersion);

    // The front panel reaches the source switches, the stream and the network
    // through control/'s routines, handed over before its first thread runs.
    MAIN_Panel_SetHooks(MAIN_Control_PanelHooks());
    LcdShow(LCD_EVENT_SHOWTXID, s32TxId);
    MAIN_Lcd_Start();
    sleep_ms(20);
    MAIN_Gpio_Init();

    snprintf(azLcdText, 4, "%03d", s32TxId);
    MAIN_Display_TextOnly(azLcdText, 0);

    if (g_enBoardType == BOARD_TYPE_K7500M || g_enBoardType == BOARD_TYPE_K7500MS) {
        sleep_ms(10);
        MAIN_IR_set(s32IrVoltage);
    }

    log_failure("[%s]: MAIN_KeyScan_start failed with %#x!\n", MAIN_KeyScan_start());
    if ((g_enBoardType & ~0x6) == 0)
        log_failure("[%s]: MAIN_KeyUpDownScan_start failed with %#x!\n", MAIN_KeyUpDownScan_start());
    log_failure("[%s]: MAIN_SetNetWork_start failed with %#x!\n", MAIN_SetNetWork_start());
    MAIN_UDPServer_Start();
    log_failure("[%s]: MAIN_UpgradeThread_start failed with %#x!\n", MAIN_UpgradeThread_start());
    MAIN_Pipe_Start();
    log_failure("[%s]: MAIN_HISI_IR_start failed with %#x!\n", MAIN_HISI_IR_start());
    MAIN_NetServer_DefConfig(&g_stNetServer);
    log_failure("[%s]: MAIN_Net_Conifg failed with %#x!\n", MAIN_Net_Conifg(&g_stNetServer));
    log_failure("[%s]: MAIN_Start_avahi failed with %#x!\n", MAIN_Set_Hostname());
    log_failure("[%s]: MAIN_Dhcpclient_Start failed with %#x!\n", MAIN_Dhcpclient_Start(&g_stDhcpClient));
    // The device id is this box's MAC; not saved for this.
    char azDevId[sizeof g_stConfigAttr.stDevAttr.deviceid] = {0};
    if (NetGetMacNoColon(g_stNetServer.azEth, azDevId) == 0) {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        MAIN_StrCopy(g_stConfigAttr.stDevAttr.deviceid, azDevId);
    }
    log_failure("[%s]: MAIN_Devsearchserver_Start failed with %#x!\n", MAIN_Protocolclient_Init(&g_stProtoClient));
    MAIN_Media_DefConfig(&g_stMediaAttr);
    log_failure("[%s]: MAIN_Media_Start failed with %#x!\n", MAIN_Media_Start(&g_stMediaAttr));
    MAIN_OSD_Start();
    log_failure("[%s]: MAIN_Devsearchserver_Start failed with %#x!\n", MAIN_Devsearchserver_Start(&g_stProtoServer));
    log_failure("[%s]: MAIN_TcpServer_start failed with %#x!\n", MAIN_TcpServer_start(5888));
    // The extension clients ask the control-protocol client for their
    // encoders' addresses and wait for the stream: both live above them.
    MAIN_Soip2Client_Attach(&g_stProtoClient, stream_up);
    log_failure("[%s]: MAIN_UartGuestTcpServer_Start failed with %#x!\n",
                MAIN_UartGuestTcpServer_Start(&g_stUartUser.s32uartFd, MAIN_Uart_DataCallback, MAIN_Uart_Restart));
    log_failure("[%s]: MAIN_UartTcpClient_start failed with %#x!\n",
                MAIN_UartTcpClient_start(&g_stUartUser.s32uartFd, MAIN_Uart_DataCallback, MAIN_Uart_Restart));
    log_failure("[%s]: MAIN_IrSend_Start failed with %#x!\n", MAIN_IrSend_Start());
    log_failure("[%s]: MAIN_IrGuestTcpServer_Start failed with %#x!\n",
                MAIN_IrGuestTcpServer_Start(&g_stUartMcu.s32uartFd));
    log_failure("[%s]: MAIN_IrTcpClient_start failed with %#x!\n", MAIN_IrTcpClient_start(&g_stUartMcu.s32uartFd));
    log_failure("[%s]: MAIN_UsbNetSend_start failed with %#x!\n", MAIN_UsbNetSend_start());
    // The hot-key matcher lives above the KVM client: registered here.
    g_stKvmClient.pfnFilter = Main_Usb_ShortcutKeys;
    log_failure("[%s]: MAIN_KvmTcpClient_start failed with %#x!\n", MAIN_KvmTcpClient_start());
    s32Ret = MAIN_ContorllerTcpClient_Start();
    if (s32Ret != 0) {
        printf("MAIN_ContorllerTcpClient_Start failed with %#x!\n", s32Ret);
        fflush(stdout);
    }
    log_failure("[%s]: MAIN_Snapshot_start failed with %#x!\n", MAIN_Snapshot_start());
    LedInit();
    // What the housekeeping and the HTTP client read of the stream playback,
    // which sits above them.
    const MAIN_STREAM_GETTERS_S stStreamGetters{
        []() -> int32_t { return g_bVdecBound.load(); }, []() -> int32_t { return g_enTxHdcpStatus.load(); },
        []() -> int32_t { return g_enStreamState.load(); }, []() -> int32_t { return g_bStreamOk.load(); },
        [](char* pszIp, uint32_t u32Size) {
            std::lock_guard<MAIN_RankedMutex> lock(g_OsdTextMutex);
            snprintf(pszIp, u32Size, "%s", g_azRemoteIp);
        }};
    MAIN_StreamGetters_Set(&stStreamGetters);
    MAIN_Misc_Start();
    MAIN_Wdt_Feed();
    if (MAIN_Stream_Start() != 0)
        MAIN_Log_Printf("[%s]: MAIN_Stream_Start fail\n");

    for (int i = 0; i < 4; ++i) {
        MAIN_Wdt_Feed();
        sleep_ms(500);
    }
    MAIN_Log_Printf("[%s]: avahi-daemon\n");
    HOST_System("/mnt/mtd/avahi-daemon -D --file=/etc/avahi/avahi-daemon.conf");

    for (;;) {
        MAIN_Wdt_Feed();
        sleep_ms(10);
    }
}
