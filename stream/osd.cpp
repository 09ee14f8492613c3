// The on-screen display drawing and the thread "osdThread" with the output
// supervisor (see osd.h).
//
// Threads: everything here runs on "osdThread" except the two text setters
// (the stream thread) and start and stop (main, tests). The thread owns the
// graphics layer and the TMDS switch of the output (checked against
// s_stOsdOwner: a test may draw while the thread does not run), and the
// picture-control
// flags it writes (g_bVideoMute, g_bVideoPause, g_bWaitSpsVps, g_bPauseWait,
// g_bNeedIFrame when it serves it, g_bHdmiConnected).
//
// Polling without locks. A pass runs every 10 ms; when nothing changed it
// only compares words: the settings are copied under g_ConfigMutex only
// when the configuration's change count moved, the address texts under
// g_NetMutex only when the network's count moved, the encoder's address
// under g_OsdTextMutex only when its own count moved, and the output timing
// and the display's state come from lock-free copies of their owners. The
// output's restarts (switch-on, mute, unmute, pause, resume) hold
// g_MediaOutputMutex around their media calls, as every restart of the
// output does; the pause lets go of it while it waits up to 3 s for an I
// frame, so that a timing rebuild on another thread is not held up.
//
// Timers run on the playback's monotonic clock (stream_clock.h) in 64-bit
// milliseconds: a step of the wall clock moves none of them, and none wraps.
//
// Settings read here are taken as their meaning says: a mute or pause
// setting other than 1 is "off" (it is never handed on as a flag value, which
// the video path would read as "on"), and a video lost time of 0 or below
// never switches the output off.
#include "stream/osd.h"

#include "Media/hi_fb.h"
#include "Media/hi_media.h"
#include "config/config_attr.h"
#include "config/main_config.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "hdmichip/gsv.h"
#include "stream/media_ctrl.h"
#include "stream/nosignal.h"
#include "stream/rtsp_callbacks.h"
#include "stream/stream.h"
#include "stream/stream_clock.h"
#include "stream/stream_internal.h"
#include "stream/stream_thread.h"
#include "system/identity.h"
#include "system/network.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/prctl.h>

std::atomic<int32_t> g_bHdmiConnected{0};
char g_azRemoteIp[32];
char g_azShortcutText[128];
MAIN_RankedMutex g_OsdTextMutex{MAIN_LockRank::OSD_TEXT, "g_OsdTextMutex"};
std::atomic<int32_t> g_bShowShortcutInfo{0};

namespace {

MAIN_ThreadOwner s_stOsdOwner("the graphics layer and the output's TMDS switch");

// ---- drawing ----

constexpr uint16_t kGreen = 0x83E0;     // identity and shortcut text
constexpr uint16_t kClear = 0x0000;     // their background
constexpr uint16_t kNearWhite = 0xFFDD; // address block and status line
constexpr uint16_t kDarkGrey = 0xA108;  // their background (never seen: see below)
constexpr int32_t kLineChars = 128;
constexpr int32_t kMaxLines = 8;

// Counts the changes of g_azRemoteIp.
std::atomic<uint32_t> s_u32RemoteGeneration{0};

using Lines = OsdTextLine_S[kMaxLines];

// A line of at most `s32Max` characters of `pszText`.
void set_line(OsdTextLine_S& stLine, const char* pszText, int32_t s32Max)
{
    int32_t s32Len = static_cast<int32_t>(strnlen(pszText, kLineChars - 1));
    s32Len = std::max(0, std::min(s32Len, s32Max));
    memcpy(stLine.szText, pszText, static_cast<size_t>(s32Len));
    stLine.s32Len = s32Len;
}

int32_t longest(const Lines& lines, int32_t s32Count)
{
    int32_t s32Max = 0;
    for (int32_t i = 0; i < s32Count; ++i)
        s32Max = std::max(s32Max, lines[i].s32Len);
    return s32Max;
}

OsdTextBlock_S block(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t u16Text, uint16_t u16Bg, int32_t s32Size,
                     int32_t s32Lines, const Lines& lines)
{
    return OsdTextBlock_S{x0, y0, x1, y1, u16Text, u16Bg, s32Size, s32Lines, lines};
}

// The identity block: 64-pixel letters 32 wide from x = 32, as many as the
// layer's width holds.
void draw_id(int32_t s32W, Lines& lines)
{
    int32_t s32IdRx = 0;
    char azAlias[sizeof g_stConfigAttr.stDevAttr.alias] = {0};
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        s32IdRx = g_stConfigAttr.stManual.s32ID_RX;
        MAIN_StrCopy(azAlias, g_stConfigAttr.stDevAttr.alias);
    }
    char azText[2 * kLineChars]; // cut to a line by set_line
    int32_t s32Max = (s32W - 32) / 32;
    memset(lines, 0, sizeof lines);
    snprintf(azText, sizeof azText, "  ID: %03d", s32IdRx);
    set_line(lines[0], azText, s32Max);
    snprintf(azText, sizeof azText, "Name: %s", azAlias);
    set_line(lines[1], azText, s32Max);
    bool bSmall = s32W < 1024;
    OsdTextBlock_S b = block(0, 0, bSmall ? 100 : 200, bSmall ? 34 : 64, kGreen, kClear, 64, 2, lines);
    HI_FB_SetTitle(0, &b);
}

// The address block (bottom right) and the status line (bottom left).
//
// Their background corner (200, 84) lies above their origin at every output
// size, so no background is painted and the OSD is text alone over the
// picture; the dark grey of the design is kept in the block as it stands.
int draw_addresses(int32_t s32W, int32_t s32H, Lines& lines)
{
    char azIp[sizeof g_stNetServer.stConifg.azHostIP] = {0};
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        MAIN_StrCopy(azIp, g_stNetServer.stConifg.azHostIP);
    }
    char azRemote[sizeof g_azRemoteIp] = {0};
    int32_t enOsdStream = g_enOsdStream;
    if (enOsdStream != 0) {
        std::lock_guard<MAIN_RankedMutex> lock(g_OsdTextMutex);
        MAIN_StrCopy(azRemote, g_azRemoteIp);
    } else {
        MAIN_StrCopy(azRemote, "Unknown");
    }
    // The MAC text is written once at start-up, before this thread runs.
    const char* m = g_stNetServer.azMac;
    char azText[2 * kLineChars]; // cut to a line by set_line
    memset(lines, 0, sizeof lines);
    // The block grows to the left with its longest line: a line that would
    // push it off the layer is cut.
    int32_t s32Max = (s32W - 70) / 8;
    snprintf(azText, sizeof azText, "Fw: V%s", g_stDeviceInfo.azVersion);
    set_line(lines[0], azText, s32Max);
    snprintf(azText, sizeof azText, "Local IP: %s", azIp);
    set_line(lines[1], azText, s32Max);
    snprintf(azText, sizeof azText, "Remote IP: %s", azRemote);
    set_line(lines[2], azText, s32Max);
    snprintf(azText, sizeof azText, "ID: %c%c%c%c%c%c%c%c%c%c%c%c", m[0], m[1], m[3], m[4], m[6], m[7], m[9], m[10],
             m[12], m[13], m[15], m[16]);
    set_line(lines[3], azText, s32Max);
    int32_t s32L = longest(lines, 4);
    OsdTextBlock_S b = block(s32W - 70 - s32L * 8, s32H - 40 - 16 * 4, 200, 84, kNearWhite, kDarkGrey, 16, 4, lines);
    int s32Ret = HI_FB_SetTitle(0, &b);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_FB_SetTitle failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }

    memset(lines, 0, sizeof lines);
    set_line(lines[0], enOsdStream != 0 ? "Waiting for video source - standby" : "Trying to find the encoder...",
             kLineChars);
    b = block(70, s32H - 56, 200, 84, kNearWhite, kDarkGrey, 16, 1, lines);
    s32Ret = HI_FB_SetTitle(0, &b);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_FB_SetTitle failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    return 0;
}

// The shortcut text, right-aligned at the top; cut where it would start
// left of the layer.
void draw_shortcut(int32_t s32W, Lines& lines)
{
    char azText[sizeof g_azShortcutText] = {0};
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_OsdTextMutex);
        MAIN_StrCopy(azText, g_azShortcutText);
    }
    bool bLarge = s32W >= 1024;
    memset(lines, 0, sizeof lines);
    set_line(lines[0], azText, bLarge ? s32W / 16 - 6 : s32W / 8 - 3);
    int32_t n = lines[0].s32Len;
    OsdTextBlock_S b = bLarge ? block(s32W - (n + 6) * 16, 16, 200, 64, kGreen, kClear, 32, 1, lines)
                              : block(s32W - (n + 3) * 8, 8, 100, 34, kGreen, kClear, 16, 1, lines);
    HI_FB_SetTitle(0, &b);
}

} // namespace

void MAIN_Osd_SetRemoteIp(const char* pszIp)
{
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_OsdTextMutex);
        memset(g_azRemoteIp, 0, sizeof g_azRemoteIp);
        MAIN_StrCopy(g_azRemoteIp, pszIp != nullptr ? pszIp : "");
    }
    ++s_u32RemoteGeneration;
}

void MAIN_Osd_ShowShortcut(const char* pszText)
{
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_OsdTextMutex);
        memset(g_azShortcutText, 0, sizeof g_azShortcutText);
        MAIN_StrCopy(g_azShortcutText, pszText != nullptr ? pszText : "");
    }
    g_bShowShortcutInfo = 1;
}

int MAIN_Osd_FbStart(int32_t s32Index)
{
    s_stOsdOwner.Check();
    int s32Ret = HI_FB_Open(s32Index);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_FB_Start failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    return 0;
}

int MAIN_Osd_Off(void)
{
    s_stOsdOwner.Check();
    int s32Ret = HI_FB_Hide(0);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_FB_Hide failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    s32Ret = HI_FB_Stop(0);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_FB_Stop failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    return 0;
}

int MAIN_Osd_Draw(int32_t bShowId, int32_t bShowIp, int32_t bShowShortcut)
{
    s_stOsdOwner.Check();
    uint32_t u32W = 0;
    uint32_t u32H = 0;
    MAIN_Get_VoSize(&g_stMediaAttr, &u32W, &u32H);
    // The layer's width is a multiple of 16 pixels (1366 is drawn at 1360).
    u32W &= ~15u;
    int32_t s32W = static_cast<int32_t>(u32W);
    int32_t s32H = static_cast<int32_t>(u32H);
    MAIN_Log_Printf("[%s]: s32W %d s32H %d\n", s32W, s32H);

    int s32Ret = HI_FB_Stop(0);
    if (s32Ret != 0)
        MAIN_Log_Printf("[%s]: HI_FB_Stop failed with %#x!\n", static_cast<unsigned>(s32Ret));
    s32Ret = HI_FB_Start(0, u32W, u32H);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_FB_Start failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    Lines lines{};
    if (bShowId != 0)
        draw_id(s32W, lines);
    if (bShowIp != 0 && draw_addresses(s32W, s32H, lines) != 0)
        return -1;
    if (bShowShortcut != 0)
        draw_shortcut(s32W, lines);
    s32Ret = HI_FB_Show(0);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_FB_Show failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    return 0;
}

namespace {

// ---- the thread ----

constexpr const char kThreadFn[] = "MAIN_Osd_Thread";
constexpr int32_t kTxPort = 4;
constexpr int64_t kIdShowMs = 89999;      // the identity of OSD mode 2 goes after more than this
constexpr int64_t kShortcutShowMs = 4999; // the shortcut text goes after more than this
constexpr uint32_t kPollMs = 10;
constexpr int kPauseTries = 30;    // 100 ms each: how long a pause waits for its I frame
constexpr int32_t kSyncUnset = 28; // the last timing before the first pass
constexpr int32_t kOsdMode2 = 2;   // identity for 90 s after the mode was set

// The settings the thread acts on, copied under the configuration lock.
struct Settings {
    int32_t s32IdRx = 0;
    int32_t s32IdTx = 0;
    int32_t s32OsdMode = 0;
    int32_t s32Rotate = 0;
    int32_t bOutput = 1;
    int32_t bMute = 0;  // 1 or 0
    int32_t bPause = 0; // 1 or 0
    int32_t s32LostMin = 0;
    MEDIA_VIDEO_CSC_S stCsc{};
    char azAlias[sizeof g_stConfigAttr.stDevAttr.alias] = {0};
};

// The thread's state across passes (initial values as the thread starts).
struct Osd {
    uint32_t u32ConfigSeen = 0;
    Settings cfg;

    int32_t s32LastMode = -1; // the first pass always redraws
    int32_t s32LastIdRx = 0;
    char azAlias[sizeof g_stConfigAttr.stDevAttr.alias] = {0};
    int32_t bLastShowIp = 0;
    int32_t s32LastOsdStream = 2;
    int32_t s32LastSync = kSyncUnset;
    bool bNetSeen = false;
    uint32_t u32NetSeen = 0;
    char azIp[32] = {0};
    char azMask[32] = {0};
    char azGw[32] = {0};
    bool bRemoteSeen = false;
    uint32_t u32RemoteSeen = 0;
    char azRemote[32] = {0};
    bool bIdRunning = false;
    int64_t s64IdStartMs = 0;
    bool bShortcutRunning = false;
    int64_t s64ShortcutStartMs = 0;
    int32_t s32LastRotate = -1; // the first pass applies the rotation
    int64_t s64LastPlayMs = 0;

    int32_t bOutputOn = 1; // as far as this thread switched it
    int32_t bSignalOpen = 1;
    int32_t bVideoOutputChangeOn = 0;
    int32_t s32LastIdTx = -1;
    int32_t bVideoMute = 0;
    int32_t bMuteChange = 0;
    int32_t bVideoPause = 0;
    int32_t bPauseChange = 0;
};

MAIN_StreamThread s_thread;

int64_t now_ms()
{
    return MAIN_Stream_NowUs() / 1000;
}

Settings read_settings()
{
    Settings s;
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    const CONFIG_ATTR_S& c = g_stConfigAttr;
    s.s32IdRx = c.stManual.s32ID_RX;
    s.s32IdTx = c.stManual.s32ID_TX;
    s.s32OsdMode = c.stManual.osdmode;
    s.s32Rotate = c.stManual.rotatemode;
    s.bOutput = c.stManual.bVideoOutput;
    s.bMute = c.stManual.bVideoMute == 1 ? 1 : 0;
    s.bPause = c.stManual.bVideoPause == 1 ? 1 : 0;
    s.s32LostMin = c.stMisc.signaltimeout;
    const CONFIG_OUT_ATTR_S& o = c.stOutAttr;
    s.stCsc = MEDIA_VIDEO_CSC_S{static_cast<uint32_t>(o.luma), static_cast<uint32_t>(o.contrast),
                                static_cast<uint32_t>(o.hue), static_cast<uint32_t>(o.saturation)};
    MAIN_StrCopy(s.azAlias, c.stDevAttr.alias);
    return s;
}

// Takes the settings again when the configuration changed since the last look.
void refresh_settings(Osd& o)
{
    uint32_t u32Gen = MAIN_CONFIG_Generation();
    if (u32Gen == o.u32ConfigSeen)
        return;
    o.u32ConfigSeen = u32Gen;
    o.cfg = read_settings();
}

int32_t id_flag(const Osd& o)
{
    if (o.cfg.s32OsdMode != kOsdMode2)
        return o.cfg.s32OsdMode;
    return o.bIdRunning ? 1 : 0;
}

// The box's address texts, copied when the network's count moved; true when
// they differ from the saved ones (which then take them).
bool local_ip_changed(Osd& o)
{
    uint32_t u32Gen = MAIN_Net_AddrGeneration();
    if (o.bNetSeen && u32Gen == o.u32NetSeen)
        return false;
    o.bNetSeen = true;
    o.u32NetSeen = u32Gen;
    char azIp[32];
    char azMask[32];
    char azGw[32];
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        const MAIN_NET_ADDR_S& a = g_stNetServer.stConifg;
        MAIN_StrCopy(azIp, a.azHostIP);
        MAIN_StrCopy(azMask, a.azNetmask);
        MAIN_StrCopy(azGw, a.azGateway);
    }
    if (strcmp(azIp, o.azIp) == 0 && strcmp(azMask, o.azMask) == 0 && strcmp(azGw, o.azGw) == 0)
        return false;
    MAIN_StrCopy(o.azIp, azIp);
    MAIN_StrCopy(o.azMask, azMask);
    MAIN_StrCopy(o.azGw, azGw);
    return true;
}

bool remote_ip_changed(Osd& o)
{
    uint32_t u32Gen = s_u32RemoteGeneration.load();
    if (o.bRemoteSeen && u32Gen == o.u32RemoteSeen)
        return false;
    o.bRemoteSeen = true;
    o.u32RemoteSeen = u32Gen;
    char azRemote[sizeof g_azRemoteIp];
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_OsdTextMutex);
        MAIN_StrCopy(azRemote, g_azRemoteIp);
    }
    if (strcmp(azRemote, o.azRemote) == 0)
        return false;
    MAIN_StrCopy(o.azRemote, azRemote);
    return true;
}

// A pass begins by keeping the OSD in step with what it shows. Returns g_enOsdStream
// as read in this pass, or -1 when it was not read.
int32_t step_redraw(Osd& o, int32_t bShowIp)
{
    const Settings& c = o.cfg;
    bool bChanged = false;
    if (c.s32OsdMode != o.s32LastMode) {
        MAIN_Log_Printf("[%s]: osd mode change\n");
        o.bIdRunning = c.s32OsdMode == kOsdMode2;
        o.s64IdStartMs = now_ms();
        bChanged = true;
    }
    if (c.s32IdRx != o.s32LastIdRx)
        bChanged = true;
    if (strcmp(c.azAlias, o.azAlias) != 0) {
        MAIN_StrCopy(o.azAlias, c.azAlias);
        bChanged = true;
    }
    if (bShowIp != o.bLastShowIp) {
        MAIN_Log_Printf("[%s]: osd show ip change bshowipinfo %d\n", bShowIp);
        bChanged = true;
    }
    if (g_bShowShortcutInfo.exchange(0) != 0) {
        printf("osd show ip change bShowShortcutInfo %d\n", 1);
        o.s64ShortcutStartMs = now_ms();
        o.bShortcutRunning = true;
        bChanged = true;
    }
    int32_t s32Sync = static_cast<int32_t>(MAIN_Media_VoSyncNow());
    if (s32Sync != o.s32LastSync) {
        MAIN_Log_Printf("[%s]: osd intf sync change %d\n", s32Sync);
        bChanged = true;
    }
    o.s32LastSync = s32Sync;
    int32_t enOsdStream = -1;
    if (bShowIp == 1) {
        enOsdStream = g_enOsdStream;
        if (enOsdStream != o.s32LastOsdStream) {
            MAIN_Log_Printf("[%s]: osd stream osd change %d\n", enOsdStream);
            bChanged = true;
        }
        if (local_ip_changed(o)) {
            MAIN_Log_Printf("[%s]: osd local ip change\n");
            bChanged = true;
        }
        // While no encoder is found its address is not followed.
        if (enOsdStream != 0 && remote_ip_changed(o)) {
            MAIN_Log_Printf("[%s]: osd remote ip change\n");
            bChanged = true;
        }
    }
    if (bChanged) {
        MAIN_Log_Printf("[%s]: osd change\n");
        int32_t bId = id_flag(o);
        if (bId == 0 && bShowIp == 0 && !o.bShortcutRunning)
            MAIN_Osd_Off();
        else
            MAIN_Osd_Draw(bId, bShowIp, o.bShortcutRunning ? 1 : 0);
    }
    return enOsdStream;
}

// The ends of the timed displays.
void step_timers(Osd& o, int32_t bShowIp)
{
    if (o.bIdRunning && now_ms() - o.s64IdStartMs > kIdShowMs) {
        MAIN_Osd_Draw(0, bShowIp, o.bShortcutRunning ? 1 : 0);
        o.bIdRunning = false;
    }
    if (o.bShortcutRunning && now_ms() - o.s64ShortcutStartMs > kShortcutShowMs) {
        MAIN_Osd_Draw(id_flag(o), bShowIp, 0);
        o.bShortcutRunning = false;
    }
}

// The rotation, set again after the decoder channel was made anew.
void step_rotate(Osd& o)
{
    if (g_bRotateReset.exchange(0) != 0) {
        MAIN_Log_Printf("[%s]: %s: Rotate is Reseted,need to set back\n", kThreadFn);
        // A rotation of 0 is what a new channel has: only others are set again.
        o.s32LastRotate = 0;
    }
    int32_t s32Mode = o.cfg.s32Rotate;
    if (s32Mode != o.s32LastRotate) {
        const MAIN_MEDIA_ATTR_S& m = g_stMediaAttr;
        for (uint32_t c = 0; c < m.u32VpssChnCnt; ++c) {
            MAIN_Log_Printf("[%s]: set rotate grp %d chn %d mode %d\n", m.VpssGrp, static_cast<int>(c), s32Mode);
            HI_Media_Vdec_SetRotate(m.VpssGrp, static_cast<int32_t>(c), static_cast<uint32_t>(s32Mode));
        }
    }
    o.s32LastRotate = s32Mode;
}

// The output comes back: TMDS on, the video output restarted (twice, as at
// start-up), the picture settings applied again, groups and decoder reset.
void switch_on(Osd& o)
{
    s_stOsdOwner.Check();
    MAIN_Log_Printf("[%s]: 1. signalopen %d videooutput %d\n", 1, 0);
    GSV_TxTmdsOn(kTxPort);
    MAIN_MEDIA_ATTR_S& m = g_stMediaAttr;
    MEDIA_VIDEO_CSC_S stCsc = o.cfg.stCsc;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_MediaOutputMutex);
        MAIN_Log_Printf("[%s]: %s: HI_Media_Vo_Stop\n", kThreadFn);
        HI_Media_Vo_Stop(m.VoDev);
        MAIN_Stream_SleepMs(10);
        HI_Media_Vo_ClearChn(m.VoDev, m.VoChn);
        MAIN_Log_Printf("[%s]: %s: HI_Media_Vo_Start\n", kThreadFn);
        HI_Media_Vo_Start(m.VoDev, &m.stVoAttr);
        MAIN_Log_Printf("[%s]: %s: HI_Media_Vo_Stop\n", kThreadFn);
        HI_Media_Vo_Stop(m.VoDev);
        MAIN_Log_Printf("[%s]: %s: HI_Media_Vo_Start\n", kThreadFn);
        HI_Media_Vo_Start(m.VoDev, &m.stVoAttr);
        HI_Media_Vo_SetVideoCSC(m.VoDev, m.VoChn, &stCsc);
        HI_Media_Vo_GetVideoCSC(m.VoDev, &stCsc);
        MAIN_Log_Printf("[%s]: %s: get csc %d %d %d %d\n", kThreadFn, static_cast<int>(stCsc.u32Luma),
                        static_cast<int>(stCsc.u32Contrast), static_cast<int>(stCsc.u32Hue),
                        static_cast<int>(stCsc.u32Saturation));
        HI_Media_Vpss_ResetGrp(0);
        HI_Media_Vpss_ResetGrp(1);
        HI_Media_Vdec_Reset(m.VdecChn);
    }
    // The restarted picture is muted and paused again further on in the pass.
    if (o.cfg.bMute == 1) {
        MAIN_Log_Printf("[%s]: set bVideoMute HI_FALSE,1\n");
        o.bVideoMute = 0;
    }
    if (o.cfg.bPause == 1) {
        MAIN_Log_Printf("[%s]: set bPauseChange HI_TRUE,1\n");
        o.bPauseChange = 1;
    }
}

// The output supervisor: video loss and the output setting.
void step_output(Osd& o)
{
    s_stOsdOwner.Check();
    const Settings& c = o.cfg;
    int64_t s64Now = now_ms();
    if (g_bPlaying != 0 || c.s32LostMin <= 0) {
        o.s64LastPlayMs = s64Now;
    } else if (s64Now - o.s64LastPlayMs > int64_t{c.s32LostMin} * 60000 || o.bSignalOpen == 0) {
        if (o.bOutputOn == 1) {
            MAIN_Log_Printf("[%s]: 3. signalopen %d videooutput %d\n", 0, 1);
            GSV_TxTmdsOff(kTxPort);
            o.bOutputOn = 0;
        }
        o.bSignalOpen = 0;
        o.bVideoOutputChangeOn = 0;
        return;
    }
    o.bVideoOutputChangeOn = 0;
    if (c.bOutput == 0) {
        if (o.bOutputOn == 1) {
            MAIN_Log_Printf("[%s]: 2. signalopen %d videooutput %d\n", 1, 1);
            GSV_TxTmdsOff(kTxPort);
            o.bOutputOn = 0;
        }
    } else if (o.bOutputOn == 0) {
        switch_on(o);
        o.bOutputOn = 1;
        o.bVideoOutputChangeOn = 1;
    }
    o.bSignalOpen = 1;
}

bool still_looping()
{
    return g_enStreamState == MAIN_STATE_LOOP;
}

void mute_sequence()
{
    const MAIN_MEDIA_ATTR_S& m = g_stMediaAttr;
    g_bVideoMute = 1;
    std::lock_guard<MAIN_RankedMutex> lock(g_MediaOutputMutex);
    HI_Media_VDEC_StopRecvStream(m.VdecChn);
    MAIN_Log_Printf("[%s]: %s: reset grp 0 ret %x\n", kThreadFn, static_cast<unsigned>(HI_Media_Vpss_ResetGrp(0)));
    MAIN_Log_Printf("[%s]: %s: reset grp 1 ret %x\n", kThreadFn, static_cast<unsigned>(HI_Media_Vpss_ResetGrp(1)));
    HI_Media_Vdec_ResetChn(m.VdecChn);
    MAIN_Stream_SleepMs(200);
    HI_Media_Vo_ClearChn(m.VoDev, m.VoChn);
}

void unmute_sequence(Osd& o)
{
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_MediaOutputMutex);
        HI_Media_VDEC_StartRecvStream(g_stMediaAttr.VdecChn);
    }
    g_bVideoMute = o.bVideoMute;
    g_bWaitSpsVps = 1;
    o.bVideoOutputChangeOn = 1;
    // The restarted picture is paused again by step_pause, on its first I frame.
    if (o.cfg.bPause == 1) {
        g_bVideoPause = 0;
        MAIN_Log_Printf("[%s]: [%s,%d]bVideoPause=%d\n", kThreadFn, __LINE__, 0);
        o.bVideoPause = 0;
    }
}

// The mute setting, applied while the stream plays.
void step_mute(Osd& o, int32_t s32IdTx)
{
    const Settings& c = o.cfg;
    int32_t base = 0;
    if (s32IdTx != o.s32LastIdTx || o.bMuteChange == 1) {
        if (s32IdTx != o.s32LastIdTx) {
            MAIN_Log_Printf("[%s]: [%s]TX ID Change and MAIN_STATE_LOOP\n", kThreadFn);
            o.bPauseChange = 1;
        }
        MAIN_Log_Printf("[%s]: g_stConfigAttr.stManual.bVideoMute %d,bVideoMute %d\n", c.bMute, o.bVideoMute);
        o.bMuteChange = c.bMute;
        if (c.bMute == 1) {
            if (!still_looping())
                return;
            MAIN_Log_Printf("[%s]: deal mute,2\n");
            if (o.bOutputOn != 1) {
                o.bMuteChange = 0;
                return;
            }
            // Muted again even when it already was: a new source or
            // stream brings pictures that must not show.
            MAIN_Log_Printf("[%s]: [%s,%d]bVideoMute %d\n", kThreadFn, __LINE__, 0);
            base = 0;
        } else {
            if (!(o.bVideoMute == 1 && c.bMute == 0)) {
                o.bMuteChange = 0;
                return;
            }
            if (!still_looping()) {
                o.bMuteChange = 1;
                return;
            }
            MAIN_Log_Printf("[%s]: deal mute,3\n");
            base = 1;
        }
    } else {
        base = o.bVideoMute;
    }
    if (base == c.bMute || o.bOutputOn == 0) {
        o.bVideoMute = base;
        o.bMuteChange = 0;
        return;
    }
    o.bVideoMute = c.bMute;
    MAIN_Log_Printf("[%s]: [%s,%d]bVideoMute=%d\n", kThreadFn, __LINE__, c.bMute);
    if (c.bMute == 1)
        mute_sequence();
    else
        unmute_sequence(o);
    o.bMuteChange = 0;
}

void pause_sequence(Osd& o)
{
    const Settings& c = o.cfg;
    if (o.bVideoOutputChangeOn == 1) {
        // The picture was restarted in this pass: it is paused on its first
        // fresh I frame, not on whatever was shown before.
        MAIN_Log_Printf("[%s]: bVideoOutputChangeOn,wait for new video on,g_bVideoOutput=%d,g_bVideoMute=%d,"
                        "g_bVideoPause=%d\n",
                        c.bOutput, g_bVideoMute.load(), g_bVideoPause.load());
        MAIN_Log_Printf("[%s]: bVideoOutputChangeOn,HI_Media_VoResume\n");
        {
            std::lock_guard<MAIN_RankedMutex> lock(g_MediaOutputMutex);
            HI_Media_VoResume(0, 0);
        }
        g_bNeedIFrame = 1;
        g_bWaitSpsVps = 1;
        g_bPauseWait = 1;
        for (int i = 0; i < kPauseTries; ++i) {
            if (g_bPauseWait == 2) {
                MAIN_Log_Printf("[%s]: [%s]know get I frame\n", kThreadFn);
                break;
            }
            MAIN_Stream_SleepMs(100);
        }
    }
    g_bVideoPause = 1;
    MAIN_Stream_SleepMs(10);
    MAIN_Log_Printf("[%s]: HI_Media_VoPause\n");
    MAIN_Stream_SleepMs(100);
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_MediaOutputMutex);
        HI_Media_VoPause(0, 0);
    }
    o.bVideoPause = 1;
    g_bPauseWait = 0;
}

void resume_sequence(Osd& o)
{
    MAIN_Log_Printf("[%s]: HI_Media_VoResume\n");
    g_bNeedIFrame = 1;
    g_bWaitSpsVps = 1;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_MediaOutputMutex);
        HI_Media_VoResume(0, 0);
    }
    MAIN_Stream_SleepMs(10);
    o.bVideoPause = o.cfg.bPause;
    g_bVideoPause = o.cfg.bPause;
}

// The pause setting, applied while the stream plays, the output is
// on and the picture is not muted.
void step_pause(Osd& o)
{
    const Settings& c = o.cfg;
    if (o.bPauseChange == 1) {
        MAIN_Log_Printf("[%s]: g_stConfigAttr.stManual.bVideoPause %d,bVideoPause %d\n", c.bPause, o.bVideoPause);
        if (c.bPause == 1) {
            if (!still_looping())
                return;
            MAIN_Log_Printf("[%s]: deal pause,2\n");
            MAIN_Log_Printf("[%s]: [%s,%d]bVideoPause=%d\n", kThreadFn, __LINE__, 0);
            o.bVideoOutputChangeOn = 1;
            o.bVideoPause = 0;
            g_bVideoPause = 0;
        } else {
            if (!(o.bVideoPause == 1 && c.bPause == 0)) {
                o.bPauseChange = 0;
                return;
            }
            if (!still_looping())
                return;
            MAIN_Log_Printf("[%s]: deal pause,3\n");
        }
    }
    o.bPauseChange = 0;
    if (o.bVideoPause == c.bPause || o.bOutputOn == 0 || c.bMute != 0)
        return;
    MAIN_Log_Printf("[%s]: [%s,%d]bVideoPause=%d\n", kThreadFn, __LINE__, c.bPause);
    if (c.bPause == 1)
        pause_sequence(o);
    else
        resume_sequence(o);
}

// The end of a pass: the I-frame request, the display's state, the pause between
// passes and the values this pass leaves for the next.
void step_end(Osd& o, int32_t bShowIp, int32_t enOsdStream, int32_t s32IdTx)
{
    if (g_bNeedIFrame.exchange(0) == 1)
        MAIN_Request_IFrame(&g_stProtoClient, &g_stStreamReq);
    g_bHdmiConnected = GSV_PeekTxSinkState(kTxPort) == 1 ? 1 : 0;
    MAIN_Stream_SleepMs(kPollMs);
    o.s32LastIdRx = o.cfg.s32IdRx;
    o.s32LastIdTx = s32IdTx;
    if (enOsdStream >= 0)
        o.s32LastOsdStream = enOsdStream;
    o.bLastShowIp = bShowIp;
    o.s32LastMode = o.cfg.s32OsdMode;
}

void run_pass(Osd& o)
{
    refresh_settings(o);
    int32_t bShowIp = g_bShowIpInfo;
    int32_t enOsdStream = step_redraw(o, bShowIp);
    step_timers(o, bShowIp);
    step_rotate(o);
    step_output(o);
    int32_t s32IdTx = -1;
    if (still_looping()) {
        s32IdTx = o.cfg.s32IdTx;
        step_mute(o, s32IdTx);
        step_pause(o);
    }
    step_end(o, bShowIp, enOsdStream, s32IdTx);
}

} // namespace

void* MAIN_Osd_Thread(void* pArg)
{
    (void)pArg;
    prctl(PR_SET_NAME, "osdThread");
    s_stOsdOwner.Claim();
    auto o = std::make_unique<Osd>();
    MAIN_Osd_FbStart(0);
    o->u32ConfigSeen = MAIN_CONFIG_Generation();
    o->cfg = read_settings();
    o->s32LastIdRx = o->cfg.s32IdRx;
    MAIN_StrCopy(o->azAlias, o->cfg.azAlias);
    o->s64LastPlayMs = now_ms();
    while (s_thread.Running())
        run_pass(*o);
    s_stOsdOwner.Release();
    return nullptr;
}

int MAIN_OSD_Start(void)
{
    return s_thread.Start(MAIN_Osd_Thread);
}

int MAIN_OSD_Stop(void)
{
    return s_thread.Stop();
}
