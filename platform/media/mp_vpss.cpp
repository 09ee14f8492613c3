// Media platform stand-in: video processing groups.
//
// A started group takes each picture of its source, cuts out the crop
// rectangle (thousandths of the picture) and scales it with libswscale into
// every enabled channel that something is bound to: to the channel's own
// size in user mode, or in auto mode to the size of the output channel it
// feeds (at most the channel's size). Format 23 is 4:2:0 semi-planar; 22,
// 4:2:2, is held planar, which only this stand-in ever looks into.
//
// Threads: the scaling runs on the thread that delivered the picture (a
// decoder channel's), under the channel's scaler mutex only; the group's
// state is read under the platform mutex first.
#include "platform/media/host_media.h"
#include "platform/media/mp_internal.h"

#include <algorithm>
#include <array>

namespace {

struct VpssChn {
    bool bEnabled = false;
    MPI_VPSS_CHN_ATTR_S stAttr{};
    MPI_VPSS_CHN_MODE_S stMode{MPI_VPSS_CHN_MODE_USER, 0, 0, 0, {}, MPI_PIXEL_YUV_SP_420, 0};

    std::mutex mtxScaler;
    SwsContext* scaler = nullptr; // guarded by mtxScaler

    VpssChn() = default;
    VpssChn(const VpssChn&) = delete;
    VpssChn& operator=(const VpssChn&) = delete;
    ~VpssChn() { mp::free_scaler(&scaler); }
};
using VpssChnPtr = std::shared_ptr<VpssChn>;

struct VpssGrp {
    MPI_VPSS_GRP_ATTR_S stAttr{};
    bool bStarted = false;
    uint32_t u32Resets = 0;
    MPI_VPSS_CROP_S stCrop{};
    MPI_VPSS_PRESCALE_S stPreScale{};
    std::array<VpssChnPtr, MPI_VPSS_MAX_CHN> chn;
};
using VpssGrpPtr = std::shared_ptr<VpssGrp>;

// Guarded by the platform mutex.
std::array<VpssGrpPtr, MPI_VPSS_MAX_GRP>& s_grp = *new std::array<VpssGrpPtr, MPI_VPSS_MAX_GRP>;

int32_t vpss_err(uint32_t e)
{
    return mp::code(MPI_MOD_VPSS, e);
}

int32_t find_locked(int32_t s32Grp, VpssGrpPtr* pGrp)
{
    if (s32Grp < 0 || s32Grp >= MPI_VPSS_MAX_GRP)
        return vpss_err(MPI_EINVAL_DEV);
    if (!s_grp[static_cast<size_t>(s32Grp)])
        return vpss_err(MPI_EUNEXIST);
    *pGrp = s_grp[static_cast<size_t>(s32Grp)];
    return 0;
}

// Runs `fn` on a group under the platform mutex; a missing group gives its
// error.
template <typename Fn> int32_t with_grp(int32_t s32Grp, Fn fn)
{
    return mp::with_found<VpssGrpPtr>(find_locked, s32Grp, fn);
}

int32_t find_chn_locked(int32_t s32Grp, int32_t s32Chn, VpssChnPtr* pChn)
{
    VpssGrpPtr grp;
    if (int32_t s32Ret = find_locked(s32Grp, &grp))
        return s32Ret;
    if (s32Chn < 0 || s32Chn >= MPI_VPSS_MAX_CHN)
        return vpss_err(MPI_EINVAL_CHN);
    *pChn = grp->chn[static_cast<size_t>(s32Chn)];
    return 0;
}

// Runs `fn` on a group channel under the platform mutex; a missing group or
// channel gives its error.
template <typename Fn> int32_t with_chn(int32_t s32Grp, int32_t s32Chn, Fn fn)
{
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    VpssChnPtr chn;
    if (int32_t s32Ret = find_chn_locked(s32Grp, s32Chn, &chn))
        return s32Ret;
    return fn(*chn);
}

AVPixelFormat av_format(uint32_t enPixFmt)
{
    return enPixFmt == MPI_PIXEL_YUV_SP_422 ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_NV12;
}

// The crop rectangle in pixels, even-aligned and inside the picture.
void crop_rect(const MPI_VPSS_CROP_S& c, int W, int H, int* x, int* y, int* w, int* h)
{
    if (c.bEnable == 0) {
        *x = 0;
        *y = 0;
        *w = W;
        *h = H;
        return;
    }
    auto at = [](int32_t permille, int size) { return static_cast<int>(static_cast<int64_t>(permille) * size / 1000); };
    *x = at(c.s32X, W) & ~1;
    *y = at(c.s32Y, H) & ~1;
    *w = std::min(at(static_cast<int32_t>(c.u32Width), W), W - *x) & ~1;
    *h = std::min(at(static_cast<int32_t>(c.u32Height), H), H - *y) & ~1;
}

struct Job {
    int32_t s32Chn;
    VpssChnPtr chn;
    int w;
    int h;
    AVPixelFormat enFmt;
};

} // namespace

int32_t HI_MPI_VPSS_CreateGrp(int32_t s32Grp, const MPI_VPSS_GRP_ATTR_S* pstAttr)
{
    MP_FAULT_CHECK();
    if (pstAttr == nullptr)
        return vpss_err(MPI_ENULL_PTR);
    if (s32Grp < 0 || s32Grp >= MPI_VPSS_MAX_GRP)
        return vpss_err(MPI_EINVAL_DEV);
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    if (!mp::sys_ready_locked())
        return vpss_err(MPI_ENOT_READY);
    if (s_grp[static_cast<size_t>(s32Grp)])
        return vpss_err(MPI_EEXIST);
    if (pstAttr->enPixFmt != MPI_PIXEL_YUV_SP_420 && pstAttr->enPixFmt != MPI_PIXEL_YUV_SP_422)
        return vpss_err(MPI_ENOT_SUPPORT);
    if (pstAttr->u32MaxW < 64 || pstAttr->u32MaxH < 64 || pstAttr->u32MaxW > 4096 || pstAttr->u32MaxH > 4096)
        return vpss_err(MPI_EILLEGAL_PARAM);
    auto grp = std::make_shared<VpssGrp>();
    grp->stAttr = *pstAttr;
    for (VpssChnPtr& c : grp->chn)
        c = std::make_shared<VpssChn>();
    s_grp[static_cast<size_t>(s32Grp)] = std::move(grp);
    return 0;
}

int32_t HI_MPI_VPSS_DestroyGrp(int32_t s32Grp)
{
    MP_FAULT_CHECK();
    // The helper holds the group until the call ends.
    return with_grp(s32Grp, [&](VpssGrp& g) {
        if (g.bStarted)
            return vpss_err(MPI_ENOT_PERM);
        s_grp[static_cast<size_t>(s32Grp)].reset();
        return 0;
    });
}

int32_t HI_MPI_VPSS_StartGrp(int32_t s32Grp)
{
    MP_FAULT_CHECK();
    return with_grp(s32Grp, [&](VpssGrp& g) {
        g.bStarted = true;
        return 0;
    });
}

int32_t HI_MPI_VPSS_StopGrp(int32_t s32Grp)
{
    MP_FAULT_CHECK();
    return with_grp(s32Grp, [&](VpssGrp& g) {
        g.bStarted = false;
        return 0;
    });
}

// Pictures pass straight through a group, so a reset has no queue to empty.
int32_t HI_MPI_VPSS_ResetGrp(int32_t s32Grp)
{
    MP_FAULT_CHECK();
    return with_grp(s32Grp, [&](VpssGrp& g) {
        ++g.u32Resets;
        return 0;
    });
}

int32_t HI_MPI_VPSS_GetChnAttr(int32_t s32Grp, int32_t s32Chn, MPI_VPSS_CHN_ATTR_S* pstAttr)
{
    MP_FAULT_CHECK();
    if (pstAttr == nullptr)
        return vpss_err(MPI_ENULL_PTR);
    return with_chn(s32Grp, s32Chn, [&](VpssChn& c) {
        *pstAttr = c.stAttr;
        return 0;
    });
}

int32_t HI_MPI_VPSS_SetChnAttr(int32_t s32Grp, int32_t s32Chn, const MPI_VPSS_CHN_ATTR_S* pstAttr)
{
    MP_FAULT_CHECK();
    if (pstAttr == nullptr)
        return vpss_err(MPI_ENULL_PTR);
    return with_chn(s32Grp, s32Chn, [&](VpssChn& c) {
        c.stAttr = *pstAttr;
        return 0;
    });
}

int32_t HI_MPI_VPSS_GetChnMode(int32_t s32Grp, int32_t s32Chn, MPI_VPSS_CHN_MODE_S* pstMode)
{
    MP_FAULT_CHECK();
    if (pstMode == nullptr)
        return vpss_err(MPI_ENULL_PTR);
    return with_chn(s32Grp, s32Chn, [&](VpssChn& c) {
        *pstMode = c.stMode;
        return 0;
    });
}

int32_t HI_MPI_VPSS_SetChnMode(int32_t s32Grp, int32_t s32Chn, const MPI_VPSS_CHN_MODE_S* pstMode)
{
    MP_FAULT_CHECK();
    if (pstMode == nullptr)
        return vpss_err(MPI_ENULL_PTR);
    return with_chn(s32Grp, s32Chn, [&](VpssChn& c) {
        if (pstMode->enChnMode > MPI_VPSS_CHN_MODE_USER ||
            (pstMode->enPixelFormat != MPI_PIXEL_YUV_SP_420 && pstMode->enPixelFormat != MPI_PIXEL_YUV_SP_422))
            return vpss_err(MPI_ENOT_SUPPORT);
        if (pstMode->u32Width < 16 || pstMode->u32Height < 16 || pstMode->u32Width > 4096 || pstMode->u32Height > 4096)
            return vpss_err(MPI_EILLEGAL_PARAM);
        c.stMode = *pstMode;
        return 0;
    });
}

int32_t HI_MPI_VPSS_EnableChn(int32_t s32Grp, int32_t s32Chn)
{
    MP_FAULT_CHECK();
    return with_chn(s32Grp, s32Chn, [](VpssChn& c) {
        if (c.stMode.u32Width == 0)
            return vpss_err(MPI_ENOT_CONFIG);
        c.bEnabled = true;
        return 0;
    });
}

int32_t HI_MPI_VPSS_DisableChn(int32_t s32Grp, int32_t s32Chn)
{
    MP_FAULT_CHECK();
    return with_chn(s32Grp, s32Chn, [](VpssChn& c) {
        c.bEnabled = false;
        return 0;
    });
}

int32_t HI_MPI_VPSS_SetGrpCrop(int32_t s32Grp, const MPI_VPSS_CROP_S* pstCrop)
{
    MP_FAULT_CHECK();
    if (pstCrop == nullptr)
        return vpss_err(MPI_ENULL_PTR);
    return with_grp(s32Grp, [&](VpssGrp& g) {
        if (pstCrop->bEnable != 0) {
            if (pstCrop->enCoordinate != 0)
                return vpss_err(MPI_ENOT_SUPPORT);
            // A rectangle reaching past the picture is cut at its edge.
            if (pstCrop->s32X < 0 || pstCrop->s32Y < 0 || pstCrop->s32X >= 1000 || pstCrop->s32Y >= 1000 ||
                pstCrop->u32Width == 0 || pstCrop->u32Height == 0 || pstCrop->u32Width > 1000 ||
                pstCrop->u32Height > 1000)
                return vpss_err(MPI_EILLEGAL_PARAM);
        }
        g.stCrop = *pstCrop;
        return 0;
    });
}

int32_t HI_MPI_VPSS_GetGrpCrop(int32_t s32Grp, MPI_VPSS_CROP_S* pstCrop)
{
    MP_FAULT_CHECK();
    if (pstCrop == nullptr)
        return vpss_err(MPI_ENULL_PTR);
    return with_grp(s32Grp, [&](VpssGrp& g) {
        *pstCrop = g.stCrop;
        return 0;
    });
}

// Kept for the record: nothing in the system asks for pre-scaling, so pictures
// reach the crop at their decoded size.
int32_t HI_MPI_VPSS_SetPreScale(int32_t s32Grp, const MPI_VPSS_PRESCALE_S* pstPreScale)
{
    MP_FAULT_CHECK();
    if (pstPreScale == nullptr)
        return vpss_err(MPI_ENULL_PTR);
    return with_grp(s32Grp, [&](VpssGrp& g) {
        if (pstPreScale->bPreScale > 1 || pstPreScale->u32Width < 16 || pstPreScale->u32Height < 16 ||
            pstPreScale->u32Width > g.stAttr.u32MaxW || pstPreScale->u32Height > g.stAttr.u32MaxH)
            return vpss_err(MPI_EILLEGAL_PARAM);
        g.stPreScale = *pstPreScale;
        return 0;
    });
}

namespace mp {

void vpss_receive(int32_t s32Grp, const PicturePtr& pic)
{
    std::vector<Job> jobs;
    int x = 0, y = 0, w = 0, h = 0;
    {
        std::lock_guard<std::mutex> lock(platform_mutex());
        VpssGrpPtr grp;
        if (find_locked(s32Grp, &grp) != 0 || !grp->bStarted)
            return;
        crop_rect(grp->stCrop, pic->frame->width, pic->frame->height, &x, &y, &w, &h);
        if (w < 2 || h < 2)
            return;
        for (int32_t i = 0; i < MPI_VPSS_MAX_CHN; ++i) {
            const VpssChnPtr& c = grp->chn[static_cast<size_t>(i)];
            std::vector<MPI_BIND_CHN_S> dests = bound_dests_locked(MPI_BIND_CHN_S{MPI_MOD_VPSS, s32Grp, i});
            if (!c->bEnabled || dests.empty())
                continue;
            uint32_t ow = c->stMode.u32Width;
            uint32_t oh = c->stMode.u32Height;
            if (c->stMode.enChnMode == MPI_VPSS_CHN_MODE_AUTO) {
                uint32_t vw = 0, vh = 0;
                bool toVo = dests[0].enModId == MPI_MOD_VO &&
                            vo_chn_size_locked(dests[0].s32DevId, dests[0].s32ChnId, &vw, &vh);
                ow = std::min(ow, toVo ? vw : static_cast<uint32_t>(w));
                oh = std::min(oh, toVo ? vh : static_cast<uint32_t>(h));
            }
            if (ow < 2 || oh < 2)
                continue;
            jobs.push_back(
                Job{i, c, static_cast<int>(ow & ~1u), static_cast<int>(oh & ~1u), av_format(c->stMode.enPixelFormat)});
        }
    }
    for (const Job& j : jobs) {
        AVFrame* out = nullptr;
        {
            std::lock_guard<std::mutex> lock(j.chn->mtxScaler);
            out = crop_scale(pic->frame, x, y, w, h, j.w, j.h, j.enFmt, &j.chn->scaler);
        }
        if (out != nullptr)
            deliver(MPI_BIND_CHN_S{MPI_MOD_VPSS, s32Grp, j.s32Chn}, std::make_shared<const Picture>(out, pic->s64Pts));
    }
}

void vpss_teardown()
{
    std::lock_guard<std::mutex> lock(platform_mutex());
    for (VpssGrpPtr& g : s_grp)
        g.reset();
}

} // namespace mp

HOST_VPSS_STATE_S HOST_Media_VpssState(int32_t s32Grp)
{
    HOST_VPSS_STATE_S st{};
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    VpssGrpPtr grp;
    if (find_locked(s32Grp, &grp) != 0)
        return st;
    st.bExists = 1;
    st.bStarted = grp->bStarted;
    st.u32Resets = grp->u32Resets;
    st.stAttr = grp->stAttr;
    st.stCrop = grp->stCrop;
    st.stPreScale = grp->stPreScale;
    for (size_t i = 0; i < grp->chn.size(); ++i) {
        st.astChn[i].bEnabled = grp->chn[i]->bEnabled;
        st.astChn[i].stAttr = grp->chn[i]->stAttr;
        st.astChn[i].stMode = grp->chn[i]->stMode;
    }
    return st;
}
