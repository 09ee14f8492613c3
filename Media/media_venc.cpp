// Media layer: the JPEG snapshot encoder (see hi_media.h) and the snapshot
// file it writes (see jpeg_snap.h).
//
// Threads: the channel is created and the callback registered by the
// pipeline start; HI_Media_SnapShot, the callback and MAIN_Snap_SaveJpeg run
// on the snapshot thread. The callback pointer is an atomic, so that a
// registration never tears under a running snapshot. g_SnapMutex covers the
// publishing of "/tmp/snap.jpg" (rename, mode, flag) against its readers.
//
// The work file and the published picture are opened without following a
// link and with mode 0644: "/tmp" is shared with the box's other programs,
// which need to read the snapshot, not to write it.
#include "Media/jpeg_snap.h"
#include "Media/media_mpi.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "platform/host_root.h"

#include <fcntl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/stat.h>

MAIN_RankedMutex g_SnapMutex{MAIN_LockRank::SNAP, "g_SnapMutex"};
std::atomic<int32_t> g_bSnapValid{0};

namespace {

constexpr uint32_t kSnapSize = 240;
constexpr int kWaitMs = 2000;
constexpr uint32_t kRefusedStart = MPI_ERR_CODE(MPI_MOD_VENC, MPI_ENOT_PERM); // 0xA0088009

std::atomic<MEDIA_VENC_STREAM_CB> s_pfnVENCStreamCallBack{nullptr};

// Asks the channel for one picture; a channel still receiving from a request
// that ended early is stopped and reset, for the next request to succeed.
int32_t start_once(int32_t s32Chn)
{
    const MPI_VENC_RECV_PIC_PARAM_S stParam{1};
    int32_t s32Ret = HI_MPI_VENC_StartRecvPicEx(s32Chn, &stParam);
    if (static_cast<uint32_t>(s32Ret) == kRefusedStart) {
        HI_MPI_VENC_StopRecvPic(s32Chn);
        HI_MPI_VENC_ResetChn(s32Chn);
    }
    return s32Ret;
}

// Takes the waiting picture, hands it to the callback and gives it back.
int take_picture(int32_t s32Chn, uint32_t u32Packs)
{
    std::unique_ptr<MPI_VENC_PACK_S[]> packs(new (std::nothrow) MPI_VENC_PACK_S[u32Packs]);
    if (!packs) {
        MAIN_Log_Printf("[%s]: malloc memory failed!\n");
        return -1;
    }
    VENC_STREAM_S stStream{packs.get(), u32Packs, 0};
    int32_t s32Ret = HI_MPI_VENC_GetStream(s32Chn, &stStream, -1);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_MPI_VENC_GetStream failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    MPI_VENC_STREAM_BUF_INFO_S stBufInfo{};
    s32Ret = HI_MPI_VENC_GetStreamBufInfo(s32Chn, &stBufInfo);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_MPI_VENC_GetStreamBufInfo failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    if (MEDIA_VENC_STREAM_CB pfn = s_pfnVENCStreamCallBack.load()) {
        if (pfn(s32Chn, &stStream) != 0)
            MAIN_Log_Printf("[%s]: VENCStreamCallBack failed!\n");
    }
    s32Ret = HI_MPI_VENC_ReleaseStream(s32Chn, &stStream);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_MPI_VENC_ReleaseStream failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    return 0;
}

// Writes every pack's JPEG bytes; false when any write fails.
bool write_packs(FILE* fp, const VENC_STREAM_S& stStream)
{
    bool ok = true;
    for (uint32_t i = 0; i < stStream.u32PackCount; ++i) {
        const MPI_VENC_PACK_S& p = stStream.pstPack[i];
        if (p.u32Offset > p.u32Len) // a pack that claims no bytes of its own
            continue;
        size_t len = p.u32Len - p.u32Offset;
        if (len > 0 && fwrite(p.pu8Addr + p.u32Offset, len, 1, fp) != 1)
            ok = false;
        if (fflush(fp) != 0)
            ok = false;
    }
    return ok;
}

} // namespace

int HI_Media_VEnc_CreateChn(int32_t s32VencChn)
{
    MPI_VENC_CHN_ATTR_S stAttr{};
    stAttr.enType = MPI_PT_JPEG;
    stAttr.stJpeg = MPI_VENC_ATTR_JPEG_S{kSnapSize, kSnapSize, kSnapSize * kSnapSize * 2, 1, kSnapSize, kSnapSize, 0};
    int32_t s32Ret = HI_MPI_VENC_CreateChn(s32VencChn, &stAttr);
    if (s32Ret != 0)
        MAIN_Log_Printf("[%s]: HI_MPI_VENC_CreateChn [%d] faild with %#x!\n", s32VencChn,
                        static_cast<unsigned>(s32Ret));
    return s32Ret;
}

int HI_MEDIA_Venc_RegisterNotify(MEDIA_VENC_STREAM_CB pfnCallback)
{
    s_pfnVENCStreamCallBack.store(pfnCallback);
    return 0;
}

int HI_Media_Venc_StartRecvOnce(void)
{
    return start_once(0);
}

int HI_Media_SnapShot(int32_t s32VencChn)
{
    int32_t s32Ret = start_once(s32VencChn);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_MPI_VENC_StartRecvPic faild with%#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    int s32Fd = HI_MPI_VENC_GetFd(s32VencChn);
    if (s32Fd < 0) {
        MAIN_Log_Printf("[%s]: HI_MPI_VENC_GetFd faild with%#x!\n", static_cast<unsigned>(s32Fd));
        return -1;
    }
    // poll() rather than select(): a descriptor above FD_SETSIZE would
    // overrun an fd_set.
    pollfd stPoll{s32Fd, POLLIN, 0};
    int s32Ready = poll(&stPoll, 1, kWaitMs);
    if (s32Ready < 0) {
        MAIN_Log_Printf("[%s]: snap select failed!\n");
        return -1;
    }
    if (s32Ready == 0) {
        MAIN_Log_Printf("[%s]: snap time out!\n");
        return -1;
    }
    if ((stPoll.revents & POLLIN) != 0) {
        MPI_VENC_CHN_STAT_S stStat{};
        s32Ret = HI_MPI_VENC_Query(s32VencChn, &stStat);
        if (s32Ret != 0) {
            MAIN_Log_Printf("[%s]: HI_MPI_VENC_Query failed with %#x!\n", static_cast<unsigned>(s32Ret));
            return -1;
        }
        if (stStat.u32CurPacks == 0) {
            MAIN_Log_Printf("[%s]: NOTE: Current  frame is NULL!\n");
            return 0;
        }
        if (take_picture(s32VencChn, stStat.u32CurPacks) != 0)
            return -1;
    }
    s32Ret = HI_MPI_VENC_StopRecvPic(s32VencChn);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_MPI_VENC_StopRecvPic failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    return 0;
}

int MAIN_Snap_SaveJpeg(VENC_STREAM_S* pstStream)
{
    HOST_FILE_PTR fp(MAIN_OpenFixedFile("/tmp/snaptmp.jpg", "w"));
    if (!fp) {
        MAIN_Log_Printf("[%s]: open /tmp/snaptmp.jpg fail\n");
        return -1;
    }
    bool ok = write_packs(fp.get(), *pstStream);
    // A picture cut short by a full disk must not replace a whole one.
    if (fclose(fp.release()) != 0 || !ok) {
        MAIN_Log_Printf("[%s]: write /tmp/snaptmp.jpg fail\n");
        return -1;
    }
    std::lock_guard<MAIN_RankedMutex> lock(g_SnapMutex);
    if (HOST_Rename("/tmp/snaptmp.jpg", "/tmp/snap.jpg") != 0) {
        MAIN_Log_Printf("[%s]: rename fail\n");
        return -1;
    }
    HOST_Fd snap(HOST_OpenFile("/tmp/snap.jpg", O_RDONLY | O_NONBLOCK));
    if (!snap || fchmod(snap.get(), 0644) != 0) {
        MAIN_Log_Printf("[%s]: chmod fail\n");
        return -1;
    }
    g_bSnapValid = 1;
    return 0;
}
