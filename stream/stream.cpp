// The stream state machine: the thread "StreamProcess", which turns the
// selected source (a video-wall tile, a video-matrix source or none) into a
// playing stream and keeps it playing (see stream.h for the records).
//
// Each pass reads the selection, looks for the restart triggers (a new
// source, a network change, a failed session) and runs one step of the
// machine: stop (tear the session down, empty the audio pre-buffer, wait for
// the network), discover ("stream get" to the source, the extension clients
// follow the answering encoder), sync (the source's timing, audio rate and
// HDCP status), start (the live session, the display path moved onto it, the
// wall crop) and loop (watch, 10 ms a pass). Without an answer the no-signal
// picture is shown and discovery repeats every second.
//
// Threads. Everything here runs on "StreamProcess", the only thread that
// starts and stops the live session, shows the no-signal picture, rebinds the
// display path and sets the wall crop. Locks, each taken alone: g_MatrixMutex
// while the selection is copied, g_ConfigMutex while the other settings are,
// g_StreamReqMutex while the source request is written, the OSD's text mutex
// inside its setters, the extension clients' mutexes inside theirs. The crop
// is computed and set after g_MatrixMutex is released: only this thread sets
// it. The flags other threads read or write are atomics (stream.h,
// rtsp_callbacks.h, audio_path.h); the stream record (MAIN_Stream_Info), the
// session record and the machine's own state below are this thread's alone
// (g_stStreamOwner, core/lock_order.h); other threads learn the answering
// encoder's id through MAIN_Stream_GetTxId.
//
// Sleeps go through the playback's clock (stream_clock.h); the discovery's
// wait for an answer (up to 3 s) is the control-protocol client's.
#include "stream/stream.h"

#include "Protocol/source_id.h"
#include "config/config_attr.h"
#include "config/main_config.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "peripheral/lcd.h"
#include "peripheral/soip2.h"
#include "peripheral/watchdog.h"
#include "stream/audio_path.h"
#include "stream/media_ctrl.h"
#include "stream/nosignal.h"
#include "stream/osd.h"
#include "stream/rtsp_callbacks.h"
#include "stream/stream_client.h"
#include "stream/stream_clock.h"
#include "stream/stream_internal.h"
#include "stream/stream_thread.h"
#include "system/dhcp.h"
#include "system/network.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/prctl.h>

std::atomic<int32_t> g_enStreamState{0};
std::atomic<int32_t> g_bStreamUp{0};
std::atomic<int32_t> g_bStreamOk{0};
std::atomic<int32_t> g_enOsdStream{0};
std::atomic<int32_t> g_bPlaying{0};
std::atomic<int32_t> g_bNewDevId{0};
MAIN_RankedMutex g_MatrixMutex{MAIN_LockRank::MATRIX, "g_MatrixMutex"};
MAIN_SRC_INFO_S g_stSrcInfo;
MAIN_STREAM_REQ_S g_stStreamReq;
MAIN_RankedMutex g_StreamReqMutex{MAIN_LockRank::STREAM_REQ, "g_StreamReqMutex"};
MAIN_ThreadOwner g_stStreamOwner("the stream thread's records");

namespace {

constexpr const char kFn[] = "pthread_stream_process";
constexpr uint32_t kLoopMs = 10;
constexpr uint32_t kRetryMs = 1000;
constexpr uint32_t kStartRetryMs = 2000;

enum MAIN_VIDEO_TYPE_E : int32_t { VIDEO_TYPE_NONE = 0, VIDEO_TYPE_MATRIX = 1, VIDEO_TYPE_WALL = 2 };

MAIN_StreamThread s_thread;
std::atomic<void (*)(int32_t, int32_t)> s_pfnBeforeAdvance{nullptr};

// A step's move from the state it ran in. Other threads set MAIN_STATE_STOP
// at any time (a new transport, a new address); a stop that came while the
// step worked stands, so the next pass acts on it instead of playing on.
void advance(int32_t enFrom, int32_t enTo)
{
    if (auto pfn = s_pfnBeforeAdvance.load())
        pfn(enFrom, enTo);
    g_enStreamState.compare_exchange_strong(enFrom, enTo);
}

// What one pass reads of the configuration.
struct Selection {
    CONFIG_MATRIX_SRC_S stMatrix{};
    MAIN_VIDEOWALL_S stWall{};
    int32_t s32Rotate = 0;
    uint32_t u32Videoformat = 0;
    char azSerial[32] = {0};
    char azIr[32] = {0};
    char azUsb[32] = {0};
};

// The thread's state across passes (initial values as the thread starts).
struct Machine {
    char azPrevId[128] = {0};
    int32_t s32LastKind = -1; // the first pass counts as a change
    bool bMatrixChanged = false;
    MAIN_VIDEOWALL_S stLastWall{};
    int32_t s32LastRotate = 0;
    Selection sel;
};

Selection read_selection()
{
    Selection s;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_MatrixMutex);
        s.stMatrix = g_stConfigAttr.stVideoMatrix;
        s.stWall = g_stConfigAttr.stVideoWall;
    }
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    const CONFIG_ATTR_S& c = g_stConfigAttr;
    s.s32Rotate = c.stManual.rotatemode;
    s.u32Videoformat = c.stOutAttr.u32Videoformat;
    MAIN_StrCopy(s.azSerial, c.stSerialMatrix.id);
    MAIN_StrCopy(s.azIr, c.stIrMatrix.id);
    MAIN_StrCopy(s.azUsb, c.stUsbMatrix.id);
    return s;
}

bool same_text(const char* a, const char* b, size_t size)
{
    return strncmp(a, b, size) == 0;
}

void set_crop_logged(const MEDIA_VPSS_CROP_S& stCrop)
{
    int s32Ret = HI_Media_Vpss_SetCrop(g_stMediaAttr.VpssGrp, &stCrop);
    if (s32Ret != 0)
        MAIN_Log_Printf("[%s]: HI_Media_Vpss_SetCrop failed with %#x!\n", static_cast<unsigned>(s32Ret));
}

void crop_off()
{
    set_crop_logged(MEDIA_VPSS_CROP_S{0, 0, 0, 0, 0});
}

// The wall crop of the block with the rotation, at the source's size when
// one is known.
void apply_wall_crop(const MAIN_VIDEOWALL_S& stWall, int32_t s32Rotate)
{
    MEDIA_SIZE_S stOut{};
    MAIN_Get_VoSize(&g_stMediaAttr, &stOut.u32Width, &stOut.u32Height);
    MEDIA_SIZE_S stSrc{};
    bool bSrc = g_stSrcInfo.valid != 0;
    if (bSrc)
        MAIN_Get_SyncSize(static_cast<VO_INTF_SYNC_E>(g_stSrcInfo.enIntfSync.load()), &stSrc.u32Width,
                          &stSrc.u32Height);
    MEDIA_VPSS_CROP_S stCrop{};
    MAIN_VideoWall_Crop(&stWall, s32Rotate, bSrc ? &stSrc : nullptr, &stOut, &stCrop);
    set_crop_logged(stCrop);
}

void set_request(int32_t bValid, const char* pszId)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_StreamReqMutex);
    g_stStreamReq.bValid = bValid;
    memset(g_stStreamReq.azId, 0, sizeof g_stStreamReq.azId);
    MAIN_StrCopy(g_stStreamReq.azId, pszId);
}

// Pass step 1: the selection and the wall crop. Returns the kind; `bChanged`
// tells whether the source id moved.
int32_t take_selection(Machine& st, bool* pbChanged)
{
    const Selection& s = st.sel;
    *pbChanged = false;
    if (s.stWall.valid != 0) {
        if (!same_text(s.stWall.id, st.azPrevId, sizeof s.stWall.id)) {
            MAIN_Log_Printf("[%s]: %s: videowall id %s, old %s\n", kFn, s.stWall.id, st.azPrevId);
            memset(st.azPrevId, 0, sizeof st.azPrevId);
            MAIN_StrCopy(st.azPrevId, s.stWall.id);
            *pbChanged = true;
        }
        // Only the geometry counts: a new id alone restarts the stream and
        // leaves the crop.
        MAIN_VIDEOWALL_S stLast = st.stLastWall;
        stLast.valid = s.stWall.valid;
        memcpy(stLast.id, s.stWall.id, sizeof stLast.id);
        bool bCrop = memcmp(&stLast, &s.stWall, sizeof stLast) != 0;
        if (bCrop) {
            MAIN_Log_Printf("[%s]: %s: crop change\n", kFn);
            st.stLastWall = s.stWall;
        }
        if (bCrop || s.s32Rotate != st.s32LastRotate) {
            if (s.s32Rotate != st.s32LastRotate)
                MAIN_Log_Printf("[%s]: %s: rotate mode change to %d\n", kFn, s.s32Rotate);
            apply_wall_crop(st.stLastWall, s.s32Rotate);
            st.s32LastRotate = s.s32Rotate;
        }
        return VIDEO_TYPE_WALL;
    }
    if (s.stMatrix.valid != 0) {
        if (!same_text(s.stMatrix.id, st.azPrevId, sizeof s.stMatrix.id)) {
            MAIN_Log_Printf("[%s]: %s: matrix id %s, old %s\n", kFn, s.stMatrix.id, st.azPrevId);
            memset(st.azPrevId, 0, sizeof st.azPrevId);
            MAIN_StrCopy(st.azPrevId, s.stMatrix.id);
            *pbChanged = true;
        }
        st.bMatrixChanged = *pbChanged;
        return VIDEO_TYPE_MATRIX;
    }
    memset(st.azPrevId, 0, sizeof st.azPrevId);
    return VIDEO_TYPE_NONE;
}

// Pass step 5: the source's name shown again on request.
void refresh_source_name(Machine& st)
{
    if (g_bNewDevId != 1)
        return;
    char azId[32] = {0};
    MAIN_StrCopy(azId, st.sel.stMatrix.id);
    printf("%s: dev_id.deviceid %s\n", kFn, azId);
    char azReq[sizeof g_stStreamReq.azId] = {0};
    MAIN_StrCopy(azReq, g_stStreamReq.azId); // this thread is its only writer
    if (Protocol_SourceId_IsNone(Protocol_SourceId_Kind(azReq))) {
        g_bNewDevId = 0;
        if (st.sel.stMatrix.valid == 1 && Protocol_SourceId_IsNone(Protocol_SourceId_Kind(azId)))
            MAIN_Osd_ShowShortcut("No Source");
        return;
    }
    if (st.bMatrixChanged)
        return; // the start of the new source shows its name
    g_bNewDevId = 0;
    auto info = std::make_unique<MAIN_STREAM_INFO_S>();
    PROTOCOL_CLIENT_S* client = Protocol_client_of(&g_stProtoClient);
    int s32Ret = client == nullptr
                     ? -1
                     : Protocol_client_getstream(client, azId, PROTOCOL_CLIENT_QUICK_WAIT_MS, info.get());
    if (s32Ret == 0)
        MAIN_Osd_ShowShortcut(info->stream[0].alias);
    else
        printf("Protocol_client_getstream failed\n");
    printf("%s: s32Ret %d\n", kFn, s32Ret);
    fflush(stdout);
}

// One extension client follows the encoder that answered (only while its
// own selection is "000000000000": no encoder of its own).
void follow_client(const char (&azSelection)[32], SOIP2_CLIENT_S* pstClient, const char* pszKind,
                   int (*pfnSet)(const char*), const char (&azMatrixId)[32])
{
    if (Protocol_SourceId_Kind(azSelection) != SOURCE_ID_NONE)
        return;
    const char* pszDevice = MAIN_Stream_Info().deviceid;
    char azOld[32] = {0};
    MAIN_Soip2Target_Get(pstClient, azOld);
    if (pszDevice[0] != '\0') {
        if (same_text(azOld, pszDevice, sizeof azOld))
            return;
        MAIN_Log_Printf("[%s]: old %s matrix id %s, new one %s\n", pszKind, azOld, pszDevice);
        pfnSet(pszDevice);
        return;
    }
    MAIN_Log_Printf("[%s]: invalid stream!\n");
    if (azMatrixId[0] == '\0' || Protocol_SourceId_Kind(azMatrixId) == SOURCE_ID_ANY_TX)
        return;
    // Set on every attempt: the client reconnects each time.
    MAIN_Log_Printf("[%s]: old %s matrix id %s, new one %s\n", pszKind, azOld, azMatrixId);
    pfnSet(azMatrixId);
}

// "224.100.%d.%d" from the third and fourth number of the encoder's address;
// a number that cannot be read, or is not an octet, counts as 0.
void set_multicast_text(const char* pszHost)
{
    int32_t as32Octet[4] = {0, 0, 0, 0};
    const char* p = pszHost;
    for (int i = 0; i < 4 && p != nullptr; ++i) {
        char* pEnd = nullptr;
        long n = strtol(p, &pEnd, 10);
        if (pEnd == p)
            break;
        as32Octet[i] = n >= 0 && n <= 255 ? static_cast<int32_t>(n) : 0;
        p = *pEnd == '.' ? pEnd + 1 : nullptr;
    }
    char azUrl[sizeof g_azRtspMulticastUrl] = {0};
    snprintf(azUrl, sizeof azUrl, "224.100.%d.%d", as32Octet[2], as32Octet[3]);
    MAIN_Net_SetRtspMulticastUrl(azUrl);
    MAIN_Log_Printf("[%s]: azRtspMulticastUrl %s\n", azUrl);
}

void stop_session()
{
    if (g_stRtspSession.bStarted != 0 && MAIN_Rtspclient_Stop(&g_stRtspSession) != 0)
        MAIN_Log_Printf("[%s]: MAIN_Rtspclient_Stop err!\n");
}

void step_stop()
{
    stop_session();
    MAIN_Audio_ListFlush();
    g_bAudioRestart = 1;
    if (g_bNetReady == 0) {
        MAIN_Stream_SleepMs(kLoopMs);
        return;
    }
    advance(MAIN_STATE_STOP, MAIN_STATE_DISCOVER);
}

void step_discover(Machine& st)
{
    g_bPlaying = 0;
    g_bStreamOk = 0;
    g_stSrcInfo.valid = 0;
    MAIN_STREAM_INFO_S& info = MAIN_Stream_Info();
    memset(&info, 0, sizeof info);
    g_bStreamUp = 0;
    MAIN_STREAM_REQ_S stReq{};
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_StreamReqMutex);
        stReq = g_stStreamReq;
    }
    int s32Ret = MAIN_Protocolclient_DiscoverStream(&g_stProtoClient, &stReq, &info);

    const Selection& s = st.sel;
    char azMatrixId[sizeof s.stMatrix.id] = {0};
    MAIN_StrCopy(azMatrixId, s.stMatrix.id);
    follow_client(s.azSerial, &g_stUartClient, "serial", MAIN_SerialTarget_Set, azMatrixId);
    follow_client(s.azIr, &g_stIrClient, "ir", MAIN_IrTarget_Set, azMatrixId);
    follow_client(s.azUsb, &g_stKvmClient, "usb", MAIN_UsbTarget_Set, azMatrixId);

    if (s32Ret == 0) {
        MAIN_Stream_PublishInfo();
        g_enOsdStream = 1;
        g_bStreamUp = 1;
        g_bStreamOk = 1;
        advance(MAIN_STATE_DISCOVER, MAIN_STATE_SYNC);
        char azHost[32] = {0};
        if (MAIN_Parse_RtspUrl(info.stream[0].url, azHost, nullptr) == 0)
            MAIN_Osd_SetRemoteIp(azHost);
        return;
    }
    crop_off();
    MAIN_Disconnect(&g_stMediaAttr);
    g_enOsdStream = 0;
    MAIN_Stream_SleepMs(kRetryMs);
}

void step_sync()
{
    if (g_bStreamOk == 0) {
        advance(MAIN_STATE_SYNC, MAIN_STATE_STOP);
        return;
    }
    g_stSrcInfo.valid = 0;
    if (MAIN_Stream_GetInfo(&g_stSrcInfo) != 0) {
        advance(MAIN_STATE_SYNC, MAIN_STATE_STOP);
        return;
    }
    if (g_stSrcInfo.valid == 0) {
        MAIN_Stream_SleepMs(kRetryMs);
        crop_off();
        MAIN_Disconnect(&g_stMediaAttr);
        advance(MAIN_STATE_SYNC, MAIN_STATE_DISCOVER);
        return;
    }
    MAIN_MEDIA_ATTR_S& m = g_stMediaAttr;
    int32_t s32Rate = g_stSrcInfo.s32SampleRate;
    MAIN_Log_Printf("[%s]: [%s,%d]ASyn %d\n", kFn, __LINE__, s32Rate);
    if (s32Rate > 0 && static_cast<uint32_t>(s32Rate) != m.stAoAttr.u32CurSampleRate) {
        MAIN_Log_Printf("[%s]: [%s,%d]old sample rate %d new %d\n", kFn, __LINE__,
                        static_cast<int>(m.stAoAttr.u32CurSampleRate), s32Rate);
        m.stAoAttr.u32CurSampleRate = static_cast<uint32_t>(s32Rate);
        m.stAoAttr.enSamplerate = static_cast<uint32_t>(s32Rate);
        MAIN_Media_AO_Rebuild(&m);
    }
    advance(MAIN_STATE_SYNC, MAIN_STATE_START);
    const int32_t s32Hdcp = MAIN_Stream_Info().stream[0].hdcp;
    g_enTxHdcpStatus = s32Hdcp;
    MAIN_Log_Printf("[%s]: %s: tx hdcp status %d\n", kFn, static_cast<int>(s32Hdcp));
}

void step_start(Machine& st)
{
    MAIN_MEDIA_ATTR_S& m = g_stMediaAttr;
    const MAIN_STREAM_INFO_S& info = MAIN_Stream_Info();
    const MAIN_STREAM_ENTRY_S& e = info.stream[0];
    stop_session();
    HI_Media_Vdec_Reset(m.VdecChn);
    memset(g_stRtspSession.azUrl, 0, sizeof g_stRtspSession.azUrl);
    MAIN_StrCopy(g_stRtspSession.azUrl, e.url);
    char azRemote[sizeof g_azRemoteIp] = {0};
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_OsdTextMutex);
        MAIN_StrCopy(azRemote, g_azRemoteIp);
    }
    set_multicast_text(azRemote);
    MAIN_Log_Printf("[%s]: %s: url %s\n", kFn, g_stRtspSession.azUrl);

    if (MAIN_Rtspclient_Start(&g_stRtspSession) != 0) {
        g_bStreamOk = 0;
        advance(MAIN_STATE_START, MAIN_STATE_DISCOVER);
        MAIN_Stream_SleepMs(kStartRetryMs);
        return;
    }
    if (Protocol_SourceId_Kind(st.sel.stMatrix.id) == SOURCE_ID_ANY_TX)
        LcdShow(LCD_EVENT_SHOWTXID, info.id);
    if (HI_Media_Vdec_CheckChn(m.JpegVdecChn) == 0) {
        int s32Ret = HI_Media_Vdec_DestroyChn(m.JpegVdecChn);
        if (s32Ret != 0)
            MAIN_Log_Printf("[%s]: HI_MPI_VDEC_DestroyChn %d failed errno 0x%x \n", static_cast<int>(m.JpegVdecChn),
                            static_cast<unsigned>(s32Ret));
    }
    MAIN_Log_Printf("[%s]: g_stConfigAttr.stOutAttr.u32Videoformat=%d\n", static_cast<int>(st.sel.u32Videoformat));
    if (st.sel.u32Videoformat == 0)
        MAIN_Media_VO_Rebuild(&m, g_stSrcInfo.enIntfSync);
    MAIN_Media_Vdec_Rebind(&m);
    if (st.s32LastKind == VIDEO_TYPE_WALL)
        apply_wall_crop(st.stLastWall, st.s32LastRotate);
    if (g_bNewDevId == 1)
        MAIN_Osd_ShowShortcut(e.alias);
    advance(MAIN_STATE_START, MAIN_STATE_LOOP);
}

void run_pass(Machine& st)
{
    st.sel = read_selection();
    bool bChanged = false;
    int32_t s32Kind = take_selection(st, &bChanged);
    if (bChanged || s32Kind != st.s32LastKind) {
        MAIN_Log_Printf("[%s]: %s: videotype %d videotypetmp %d change %d\n", kFn, st.s32LastKind, s32Kind,
                        bChanged ? 1 : 0);
        g_enStreamState = MAIN_STATE_STOP;
        if (s32Kind == VIDEO_TYPE_NONE)
            set_request(0, "");
        else
            set_request(1, st.azPrevId);
        if (s32Kind != VIDEO_TYPE_WALL) {
            const MEDIA_VPSS_CROP_S stOff{0, 0, 0, 0, 0};
            HI_Media_Vpss_SetCrop(g_stMediaAttr.VpssGrp, &stOff);
        }
        st.s32LastKind = s32Kind;
    }
    if (g_bNetChange.exchange(0) != 0) {
        MAIN_Log_Printf("[%s]: %s: net change\n", kFn);
        g_enStreamState = MAIN_STATE_STOP;
    }
    if (g_bRtspErr.exchange(0) != 0) {
        MAIN_Log_Printf("[%s]: %s: rtsp err\n", kFn);
        g_enStreamState = MAIN_STATE_STOP;
    }
    refresh_source_name(st);

    switch (g_enStreamState.load()) {
    case MAIN_STATE_STOP:
        step_stop();
        break;
    case MAIN_STATE_DISCOVER:
        step_discover(st);
        break;
    case MAIN_STATE_SYNC:
        step_sync();
        break;
    case MAIN_STATE_START:
        step_start(st);
        break;
    case MAIN_STATE_LOOP:
        g_enOsdStream = 2;
        MAIN_Stream_SleepMs(kLoopMs);
        g_bPlaying = 1;
        break;
    default:
        g_enStreamState = MAIN_STATE_STOP;
        break;
    }
}

} // namespace

int MAIN_Protocolclient_DiscoverStream(const PROTOCOL_NET_CONF_S* pstClient, const MAIN_STREAM_REQ_S* pstReq,
                                       MAIN_STREAM_INFO_S* pstInfo)
{
    if (pstClient->bInit == 0)
        return 0;
    char azId[32] = {0};
    MAIN_StrCopy(azId, pstReq->azId);
    // A selection that names no encoder, or no form that an encoder answers
    // to, is not asked for.
    const PROTOCOL_SOURCE_KIND_E enKind = Protocol_SourceId_Kind(azId);
    if (pstReq->bValid == 0 || Protocol_SourceId_IsNone(enKind) || enKind == SOURCE_ID_UNKNOWN)
        return -1;
    PROTOCOL_CLIENT_S* client = Protocol_client_of(pstClient);
    if (client == nullptr || Protocol_client_getstream(client, azId, PROTOCOL_CLIENT_WAIT_MS, pstInfo) != 0)
        return -1;
    const MAIN_STREAM_ENTRY_S& e = pstInfo->stream[0];
    if (enKind == SOURCE_ID_ANY_TX) {
        // Any box on the network may answer "All_TX": only a stream it names
        // as RTSP is taken, and the log says whose it is.
        char azUrl[sizeof e.url] = {0};
        MAIN_StrCopy(azUrl, e.url);
        char azHost[32] = {0};
        if (MAIN_Parse_RtspUrl(azUrl, azHost, nullptr) != 0) {
            MAIN_Log_Limited("[%s]: %s: All_TX: device %.12s offers no rtsp:// stream, refused\n", __func__,
                             pstInfo->deviceid);
            return -1;
        }
        MAIN_Log_Printf("[%s]: %s: All_TX: device %.12s, host %s\n", __func__, pstInfo->deviceid, azHost);
        return 0;
    }
    // A device id or "All" names whichever box answered; a number must be
    // the answering encoder's.
    if (enKind != SOURCE_ID_NUMBER || atoi(azId) == pstInfo->id)
        return 0;
    MAIN_Log_Printf("[%s]: %s: request id %s return %d\n", __func__, azId, static_cast<int>(pstInfo->id));
    return -1;
}

void* pthread_stream_process(void* pArg)
{
    (void)pArg;
    auto machine = std::make_unique<Machine>();
    Machine& st = *machine;
    g_stStreamOwner.Claim();
    g_enStreamState = MAIN_STATE_STOP;
    prctl(PR_SET_NAME, "StreamProcess");
    g_bNetChange = 0;
    g_bRtspErr = 0;
    MAIN_Wdt_Feed();
    MAIN_Disconnect(&g_stMediaAttr);
    while (s_thread.Running())
        run_pass(st);
    stop_session();
    g_stStreamOwner.Release();
    return nullptr;
}

void MAIN_Stream_TestBeforeAdvance(void (*pfnHook)(int32_t enFrom, int32_t enTo))
{
    s_pfnBeforeAdvance = pfnHook;
}

int MAIN_Stream_Start(void)
{
    return s_thread.Start(pthread_stream_process);
}

int MAIN_Stream_Stop(void)
{
    return s_thread.Stop();
}
