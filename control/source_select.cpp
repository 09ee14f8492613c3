// The source-selection callbacks: which encoder's picture the box shows (the
// video matrix) and which encoders its serial, IR and USB links follow; the
// fixed sources, the clears and the getters; and the box's own source changes
// (source_select.h). A setter changes the configuration, re-points the
// matching extension client and arms the delayed save; it never starts or
// stops a stream: the stream thread sees the new video source on its next
// pass.
//
// Threads: "protocolServer", and the key, IR remote, RS-232 command, web and
// KVM threads that call the plain setters directly. One change is one lock
// section: what decides it (a fix word, the video wall, the selection it
// already has) is looked at and everything that must agree afterwards
// (s32ID_TX and the video selection's id, a link's fix word and selection)
// is written under one hold, so that two threads selecting at once leave one
// of their selections whole, never a mix that the ini file would then save.
// The video selection and the video wall are written under g_MatrixMutex and
// g_ConfigMutex (MAIN_SelectionLock), every other field under g_ConfigMutex
// alone; a client's target under the client's own mutex (peripheral/soip2.h),
// taken with no other lock held; MAIN_CONFIG_Update with no lock held. Owns
// nothing.
//
// Source ids come from the network and end up in the ini file and in the
// extension clients: a setter takes only the forms of Protocol/source_id.h
// that name a selection (an encoder number, a device id, "All_TX", or a
// "none"), and leaves everything as it was for any other text.
#include "control/source_select.h"

#include "Protocol/source_id.h"
#include "config/config_attr.h"
#include "config/main_config.h"
#include "control/app_callbacks.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "peripheral/soip2.h"
#include "stream/stream.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

static_assert(sizeof CONFIG_MATRIX_SRC_S::id == sizeof MAIN_VIDEOWALL_S::id, "one size for every source id");

// The argument's id as a terminated text (a caller may fill all 32 bytes).
struct SourceId {
    explicit SourceId(const PROTOCOL_SOURCE_S* pstSource) { MAIN_StrCopy(azText, pstSource->txid); }
    char azText[sizeof PROTOCOL_SOURCE_S::txid] = {0};
};

bool refused(const char* pszFunc, const SourceId& id)
{
    return MAIN_Source_IdRefused(pszFunc, id.azText, sizeof id.azText);
}

// The number of an id: the decimal number at its start, 0 for a text that
// does not start with one ("All_TX", a device id beginning with a letter).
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
    return static_cast<uint32_t>(n) > static_cast<uint32_t>(MAIN_ENCODER_ID_MAX);
}

// ---- video ----

// How one change of the video selection ended.
enum class Video {
    SET,   // written
    SAME,  // the selection had the source already
    FIXED, // a fixed source keeps the picture
    WALL,  // a video wall keeps the picture
    RANGE, // the number is out of range
};

// Under MAIN_SelectionLock.
bool matrix_has(const CONFIG_ATTR_S& cfg, const char* pszId)
{
    MAIN_SelectionLock::AssertHeld();
    return cfg.stVideoMatrix.valid == 1 && strcmp(cfg.stVideoMatrix.id, pszId) == 0;
}

// The video matrix takes the source, s32ID_TX its number, and the box
// leaves video-wall mode (the wall keeps its layout). Under
// MAIN_SelectionLock.
void write_video(CONFIG_ATTR_S& cfg, int32_t n, uint8_t u8Flag, const char* pszId)
{
    MAIN_SelectionLock::AssertHeld();
    assert(Protocol_SourceId_Kind(pszId, sizeof cfg.stVideoMatrix.id) != SOURCE_ID_UNKNOWN);
    cfg.stManual.s32ID_TX = n;
    cfg.stVideoMatrix.valid = u8Flag;
    memset(cfg.stVideoMatrix.id, 0, sizeof cfg.stVideoMatrix.id);
    MAIN_StrCopy(cfg.stVideoMatrix.id, pszId);
    cfg.stVideoWall.valid = 0;
}

// The plain "matrix set" once its fix word is released: the same source
// changes nothing, an out-of-range number is refused, anything else is
// written and the extension clients that follow the video wait for the next
// discovery. Under MAIN_SelectionLock.
Video plain_video(CONFIG_ATTR_S& cfg, int32_t n, uint8_t u8Flag, const char* pszId)
{
    if (matrix_has(cfg, pszId))
        return Video::SAME;
    if (above_range(n))
        return Video::RANGE;
    write_video(cfg, n, u8Flag, pszId);
    g_bStreamUp = 0;
    return Video::SET;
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
    Video enDone = Video::SET;
    {
        MAIN_SelectionLock lock;
        CONFIG_ATTR_S& cfg = g_stConfigAttr;
        if (cfg.stMisc.videofixsource != 0) {
            enDone = Video::FIXED;
        } else if (cfg.stVideoWall.valid != 0) {
            enDone = Video::WALL;
        } else if (matrix_has(cfg, id.azText)) {
            enDone = Video::SAME;
            if (bV2)
                g_bNewDevId = 1;
        } else if (above_range(n)) {
            enDone = Video::RANGE;
        } else {
            write_video(cfg, n, pstSource->flag, id.azText);
            if (bV2) {
                g_bNewDevId = 1;
                g_bStreamUp = 0;
            }
        }
    }
    switch (enDone) {
    case Video::FIXED:
        MAIN_Log_Printf("[%s]: %s: video fix, return\n", pszFunc);
        return 0;
    case Video::WALL:
        MAIN_Log_Printf("[%s]: %s: video wall, return\n", pszFunc);
        return 0;
    case Video::SAME:
        return 0;
    case Video::RANGE:
        printf("s32ID_TX out of range,tmp=%d\n", n);
        fflush(stdout);
        return -1;
    case Video::SET:
        break;
    }
    MAIN_CONFIG_Update();
    return 0;
}

// ---- serial, IR and USB ----

using FixWord = int32_t CONFIG_MISC_ATTR_S::*;

struct Side {
    CONFIG_MATRIX_SRC_S CONFIG_ATTR_S::*pSelection;
    FixWord pFix;
    SOIP2_CLIENT_S* pstClient;
    bool bAlwaysRepoint;  // the IR link reconnects even for the source it has
    bool bDropQueued;     // the plain setter drops the frames queued for the old encoder (USB)
    const char* pszPlain; // the plain setter's name, in its log line
};

const Side s_stSerial{&CONFIG_ATTR_S::stSerialMatrix, &CONFIG_MISC_ATTR_S::serialfixsource, &g_stUartClient, false,
                      false, "Main_Protocolserver_onsetSerialMatrix"};
const Side s_stIr{&CONFIG_ATTR_S::stIrMatrix, &CONFIG_MISC_ATTR_S::irfixsource, &g_stIrClient, true, false,
                  "Main_Protocolserver_onsetIrMatrix"};
const Side s_stUsb{&CONFIG_ATTR_S::stUsbMatrix, &CONFIG_MISC_ATTR_S::usbfixsource, &g_stKvmClient, false, true,
                   "Main_Protocolserver_onsetUsbMatrix"};

enum class SideSet {
    PLAIN,        // releases a fixed source
    UNLESS_FIXED, // a fixed source stays
    FIX,          // fixes the source to the id's number
};

// Stores the selection (rewritten and saved every time) and re-points the
// client; with UNLESS_FIXED a fixed link keeps everything (false). The fix
// word is looked at and written in the section that writes the selection.
bool side_select(const Side& side, uint8_t u8Flag, const char* pszId, SideSet enHow, bool bDropQueued)
{
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        int32_t& s32Fix = g_stConfigAttr.stMisc.*side.pFix;
        if (enHow == SideSet::UNLESS_FIXED && s32Fix != 0)
            return false;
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
    return true;
}

// The plain setter of a link ("serial matrix set", ...): releases its fix,
// or with `bUnlessFixed` leaves a fixed link alone. Always 0.
int side_set_plain(const Side& side, const PROTOCOL_SOURCE_S* pstSource, bool bUnlessFixed)
{
    SourceId id(pstSource);
    if (refused(side.pszPlain, id))
        return 0;
    MAIN_Log_Printf("[%s]: %s\n", side.pszPlain);
    side_select(side, pstSource->flag, id.azText, bUnlessFixed ? SideSet::UNLESS_FIXED : SideSet::PLAIN,
                side.bDropQueued);
    return 0;
}

// The link goes idle and follows the video source from the next discovery.
void side_clear(const Side& side)
{
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        CONFIG_MATRIX_SRC_S& sel = g_stConfigAttr.*side.pSelection;
        sel.valid = 0;
        memset(sel.id, 0, sizeof sel.id);
        MAIN_StrCopy(sel.id, PROTOCOL_SOURCE_NONE);
    }
    MAIN_Soip2Target_Set(side.pstClient, PROTOCOL_SOURCE_NONE, 0);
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

const Side& side_of(MAIN_SOURCE_LINK_E enLink)
{
    switch (enLink) {
    case MAIN_LINK_SERIAL:
        return s_stSerial;
    case MAIN_LINK_IR:
        return s_stIr;
    case MAIN_LINK_USB:
        break;
    }
    return s_stUsb;
}

// The next encoder id from `s32Base`, wrapping within 1 to the limit: up
// from the limit (or above it) to 1, down from 1 (or above the limit) to the
// limit. A base outside 1..762 (an encoder's answer may carry any number)
// always steps into the range.
int32_t step(int32_t s32Base, bool bUp, int32_t s32Permission)
{
    // Permission 0 means no limit below 762; a number outside 0..762 cannot
    // come from its setter and counts the same.
    const int64_t limit =
        s32Permission >= 1 && s32Permission <= MAIN_ENCODER_ID_MAX ? s32Permission : MAIN_ENCODER_ID_MAX;
    const int64_t n = static_cast<int64_t>(s32Base) + (bUp ? 1 : -1);
    if (bUp)
        return static_cast<int32_t>(n > limit || n < 1 ? 1 : n);
    return static_cast<int32_t>(n > limit || n < 1 ? limit : n);
}

} // namespace

bool MAIN_Source_IdRefused(const char* pszFunc, const char* pszId, size_t uSize)
{
    const PROTOCOL_SOURCE_KIND_E enKind = Protocol_SourceId_Kind(pszId, uSize);
    if (enKind != SOURCE_ID_UNKNOWN && enKind != SOURCE_ID_ALL)
        return false;
    MAIN_Log_Limited("[%s]: %s: source id refused\n", pszFunc);
    return true;
}

int MAIN_Source_SetLinkUnlessFixed(MAIN_SOURCE_LINK_E enLink, const PROTOCOL_SOURCE_S* pstSource)
{
    return side_set_plain(side_of(enLink), pstSource, true);
}

MAIN_STEP_E MAIN_Source_StepVideo(bool bUp, const int32_t* ps32Running, int32_t* ps32TxId)
{
    char azId[sizeof CONFIG_MATRIX_SRC_S::id] = {0};
    MAIN_SelectionLock lock;
    CONFIG_ATTR_S& cfg = g_stConfigAttr;
    if (cfg.stMisc.videofixsource != 0)
        return MAIN_STEP_FIXED;
    if (cfg.stVideoWall.valid != 0)
        return MAIN_STEP_WALL;
    // With "All_TX" the box shows whichever encoder answered: step from it.
    const bool bAnyEncoder = Protocol_SourceId_Kind(cfg.stVideoMatrix.id) == SOURCE_ID_ANY_TX;
    const int32_t s32Base = bAnyEncoder && ps32Running != nullptr ? *ps32Running : cfg.stManual.s32ID_TX;
    const int32_t n = step(s32Base, bUp, cfg.stManual.permission);
    assert(n >= 1 && n <= MAIN_ENCODER_ID_MAX);
    snprintf(azId, sizeof azId, "%d", n);
    plain_video(cfg, n, 1, azId);
    *ps32TxId = n;
    return MAIN_STEP_SET;
}

MAIN_SELECT_E MAIN_Source_SelectVideo(int32_t s32TxId, bool bKeepWall)
{
    char azId[sizeof CONFIG_MATRIX_SRC_S::id] = {0};
    snprintf(azId, sizeof azId, "%d", s32TxId);
    Video enDone = Video::SET;
    {
        MAIN_SelectionLock lock;
        CONFIG_ATTR_S& cfg = g_stConfigAttr;
        if (cfg.stMisc.videofixsource != 0)
            return MAIN_SELECT_FIXED;
        if (bKeepWall && cfg.stVideoWall.valid != 0)
            return MAIN_SELECT_WALL;
        enDone = plain_video(cfg, s32TxId, 1, azId);
        if (enDone == Video::SAME)
            cfg.stManual.s32ID_TX = s32TxId;
    }
    switch (enDone) {
    case Video::SAME:
        return MAIN_SELECT_SAME;
    case Video::RANGE:
        return MAIN_SELECT_RANGE;
    default:
        break;
    }
    MAIN_CONFIG_Update();
    return MAIN_SELECT_SET;
}

int Main_Protocolserver_ongetMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    MAIN_SelectionLock lock;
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
    const int32_t n = id_number(id.azText);
    bool bReleased = false;
    Video enDone = Video::SET;
    {
        MAIN_SelectionLock lock;
        CONFIG_ATTR_S& cfg = g_stConfigAttr;
        bReleased = cfg.stMisc.videofixsource != 0;
        cfg.stMisc.videofixsource = 0;
        enDone = plain_video(cfg, n, pstSource->flag, id.azText);
    }
    if (enDone != Video::SAME)
        MAIN_Log_Printf("[%s]: %s: txid %d\n", __func__, n);
    if (enDone == Video::RANGE)
        MAIN_Log_Printf("[%s]: s32ID_TX out of range,tmp=%d\n", n);
    if (bReleased || enDone == Video::SET)
        MAIN_CONFIG_Update();
    return enDone == Video::RANGE ? -1 : 0;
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
    const int32_t n = id_number(id.azText);
    bool bFixChanged = false;
    Video enDone = Video::SET;
    {
        MAIN_SelectionLock lock;
        CONFIG_ATTR_S& cfg = g_stConfigAttr;
        bFixChanged = cfg.stMisc.videofixsource != n;
        cfg.stMisc.videofixsource = n;
        const bool bWall = cfg.stVideoWall.valid != 0;
        if (matrix_has(cfg, id.azText) || (bWall && strcmp(cfg.stVideoWall.id, id.azText) == 0)) {
            enDone = Video::SAME;
        } else if (n < 1 || n > MAIN_ENCODER_ID_MAX) {
            enDone = Video::RANGE;
        } else {
            cfg.stManual.s32ID_TX = n;
            char* pszTarget = bWall ? cfg.stVideoWall.id : cfg.stVideoMatrix.id;
            memset(pszTarget, 0, sizeof cfg.stVideoMatrix.id);
            MAIN_StrCopy(pszTarget, sizeof cfg.stVideoMatrix.id, id.azText);
            if (!bWall)
                cfg.stVideoMatrix.valid = 1;
        }
    }
    if (enDone != Video::SAME)
        MAIN_Log_Printf("[%s]: %s: txid %d\n", __func__, n);
    if (enDone == Video::RANGE)
        MAIN_Log_Printf("[%s]: s32ID_TX out of range,tmp=%d\n", n);
    if (bFixChanged || enDone == Video::SET)
        MAIN_CONFIG_Update();
    return enDone == Video::RANGE ? -1 : 0;
}

int Main_Protocolserver_onclearMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    (void)pstSource;
    {
        MAIN_SelectionLock lock;
        CONFIG_MATRIX_SRC_S& sel = g_stConfigAttr.stVideoMatrix;
        sel.valid = 0;
        memset(sel.id, 0, sizeof sel.id);
        MAIN_StrCopy(sel.id, PROTOCOL_SOURCE_NONE);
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
    return side_set_plain(s_stSerial, pstSource, false);
}

int Main_Protocolserver_onsetSerialMatrixV2(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    SourceId id(pstSource);
    if (refused(__func__, id))
        return 0;
    if (!side_select(s_stSerial, pstSource->flag, id.azText, SideSet::UNLESS_FIXED, false)) {
        MAIN_Log_Printf("[%s]: %s: Serial fix, return\n", __func__);
        return 0;
    }
    MAIN_Log_Printf("[%s]: %s\n", __func__);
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
    return side_set_plain(s_stIr, pstSource, false);
}

int Main_Protocolserver_onsetIrMatrixV2(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    SourceId id(pstSource);
    if (refused(__func__, id))
        return 0;
    MAIN_Log_Printf("[%s]: %s\n", __func__);
    if (!side_select(s_stIr, pstSource->flag, id.azText, SideSet::UNLESS_FIXED, false))
        MAIN_Log_Printf("[%s]: %s: ir fix, return\n", __func__);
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
    return side_set_plain(s_stUsb, pstSource, false);
}

int Main_Protocolserver_onsetUsbMatrixV2(void* pUser, PROTOCOL_SOURCE_S* pstSource)
{
    (void)pUser;
    SourceId id(pstSource);
    if (refused(__func__, id))
        return 0;
    MAIN_Log_Printf("[%s]: %s\n", __func__);
    if (!side_select(s_stUsb, pstSource->flag, id.azText, SideSet::UNLESS_FIXED, false))
        MAIN_Log_Printf("[%s]: %s: usb fix, return\n", __func__);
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
