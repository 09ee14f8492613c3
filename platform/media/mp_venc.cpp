// Media platform stand-in: the JPEG encoder.
//
// A channel that is receiving takes the pictures bound to it until it has
// the number it was asked for, scales each to its picture size and encodes it
// as a JPEG file with libjpeg-turbo into its stream buffer (bounded by the
// attribute's buffer size; a picture that does not fit is dropped). A picture
// is got as two packs, the file's header up to the scan and the scan with
// the end marker; the second pack points at the start of the file with the
// header's length as its offset. The channel's descriptor is an eventfd that
// counts the pictures waiting to be got, so select() and poll() see it
// readable exactly while one waits.
//
// Threads: pictures arrive on decoder threads (venc_receive), which scale
// and encode under the channel's scaler mutex alone; the channel's state is
// guarded by the platform mutex, on which a blocking GetStream waits.
#include "platform/host_root.h"
#include "platform/media/host_media.h"
#include "platform/media/mp_internal.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <sys/eventfd.h>
#include <unistd.h>

#include <jpeglib.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kJpegQuality = 85;
constexpr uint32_t kPacks = 2;

struct Stream {
    std::vector<uint8_t> jpeg;
    uint32_t u32HeaderLen;
    uint64_t u64Pts;
    uint32_t u32Seq;
};

struct VencChn {
    MPI_VENC_CHN_ATTR_S stAttr{};
    bool bReceiving = false;
    bool bGone = false;
    int32_t s32Left = 0; // pictures still to take; -1 takes every one
    uint32_t u32Gen = 0; // raised by a reset: pictures being encoded are dropped
    std::deque<Stream> ready;
    std::deque<Stream> taken;
    size_t bytes = 0;
    uint32_t u32Seq = 0;
    uint32_t u32Encoded = 0;
    uint32_t u32Dropped = 0;
    uint32_t u32Resets = 0;
    std::vector<uint8_t> lastJpeg;
    HOST_Fd event;
    std::condition_variable cv; // waits on the platform mutex

    std::mutex mtxScaler;
    SwsContext* scaler = nullptr; // guarded by mtxScaler

    VencChn() = default;
    VencChn(const VencChn&) = delete;
    VencChn& operator=(const VencChn&) = delete;
    ~VencChn() { mp::free_scaler(&scaler); }
};
using VencPtr = std::shared_ptr<VencChn>;

// Guarded by the platform mutex.
std::array<VencPtr, MPI_VENC_MAX_CHN>& s_chn = *new std::array<VencPtr, MPI_VENC_MAX_CHN>;

int32_t venc_err(uint32_t e)
{
    return mp::code(MPI_MOD_VENC, e);
}

int32_t find_locked(int32_t s32Chn, VencPtr* pChn)
{
    if (s32Chn < 0 || s32Chn >= MPI_VENC_MAX_CHN)
        return venc_err(MPI_EINVAL_CHN);
    if (!s_chn[static_cast<size_t>(s32Chn)])
        return venc_err(MPI_EUNEXIST);
    *pChn = s_chn[static_cast<size_t>(s32Chn)];
    return 0;
}

// Runs `fn` on a channel under the platform mutex; a missing channel gives
// its error.
template <typename Fn> int32_t with_chn(int32_t s32Chn, Fn fn)
{
    return mp::with_found<VencPtr>(find_locked, s32Chn, fn);
}

// Empties the descriptor's count; the caller holds the platform mutex.
void drain_event(const VencChn& c)
{
    uint64_t v = 0;
    while (read(c.event.get(), &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
}

void drop_streams_locked(VencChn& c)
{
    c.ready.clear();
    c.taken.clear();
    c.bytes = 0;
    drain_event(c);
}

// libjpeg reports a failure by calling error_exit, which must not return.
struct JpegJob {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    jmp_buf jump;
    unsigned char* mem = nullptr;
    unsigned long size = 0;
};

void jpeg_failed(j_common_ptr cinfo)
{
    longjmp(static_cast<JpegJob*>(cinfo->client_data)->jump, 1);
}

// Compresses RGB rows. Everything that must survive a failure lives in the
// job, whose address does not change, so that nothing here is clobbered by
// the jump back.
bool compress(JpegJob* job, const uint8_t* rgb, int w, int h)
{
    job->cinfo.err = jpeg_std_error(&job->err);
    job->err.error_exit = jpeg_failed;
    job->cinfo.client_data = job;
    if (setjmp(job->jump) != 0) {
        jpeg_destroy_compress(&job->cinfo);
        return false;
    }
    jpeg_create_compress(&job->cinfo);
    jpeg_mem_dest(&job->cinfo, &job->mem, &job->size);
    job->cinfo.image_width = static_cast<JDIMENSION>(w);
    job->cinfo.image_height = static_cast<JDIMENSION>(h);
    job->cinfo.input_components = 3;
    job->cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&job->cinfo);
    jpeg_set_quality(&job->cinfo, kJpegQuality, TRUE);
    jpeg_start_compress(&job->cinfo, TRUE);
    while (job->cinfo.next_scanline < job->cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<size_t>(job->cinfo.next_scanline) * w * 3);
        jpeg_write_scanlines(&job->cinfo, &row, 1);
    }
    jpeg_finish_compress(&job->cinfo);
    jpeg_destroy_compress(&job->cinfo);
    return true;
}

bool encode_jpeg(const uint8_t* rgb, int w, int h, std::vector<uint8_t>* out)
{
    auto job = std::make_unique<JpegJob>();
    bool ok = compress(job.get(), rgb, w, h);
    if (ok)
        out->assign(job->mem, job->mem + job->size);
    free(job->mem);
    return ok;
}

// Length of the file's header: everything up to and including the start of
// the scan; 0 when the markers do not lead there.
uint32_t header_length(const std::vector<uint8_t>& j)
{
    size_t i = 2; // past the start-of-image marker
    while (i + 4 <= j.size() && j[i] == 0xFF) {
        size_t seg = static_cast<size_t>(j[i + 2]) << 8 | j[i + 3];
        size_t end = i + 2 + seg;
        if (j[i + 1] == 0xDA)
            return end <= j.size() ? static_cast<uint32_t>(end) : 0;
        i = end;
    }
    return 0;
}

} // namespace

int32_t HI_MPI_VENC_CreateChn(int32_t s32Chn, const MPI_VENC_CHN_ATTR_S* pstAttr)
{
    MP_FAULT_CHECK();
    if (pstAttr == nullptr)
        return venc_err(MPI_ENULL_PTR);
    if (s32Chn < 0 || s32Chn >= MPI_VENC_MAX_CHN)
        return venc_err(MPI_EINVAL_CHN);
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    if (!mp::sys_ready_locked())
        return venc_err(MPI_ENOT_READY);
    if (s_chn[static_cast<size_t>(s32Chn)])
        return venc_err(MPI_EEXIST);
    if (pstAttr->enType != MPI_PT_JPEG)
        return venc_err(MPI_ENOT_SUPPORT);
    const MPI_VENC_ATTR_JPEG_S& j = pstAttr->stJpeg;
    if (j.u32PicWidth < 16 || j.u32PicHeight < 16 || j.u32PicWidth > j.u32MaxPicWidth ||
        j.u32PicHeight > j.u32MaxPicHeight || j.u32MaxPicWidth > 8192 || j.u32MaxPicHeight > 8192 ||
        j.u32BufSize < 4096)
        return venc_err(MPI_EILLEGAL_PARAM);
    auto chn = std::make_shared<VencChn>();
    chn->stAttr = *pstAttr;
    chn->event = HOST_Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
    if (!chn->event)
        return venc_err(MPI_ENOMEM);
    s_chn[static_cast<size_t>(s32Chn)] = std::move(chn);
    return 0;
}

int32_t HI_MPI_VENC_DestroyChn(int32_t s32Chn)
{
    MP_FAULT_CHECK();
    return with_chn(s32Chn, [&](VencChn& c) {
        if (c.bReceiving)
            return venc_err(MPI_ENOT_PERM);
        c.bGone = true;
        c.cv.notify_all();
        s_chn[static_cast<size_t>(s32Chn)].reset();
        return 0;
    });
}

int32_t HI_MPI_VENC_StartRecvPicEx(int32_t s32Chn, const MPI_VENC_RECV_PIC_PARAM_S* pstRecvParam)
{
    MP_FAULT_CHECK();
    if (pstRecvParam == nullptr)
        return venc_err(MPI_ENULL_PTR);
    return with_chn(s32Chn, [&](VencChn& c) {
        if (c.bReceiving)
            return venc_err(MPI_ENOT_PERM);
        if (pstRecvParam->s32RecvPicNum == 0 || pstRecvParam->s32RecvPicNum < -1)
            return venc_err(MPI_EILLEGAL_PARAM);
        c.bReceiving = true;
        c.s32Left = pstRecvParam->s32RecvPicNum;
        return 0;
    });
}

int32_t HI_MPI_VENC_StopRecvPic(int32_t s32Chn)
{
    MP_FAULT_CHECK();
    return with_chn(s32Chn, [&](VencChn& c) {
        c.bReceiving = false;
        c.s32Left = 0;
        return 0;
    });
}

int32_t HI_MPI_VENC_ResetChn(int32_t s32Chn)
{
    MP_FAULT_CHECK();
    return with_chn(s32Chn, [](VencChn& c) {
        if (c.bReceiving)
            return venc_err(MPI_ENOT_PERM);
        drop_streams_locked(c);
        ++c.u32Gen;
        ++c.u32Resets;
        c.cv.notify_all();
        return 0;
    });
}

int32_t HI_MPI_VENC_GetFd(int32_t s32Chn)
{
    MP_FAULT_CHECK();
    return with_chn(s32Chn, [&](VencChn& c) { return c.event.get(); });
}

int32_t HI_MPI_VENC_Query(int32_t s32Chn, MPI_VENC_CHN_STAT_S* pstStat)
{
    MP_FAULT_CHECK();
    if (pstStat == nullptr)
        return venc_err(MPI_ENULL_PTR);
    return with_chn(s32Chn, [&](VencChn& c) {
        MPI_VENC_CHN_STAT_S st{};
        st.u32LeftPics = c.s32Left > 0 ? static_cast<uint32_t>(c.s32Left) : 0;
        st.u32LeftRecvPics = st.u32LeftPics;
        st.u32LeftStreamBytes = static_cast<uint32_t>(c.bytes);
        st.u32LeftStreamFrames = static_cast<uint32_t>(c.ready.size());
        st.u32CurPacks = c.ready.empty() ? 0 : kPacks;
        *pstStat = st;
        return 0;
    });
}

int32_t HI_MPI_VENC_GetStream(int32_t s32Chn, VENC_STREAM_S* pstStream, int32_t s32MilliSec)
{
    MP_FAULT_CHECK();
    if (pstStream == nullptr || pstStream->pstPack == nullptr)
        return venc_err(MPI_ENULL_PTR);
    std::unique_lock<std::mutex> lock(mp::platform_mutex());
    VencPtr chn;
    if (int32_t s32Ret = find_locked(s32Chn, &chn))
        return s32Ret;
    const uint32_t u32Gen = chn->u32Gen;
    auto deadline = Clock::now() + std::chrono::milliseconds(s32MilliSec > 0 ? s32MilliSec : 0);
    for (;;) {
        if (chn->bGone || chn->u32Gen != u32Gen)
            return venc_err(MPI_EUNEXIST);
        if (!chn->ready.empty())
            break;
        if (s32MilliSec == 0)
            return venc_err(MPI_EBUF_EMPTY);
        if (s32MilliSec < 0)
            chn->cv.wait(lock);
        else if (chn->cv.wait_until(lock, deadline) == std::cv_status::timeout)
            return venc_err(MPI_EBUF_EMPTY);
    }
    if (pstStream->u32PackCount < kPacks)
        return venc_err(MPI_EILLEGAL_PARAM);
    Stream& s = chn->ready.front();
    const uint8_t* data = s.jpeg.data();
    pstStream->pstPack[0] = MPI_VENC_PACK_S{data, s.u32HeaderLen, 0, s.u64Pts};
    pstStream->pstPack[1] = MPI_VENC_PACK_S{data, static_cast<uint32_t>(s.jpeg.size()), s.u32HeaderLen, s.u64Pts};
    pstStream->u32PackCount = kPacks;
    pstStream->u32Seq = s.u32Seq;
    chn->taken.push_back(std::move(s));
    chn->ready.pop_front();
    uint64_t v = 0;
    (void)!read(chn->event.get(), &v, sizeof v);
    return 0;
}

int32_t HI_MPI_VENC_GetStreamBufInfo(int32_t s32Chn, MPI_VENC_STREAM_BUF_INFO_S* pstInfo)
{
    MP_FAULT_CHECK();
    if (pstInfo == nullptr)
        return venc_err(MPI_ENULL_PTR);
    return with_chn(s32Chn, [&](VencChn& c) {
        *pstInfo = MPI_VENC_STREAM_BUF_INFO_S{0, nullptr, c.stAttr.stJpeg.u32BufSize};
        return 0;
    });
}

int32_t HI_MPI_VENC_ReleaseStream(int32_t s32Chn, VENC_STREAM_S* pstStream)
{
    MP_FAULT_CHECK();
    if (pstStream == nullptr || pstStream->pstPack == nullptr)
        return venc_err(MPI_ENULL_PTR);
    return with_chn(s32Chn, [&](VencChn& c) {
        // Pictures go back in the order they were got.
        if (c.taken.empty() || pstStream->u32PackCount != kPacks ||
            pstStream->pstPack[0].pu8Addr != c.taken.front().jpeg.data() || pstStream->u32Seq != c.taken.front().u32Seq)
            return venc_err(MPI_EILLEGAL_PARAM);
        c.bytes -= c.taken.front().jpeg.size();
        c.taken.pop_front();
        return 0;
    });
}

namespace mp {

void venc_receive(int32_t s32Chn, const PicturePtr& pic)
{
    VencPtr chn;
    uint32_t u32Gen = 0;
    int w = 0;
    int h = 0;
    {
        std::lock_guard<std::mutex> lock(platform_mutex());
        if (find_locked(s32Chn, &chn) != 0 || !chn->bReceiving || chn->s32Left == 0)
            return;
        if (chn->s32Left > 0)
            --chn->s32Left;
        u32Gen = chn->u32Gen;
        w = static_cast<int>(chn->stAttr.stJpeg.u32PicWidth);
        h = static_cast<int>(chn->stAttr.stJpeg.u32PicHeight);
    }
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    bool scaled = false;
    {
        std::lock_guard<std::mutex> lock(chn->mtxScaler);
        scaled = scale_to_rgb(pic->frame, rgb.data(), w * 3, w, h, &chn->scaler);
    }
    Stream s{};
    bool ok = scaled && encode_jpeg(rgb.data(), w, h, &s.jpeg);
    s.u32HeaderLen = ok ? header_length(s.jpeg) : 0;
    s.u64Pts = static_cast<uint64_t>(pic->s64Pts);

    std::lock_guard<std::mutex> lock(platform_mutex());
    if (chn->bGone || chn->u32Gen != u32Gen)
        return;
    if (s.u32HeaderLen == 0 || chn->bytes + s.jpeg.size() > chn->stAttr.stJpeg.u32BufSize) {
        ++chn->u32Dropped;
        return;
    }
    s.u32Seq = chn->u32Seq++;
    chn->bytes += s.jpeg.size();
    chn->lastJpeg = s.jpeg;
    ++chn->u32Encoded;
    chn->ready.push_back(std::move(s));
    uint64_t one = 1;
    (void)!write(chn->event.get(), &one, sizeof one);
    chn->cv.notify_all();
}

void venc_teardown()
{
    std::lock_guard<std::mutex> lock(platform_mutex());
    for (VencPtr& c : s_chn) {
        if (!c)
            continue;
        c->bGone = true;
        c->cv.notify_all();
        c.reset();
    }
}

} // namespace mp

HOST_VENC_STATE_S HOST_Media_VencState(int32_t s32Chn)
{
    HOST_VENC_STATE_S st{};
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    VencPtr chn;
    if (find_locked(s32Chn, &chn) != 0)
        return st;
    st.bExists = 1;
    st.bReceiving = chn->bReceiving;
    st.s32LeftPics = chn->s32Left;
    st.u32Encoded = chn->u32Encoded;
    st.u32Dropped = chn->u32Dropped;
    st.u32Ready = static_cast<uint32_t>(chn->ready.size());
    st.u32Taken = static_cast<uint32_t>(chn->taken.size());
    st.u32Resets = chn->u32Resets;
    st.stAttr = chn->stAttr;
    st.lastJpeg = chn->lastJpeg;
    return st;
}

bool HOST_Media_EncodeJpeg(const uint8_t* pu8Rgb, uint32_t u32Width, uint32_t u32Height, std::vector<uint8_t>* out)
{
    if (pu8Rgb == nullptr || out == nullptr || u32Width == 0 || u32Height == 0 || u32Width > 65500 ||
        u32Height > 65500)
        return false;
    return encode_jpeg(pu8Rgb, static_cast<int>(u32Width), static_cast<int>(u32Height), out);
}
