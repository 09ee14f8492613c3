// The no-signal picture (see nosignal.h).
//
// Runs only on "StreamProcess", which owns the picture buffers. The boot
// picture file is shared with the boot-picture installer of the system
// services: it is opened and read under g_JpgMutex, which the installer holds
// while it moves a new file into place, so a picture is never read half
// written. The flags are atomics read by the on-screen display, the LED and
// housekeeping threads and the snapshot service.
//
// A file larger than the buffer is refused rather than sent cut: a JPEG
// without its end decodes to a broken picture, or to none, and the previous
// picture is the better thing to show. The new file is therefore read into a
// spare buffer and takes the place of the old one only when it was read whole.
#include "stream/nosignal.h"

#include "Media/jpeg_snap.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "platform/host_root.h"
#include "stream/rtsp_callbacks.h"
#include "system/image.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <unistd.h>

std::atomic<int32_t> g_bNoSignalPic{0};
std::atomic<int32_t> g_bShowIpInfo{0};

namespace {

constexpr const char* kFn = "MAIN_Disconnect";
constexpr const char* kPicturePath = "/mnt/mtd/Video-over-IP.jpg";
// The platform's answer when the channel exists already.
constexpr uint32_t kChnExists = 0xA0058004;
// One byte more than a picture may have, to see a file that is too large.
constexpr size_t kReadLen = MAIN_NOSIGNAL_PIC_MAX + 1;

struct Picture {
    std::unique_ptr<uint8_t[]> data; // kReadLen bytes
    int32_t s32Len = 0;
    bool bLoaded = false;
};

Picture s_picture;
std::unique_ptr<uint8_t[]> s_spare;

// Puts the display group onto the JPEG channel, which is made first.
int move_display_to_jpeg(const MAIN_MEDIA_ATTR_S* m)
{
    MAIN_Log_Printf("[%s]: %s: create jpeg decode channel!\n", kFn);
    int s32Ret = HI_Media_Vdec_CreateChn(m->JpegVdecChn, &m->stJpegVdecAttr);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_Media_Vdec_CreateChn %d failed with %#x!\n", static_cast<int>(m->JpegVdecChn),
                        static_cast<unsigned>(s32Ret));
        if (static_cast<uint32_t>(s32Ret) != kChnExists)
            return -1;
    }
    s32Ret = HI_Media_Vdec_UnBindVpss(m->VdecChn, m->VpssGrp);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_Media_Vdec_UnBindVpss failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    HI_Media_VO_BindVpss(m->VoDev, m->VoChn, m->VpssGrp, m->VpssChn);
    s32Ret = HI_Media_Vdec_BindVpss(m->JpegVdecChn, m->VpssGrp);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_Media_Vdec_BindVpss failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    HI_Media_VoResume(0, 0);
    return 0;
}

// Reads the boot picture into the spare buffer and, when it was read whole
// and is not too large, makes it the picture. 0, or -1 when nothing can be
// shown (no file, no buffer, or no earlier picture to keep).
int load_picture()
{
    MAIN_Log_Printf("[%s]: %s: open %s\n", kFn, kPicturePath);
    g_bNoSignalPicReload = 0;
    std::lock_guard<MAIN_RankedMutex> lock(g_JpgMutex);
    HOST_Fd fd(HOST_OpenFile(kPicturePath, O_RDONLY));
    if (!fd) {
        MAIN_Log_Printf("[%s]: can't open file %s err\n", kPicturePath);
        return -1;
    }
    if (!s_spare) {
        MAIN_Log_Printf("[%s]: %s,malloc jpg\n", kFn);
        s_spare.reset(new (std::nothrow) uint8_t[kReadLen]);
        if (!s_spare) {
            MAIN_Log_Printf("[%s]: %s,malloc jpg fail\n", kFn);
            return -1;
        }
    }
    long n = MAIN_ReadUpTo(fd.get(), s_spare.get(), kReadLen);
    if (n < 0 || static_cast<size_t>(n) > MAIN_NOSIGNAL_PIC_MAX) {
        if (n < 0)
            MAIN_Log_Printf("[%s]: %s: read %s failed\n", kFn, kPicturePath);
        else
            MAIN_Log_Printf("[%s]: %s: %s is larger than %u bytes, not taken\n", kFn, kPicturePath,
                            static_cast<unsigned>(MAIN_NOSIGNAL_PIC_MAX));
        return s_picture.bLoaded ? 0 : -1;
    }
    std::swap(s_picture.data, s_spare);
    s_picture.s32Len = static_cast<int32_t>(n);
    s_picture.bLoaded = true;
    return 0;
}

} // namespace

int MAIN_Disconnect(MAIN_MEDIA_ATTR_S* pstMedia)
{
    const MAIN_MEDIA_ATTR_S* m = pstMedia;
    g_bVdecBound = 0;
    if (HI_Media_Vdec_CheckChn(m->JpegVdecChn) == -1 && move_display_to_jpeg(m) != 0)
        return -1;
    if ((!s_picture.bLoaded || g_bNoSignalPicReload == 1) && load_picture() != 0)
        return -1;

    HI_Media_Vpss_ResetGrp(MAIN_SNAP_VPSS_GRP);
    HI_Media_Vo_ClearChnKeep(0, 0);
    HI_Media_Vdec_ResetChn(m->JpegVdecChn);
    for (uint64_t u64Pts : {0u, 20000u, 40000u}) {
        const MEDIA_VDEC_STREAM_S stStream{s_picture.data.get(), static_cast<uint32_t>(s_picture.s32Len), u64Pts, 0, 0};
        int s32Ret = HI_Media_Vdec_SendStream(m->JpegVdecChn, &stStream);
        if (s32Ret != 0)
            MAIN_Log_Printf("[%s]: HI_Media_Vdec_SendStream failed with %#x!\n", static_cast<unsigned>(s32Ret));
    }
    g_bShowIpInfo = 1;
    g_bNoSignalPic = 1;
    g_bSnapValid = 0;
    HOST_RemoveFile("/tmp/snap.jpg");
    return 0;
}
