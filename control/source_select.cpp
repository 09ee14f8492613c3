// The source-selection callbacks: which encoder's picture the box shows (the
// video matrix) and which encoders its serial, IR and USB links follow; the
// fixed sources, the clears and the getters. A setter changes the
// configuration, re-points the matching extension client and arms the
// delayed save; it never starts or stops a stream: the stream thread sees the
// new video source on its next pass.
//
// Threads: "protocolServer", and the key, IR remote, RS-232 command, web and
// KVM threads that call the plain setters directly. The video selection and
// the video wall are written under g_MatrixMutex and g_ConfigMutex (in this
// order), every other field under g_ConfigMutex alone; a client's target
// under the client's own mutex (peripheral/soip2.h), taken with no other lock
// held; MAIN_CONFIG_Update with no lock held. Owns nothing.
//
// Source ids come from the network and end up in the ini file and in the
// extension clients: a setter takes only a decimal id, 12 hexadecimal digits
// or "All_TX", and leaves everything as it was for any other text.
#include "control/app_callbacks.h"

#include "config/config_attr.h"
#include "config/main_config.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "peripheral/soip2.h"
#include "stream/stream.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

const char s_azNoSource[] = "000000000000";
constexpr int32_t ENCODER_ID_MAX = 762;
static_assert(sizeof CONFIG_MATRIX_SRC_S::id == sizeof MAIN_VIDEOWALL_S::id, "one size for every source id");

// The argument's id as a terminated text (a caller may fill all 32 bytes).
struct SourceId {
    explicit SourceId(const PROTOCOL_SOURCE_S* pstSource) { MAIN_StrCopy(azText, pstSource->txid); }
    char azText[sizeof PROTOCOL_SOURCE_S::txid] = {0};
};

bool all_digits(const char* pszText, bool bHex)
{
    for (; *pszText != '\0'; ++pszText) {
        const int c = static_cast<unsigned char>(*pszText);
        if ((bHex ? isxdigit(c) : isdigit(c)) == 0)
            return false;
    }
    return true;
}

// A decimal encoder id ("0" included; one above 762 is refused by the range
// test), a device id of 12 hexadecimal digits, or "All_TX".
bool id_valid(const char* pszId)
{
    if (pszId[0] == '\0')
        return false;
    return strcmp(pszId, "All_TX") == 0 || all_digits(pszId, false) || (strlen(pszId) == 12 && all_digits(pszId, true));
}

bool refused(const char* pszFunc, const SourceId& id)
{
    if (id_valid(id.azText))
        return false;
    MAIN_Log_Limited("[%s]: %s: source id refused\n", pszFunc);
    return true;
}

// The number of an id: the decimal number at its start (blanks and a sign
// allowed), 0 for a text that does not start with one; held to 32 bits.
int32_t id_number(const char* pszId)
{
    long long n = strtoll(pszId, nullptr, 10);
    if (n > INT32_MAX)
        return INT32_MAX;
    if (n < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(n);
}

// Also true for every negative number.
bool above_range(int32_t n)
{
    return static_cast<uint32_t>(n) > static_cast<uint32_t>(ENCODER_ID_MAX);
}

// ---- video ----

using FixWord = int32_t CONFIG_MISC_ATTR_S::*;

// Sets a fix word; true when it changed.
bool set_fix(FixWord pFix, int32_t n)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    if (g_stConfigAttr.stMisc.*pFix == n)
        return false;
    g_stConfigAttr.stMisc.*pFix = n;
    return true;
}

int32_t fix_word(FixWord pFix)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    return g_stConfigAttr.stMisc.*pFix;
}

struct VideoState {
    bool bFixed;
    bool bWall;
    bool bSame;     // the video matrix has this source
    bool bWallSame; // the video wall has this source
};

VideoState video_state(const char* pszId)
{
    std::lock_guard<MAIN_RankedMutex> matrix(g_MatrixMutex);
    std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
    const CONFIG_ATTR_S& cfg = g_stConfigAttr;
    return VideoState{cfg.stMisc.videofixsource != 0, cfg.stVideoWall.valid != 0,
                      cfg.stVideoMatrix.valid == 1 && strcmp(cfg.stVideoMatrix.id, pszId) == 0,
                      strcmp(cfg.stVideoWall.id, pszId) == 0};
}

void set_tx_number(int32_t n)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    g_stConfigAttr.stManual.s32ID_TX = n;
}

// The video matrix takes the source and the box leaves video-wall mode (the
// wall keeps its layout). `bNewName`: the stream thread shows the new
// source's name; `bWaitStream`: the extension clients that follow the video
// wait for the next discovery.
void select_video(uint8_t u8Flag, const char* pszId, bool bNewName, bool bWaitStream)
{
    std::lock_guard<MAIN_RankedMutex> matrix(g_MatrixMutex);
    std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
    CONFIG_ATTR_S& cfg = g_stConfigAttr;
    cfg.stVideoMatrix.valid = u8Flag;
    memset(cfg.stVideoMatrix.id, 0, sizeof cfg.stVideoMatrix.id);
    MAIN_StrCopy(cfg.stVideoMatrix.id, pszId);
    cfg.stVideoWall.valid = 0;
    if (bNewName)
        g_bNewDevId = 1;
    if (bWaitStream)
        g_bStreamUp = 0;
}

// "matrix set v2" and "v3": a fixed source or a video wall keeps the picture;
// v2 also refreshes the source's name, and releases the extension clients
// only after the next discovery.
int set_matrix_unless_fixed(const char* pszFunc, const PROTOCOL_SOURCE_S* pstSource, bool bV2)
{
    SourceId id(pstSource);
    int32_t n = id_number(id.azText);
    printf("%s: txid %d\n", pszFunc, n);
    fflush(stdout);
    if (refused(pszFunc, id))
        return -1;
    VideoState st = video_state(id.azText);
    if (st.bFixed) {
        MAIN_Log_Printf("[%s]: %s: video fix, return\n", pszFunc);
        return 0;
    }
    if (st.bWall) {
        MAIN_Log_Printf("[%s]: %s: video wall, return\n", pszFunc);
        return 0;
    }
    if (st.bSame) {
        if (bV2)
            g_bNewDevId = 1;
        return 0;
    }
    if (above_range(n)) {
        printf("s32ID_TX out of range,tmp=%d\n", n);
        fflush(stdout);
        return -1;
    }
    set_tx_number(n);
    select_video(pstSource->flag, id.azText, bV2, bV2);
    MAIN_CONFIG_Update();
    return 0;
}

// ---- serial, IR and USB ----

struct Side {
    CONFIG_MATRIX_SRC_S CONFIG_ATTR_S::*pSelection;
    FixWord pFix;
    SOIP2_CLIENT_S* pstClient;
    bool bAlwaysRepoint; // the IR link reconnects even for the source it has
};

const Side s_stSerial{&CONFIG_ATTR_S::stSerialMatrix, &CONFIG_MISC_ATTR_S::serialfixsource, &g_stUartClient, false};
const Side s_stIr{&CONFIG_ATTR_S::stIrMatrix, &CONFIG_MISC_ATTR_S::irfixsource, &g_stIrClient, true};
const Side s_stUsb{&CONFIG_ATTR_S::stUsbMatrix, &CONFIG_MISC_ATTR_S::usbfixsource, &g_stKvmClient, false};

enum class SideSet {
    PLAIN, // releases a fixed source
    V2,    // the caller has checked that none is fixed
    FIX,   // fixes the source to the id's number
};

// Stores the selection (rewritten and saved every time) and re-points the
// client. Never fails.
void side_select(const Side& side, uint8_t u8Flag, const char* pszId, SideSet enHow, bool bDropQueued)
{
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        int32_t& s32Fix = g_stConfigAttr.stMisc.*side.pFix;
        if (enHow == SideSet::PLAIN)
            s32Fix = 0;
        else if (enHow == SideSet::FIX)
            s32Fix = id_number(pszId);
        CONFIG_MATRIX_SRC_S& sel = g_stConfigAttr.*side.pSelection;
        sel.valid = u8Flag;
        memset(sel.id, 0, sizeof sel.id);
        MAIN_StrCopy(sel.id, pszId);
    }
    // The keyboard and mouse frames still queued were made for the old
    // encoder; the list's lock is taken before, not inside, the client's.
    if (bDropQueued && MAIN_Soip2Target_Is(side.pstClient, pszId) == 0)
        MAIN_UsbNetSend_ClearList();
    MAIN_Soip2Target_Set(side.pstClient, pszId, side.bAlwaysRepoint ? 0 : 1);
    MAIN_CONFIG_Update();
}

// The link goes idle and follows the video source from the next discovery.
void side_clear(const Side& side)
{
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        CONFIG_MATRIX_SRC_S& sel = g_stConfigAttr.*side.pSelection;
        sel.valid = 0;
        memset(sel.id, 0, sizeof sel.id);
        MAIN_StrCopy(sel.id, s_azNoSource);
    }
    MAIN_Soip2Target_Set(side.pstClient, s_azNoSource, 0);
    MAIN_CONFIG_Update();
}

void fill_source(const CONFIG_MATRIX_SRC_S& sel, PROTOCOL_SOURCE_S* pstSource)
{
    pstSource->flag = sel.valid == 1 ? 1 : 0;
    MAIN_StrCopy(pstSource->txid, sel.id);
}

void side_get(const Side& side, PROTOCOL_SOURCE_S* pstSource)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    fill_source(g_stConfigAttr.*side.pSelection, pstSource);
}

} // namespace

int Main_Protocolserver_ongetMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    std::lock_guard<MAIN_RankedMutex> matrix(g_MatrixMutex);
    std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
    fill_source(g_stConfigAttr.stVideoMatrix, pstSource);
    return 0;
}

// A plain "matrix set" always releases a fixed video source, even when it
// then changes nothing else.
int Main_Protocolserver_onsetMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    SourceId id(pstSource);
    if (refused(__func__, id))
        return -1;
    if (set_fix(&CONFIG_MISC_ATTR_S::videofixsource, 0))
        MAIN_CONFIG_Update();
    if (video_state(id.azText).bSame)
        return 0;
    int32_t n = id_number(id.azText);
    MAIN_Log_Printf("[%s]: %s: txid %d\n", __func__, n);
    if (above_range(n)) {
        MAIN_Log_Printf("[%s]: s32ID_TX out of range,tmp=%d\n", n);
        return -1;
    }
    set_tx_number(n);
    select_video(pstSource->flag, id.azText, false, true);
    MAIN_CONFIG_Update();
    return 0;
}

int Main_Protocolserver_onsetMatrixV2(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    return set_matrix_unless_fixed(__func__, pstSource, true);
}

int Main_Protocolserver_onsetMatrixV3(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    return set_matrix_unless_fixed(__func__, pstSource, false);
}

// Fixes the video source to the id's number, first of all and whatever the
// number (so "0" releases the fix, then fails). During a video wall the wall
// shows the new source and keeps its layout.
int Main_Protocolserver_onsetFixMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    SourceId id(pstSource);
    if (refused(__func__, id))
        return -1;
    int32_t n = id_number(id.azText);
    if (set_fix(&CONFIG_MISC_ATTR_S::videofixsource, n))
        MAIN_CONFIG_Update();
    VideoState st = video_state(id.azText);
    if (st.bSame || (st.bWall && st.bWallSame))
        return 0;
    MAIN_Log_Printf("[%s]: %s: txid %d\n", __func__, n);
    if (n < 1 || n > ENCODER_ID_MAX) {
        MAIN_Log_Printf("[%s]: s32ID_TX out of range,tmp=%d\n", n);
        return -1;
    }
    set_tx_number(n);
    {
        std::lock_guard<MAIN_RankedMutex> matrix(g_MatrixMutex);
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        CONFIG_ATTR_S& cfg = g_stConfigAttr;
        char* pszTarget = cfg.stVideoWall.valid != 0 ? cfg.stVideoWall.id : cfg.stVideoMatrix.id;
        memset(pszTarget, 0, sizeof cfg.stVideoMatrix.id);
        MAIN_StrCopy(pszTarget, sizeof cfg.stVideoMatrix.id, id.azText);
        if (cfg.stVideoWall.valid == 0)
            cfg.stVideoMatrix.valid = 1;
    }
    MAIN_CONFIG_Update();
    return 0;
}

int Main_Protocolserver_onclearMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    (void)pstSource;
    {
        std::lock_guard<MAIN_RankedMutex> matrix(g_MatrixMutex);
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        CONFIG_MATRIX_SRC_S& sel = g_stConfigAttr.stVideoMatrix;
        sel.valid = 0;
        memset(sel.id, 0, sizeof sel.id);
        MAIN_StrCopy(sel.id, s_azNoSource);
    }
    MAIN_CONFIG_Update();
    return 0;
}

int Main_Protocolserver_ongetSerialMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    side_get(s_stSerial, pstSource);
    return 0;
}

int Main_Protocolserver_onsetSerialMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    SourceId id(pstSource);
    if (refused(__func__, id))
        return 0;
    MAIN_Log_Printf("[%s]: %s\n", __func__);
    side_select(s_stSerial, pstSource->flag, id.azText, SideSet::PLAIN, false);
    return 0;
}

int Main_Protocolserver_onsetSerialMatrixV2(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    SourceId id(pstSource);
    if (refused(__func__, id))
        return 0;
    if (fix_word(s_stSerial.pFix) != 0) {
        MAIN_Log_Printf("[%s]: %s: Serial fix, return\n", __func__);
        return 0;
    }
    MAIN_Log_Printf("[%s]: %s\n", __func__);
    side_select(s_stSerial, pstSource->flag, id.azText, SideSet::V2, false);
    return 0;
}

int Main_Protocolserver_onsetFixSerialMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    SourceId id(pstSource);
    if (refused(__func__, id))
        return 0;
    side_select(s_stSerial, pstSource->flag, id.azText, SideSet::FIX, false);
    return 0;
}

int Main_Protocolserver_onclearSerialMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    (void)pstSource;
    side_clear(s_stSerial);
    return 0;
}

int Main_Protocolserver_ongetIrMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    side_get(s_stIr, pstSource);
    return 0;
}

int Main_Protocolserver_onsetIrMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    SourceId id(pstSource);
    if (refused(__func__, id))
        return 0;
    MAIN_Log_Printf("[%s]: %s\n", __func__);
    side_select(s_stIr, pstSource->flag, id.azText, SideSet::PLAIN, false);
    return 0;
}

int Main_Protocolserver_onsetIrMatrixV2(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    SourceId id(pstSource);
    if (refused(__func__, id))
        return 0;
    MAIN_Log_Printf("[%s]: %s\n", __func__);
    if (fix_word(s_stIr.pFix) != 0) {
        MAIN_Log_Printf("[%s]: %s: ir fix, return\n", __func__);
        return 0;
    }
    side_select(s_stIr, pstSource->flag, id.azText, SideSet::V2, false);
    return 0;
}

int Main_Protocolserver_onsetFixIrMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    SourceId id(pstSource);
    if (refused(__func__, id))
        return 0;
    MAIN_Log_Printf("[%s]: %s\n", __func__);
    side_select(s_stIr, pstSource->flag, id.azText, SideSet::FIX, false);
    return 0;
}

int Main_Protocolserver_onclearIrMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    (void)pstSource;
    MAIN_Log_Printf("[%s]: %s\n", __func__);
    side_clear(s_stIr);
    return 0;
}

int Main_Protocolserver_ongetUsbMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    side_get(s_stUsb, pstSource);
    return 0;
}

int Main_Protocolserver_onsetUsbMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    SourceId id(pstSource);
    if (refused(__func__, id))
        return 0;
    MAIN_Log_Printf("[%s]: %s\n", __func__);
    side_select(s_stUsb, pstSource->flag, id.azText, SideSet::PLAIN, true);
    return 0;
}

int Main_Protocolserver_onsetUsbMatrixV2(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    SourceId id(pstSource);
    if (refused(__func__, id))
        return 0;
    MAIN_Log_Printf("[%s]: %s\n", __func__);
    if (fix_word(s_stUsb.pFix) != 0) {
        MAIN_Log_Printf("[%s]: %s: usb fix, return\n", __func__);
        return 0;
    }
    side_select(s_stUsb, pstSource->flag, id.azText, SideSet::V2, false);
    return 0;
}

int Main_Protocolserver_onsetFixUsbMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    SourceId id(pstSource);
    if (refused(__func__, id))
        return 0;
    MAIN_Log_Printf("[%s]: %s\n", __func__);
    side_select(s_stUsb, pstSource->flag, id.azText, SideSet::FIX, false);
    return 0;
}

int Main_Protocolserver_onclearUsbMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    (void)pstSource;
    MAIN_Log_Printf("[%s]: %s\n", __func__);
    side_clear(s_stUsb);
    return 0;
}
