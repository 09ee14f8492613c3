// Media platform stand-in: video output devices, their layer and channels,
// and the screen.
//
// Device n has one video layer (layer n). An enabled channel of an enabled
// layer keeps the last picture it was given (unless paused) and shows it in
// its rectangle; what the layer shows over the device's background colour,
// with the graphics layer ("/dev/fb0", mp_fb.cpp) blended over device 0's, is
// the screen. Device 0 feeds the transceiver, whose first output (port 4)
// carries it to the display: while that output's TMDS is off the display
// gets no signal and the screen is black, whatever the device shows. The
// screen is composed only when someone looks: a grab (host_media.h) or the
// writer thread of device 0 ("vo_screen"), which runs while the device is
// enabled and writes "$RX_ROOT/.host/screen.png" with a temporary file and a
// rename, at most once a second while the picture, the graphics layer or the
// display's signal changes.
//
// Threads: pictures arrive on decoder threads (vo_receive); the writer
// thread and every call take the platform mutex, and the writer waits on a
// condition of it. The writer is joined by the disable without the mutex.
// The display's signal is the transceiver stand-in's, read under its own lock
// and never while the platform mutex is held; its changes arrive through the
// chip's signal hook on the thread that muted or unmuted the output.
#include "platform/chipkit/gsv_chip.h"
#include "platform/host_root.h"
#include "platform/media/host_media.h"
#include "platform/media/mp_internal.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

namespace {

struct VoChn {
    bool bAttrSet = false;
    bool bEnabled = false;
    bool bPaused = false;
    MPI_VO_CHN_ATTR_S stAttr{};
    mp::PicturePtr pic;
};

struct VoDev {
    bool bPubSet = false;
    bool bEnabled = false;
    bool bLayerSet = false;
    bool bLayerEnabled = false;
    MPI_VO_PUB_ATTR_S stPub{};
    MPI_VO_LAYER_ATTR_S stLayer{};
    MPI_VO_HDMI_PARAM_S stHdmi{0, 50, 50, 50, 50};
    std::array<VoChn, MPI_VO_MAX_CHN> chn{};
    int64_t s64Pts = -1;
    uint32_t u32Pictures = 0;

    // The screen writer of device 0.
    std::thread writer;
    bool bWriterQuit = false;
    bool bDirty = false;
    std::condition_variable cv;
};

// Guarded by the platform mutex.
std::array<VoDev, MPI_VO_MAX_DEV>& s_dev = *new std::array<VoDev, MPI_VO_MAX_DEV>;

int32_t vo_err(uint32_t e)
{
    return mp::code(MPI_MOD_VO, e);
}

bool bad_dev(int32_t s32Dev)
{
    return s32Dev < 0 || s32Dev >= MPI_VO_MAX_DEV;
}

bool bad_chn(int32_t s32Chn)
{
    return s32Chn < 0 || s32Chn >= MPI_VO_MAX_CHN;
}

// The checks every channel call starts with.
int32_t chn_numbers(int32_t s32Layer, int32_t s32Chn)
{
    if (bad_dev(s32Layer))
        return vo_err(MPI_EINVAL_DEV);
    if (bad_chn(s32Chn))
        return vo_err(MPI_EINVAL_CHN);
    return 0;
}

// Runs `fn` on a device (or its layer) under the platform mutex; a bad
// number gives its error.
template <typename Fn> int32_t with_dev(int32_t s32Dev, Fn fn)
{
    if (bad_dev(s32Dev))
        return vo_err(MPI_EINVAL_DEV);
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    return fn(s_dev[static_cast<size_t>(s32Dev)]);
}

// Runs `fn` on a channel of a layer and its layer under the platform mutex;
// bad numbers give their error.
template <typename Fn> int32_t with_chn(int32_t s32Layer, int32_t s32Chn, Fn fn)
{
    if (int32_t s32Ret = chn_numbers(s32Layer, s32Chn))
        return s32Ret;
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    VoDev& d = s_dev[static_cast<size_t>(s32Layer)];
    return fn(d, d.chn[static_cast<size_t>(s32Chn)]);
}

int32_t set_paused(int32_t s32Layer, int32_t s32Chn, bool bPaused)
{
    return with_chn(s32Layer, s32Chn, [&](VoDev&, VoChn& c) {
        if (!c.bEnabled)
            return vo_err(MPI_ENOT_PERM);
        c.bPaused = bPaused;
        return 0;
    });
}

void changed_locked(VoDev& d)
{
    d.bDirty = true;
    d.cv.notify_all();
}

// The transceiver's output that the display of the screen hangs on.
constexpr int kDisplayPort = 4;

// The chip's signal hook: the display's signal came or went.
void display_signal_changed(int s32Port)
{
    if (s32Port != kDisplayPort)
        return;
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    VoDev& d = s_dev[0];
    if (d.bEnabled)
        changed_locked(d);
}

} // namespace

namespace {

// The screen as a PNG file; `pstScreen` is the picture buffer to compose it
// in (kept by the writer from one file to the next).
int save_png(int32_t s32Dev, const std::string& boxPath, HOST_SCREEN_S* pstScreen)
{
    if (HOST_Media_ScreenGrab(s32Dev, pstScreen) != 0 || pstScreen->u32Width == 0)
        return -1;
    const size_t row = static_cast<size_t>(pstScreen->u32Width) * 3;
    return mp::write_png(boxPath, pstScreen->u32Width, pstScreen->u32Height, 3,
                         [&](uint32_t y, uint8_t* pu8Row) { memcpy(pu8Row, pstScreen->rgb.data() + y * row, row); });
}

void run_writer(int32_t s32Dev)
{
    mp::name_thread("vo_screen");
    VoDev& d = s_dev[static_cast<size_t>(s32Dev)];
    // One picture buffer for every file the writer makes: a buffer of the
    // screen's size made and dropped every second would be kept by the
    // allocator.
    HOST_SCREEN_S screen;
    std::unique_lock<std::mutex> lock(mp::platform_mutex());
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(2);
    for (;;) {
        d.cv.wait(lock, [&] { return d.bWriterQuit || d.bDirty; });
        if (d.bWriterQuit)
            return;
        d.cv.wait_until(lock, last + std::chrono::seconds(1), [&] { return d.bWriterQuit; });
        if (d.bWriterQuit)
            return;
        d.bDirty = false;
        lock.unlock();
        save_png(s32Dev, "/.host/screen.png", &screen);
        last = std::chrono::steady_clock::now();
        lock.lock();
    }
}

// Ends the writer of a device; the caller no longer holds the platform mutex.
void join_writer(std::thread& t)
{
    if (t.joinable())
        t.join();
}

} // namespace

int32_t HI_MPI_VO_SetPubAttr(int32_t s32Dev, const MPI_VO_PUB_ATTR_S* pstAttr)
{
    MP_FAULT_CHECK();
    if (pstAttr == nullptr)
        return vo_err(MPI_ENULL_PTR);
    return with_dev(s32Dev, [&](VoDev& d) {
        if (!mp::sys_ready_locked())
            return vo_err(MPI_ENOT_READY);
        if (d.bEnabled)
            return vo_err(MPI_ENOT_PERM);
        if (pstAttr->enIntfType == 0 || pstAttr->enIntfSync >= MPI_VO_SYNC_END)
            return vo_err(MPI_EILLEGAL_PARAM);
        if (pstAttr->enIntfSync == MPI_VO_SYNC_USER &&
            (pstAttr->stSyncInfo.u16HAct == 0 || pstAttr->stSyncInfo.u16VAct == 0))
            return vo_err(MPI_EILLEGAL_PARAM);
        d.stPub = *pstAttr;
        d.bPubSet = true;
        return 0;
    });
}

int32_t HI_MPI_VO_Enable(int32_t s32Dev)
{
    MP_FAULT_CHECK();
    return with_dev(s32Dev, [&](VoDev& d) {
        if (!d.bPubSet)
            return vo_err(MPI_ENOT_CONFIG);
        if (d.bEnabled)
            return vo_err(MPI_ENOT_PERM);
        d.bEnabled = true;
        d.u32Pictures = 0;
        d.s64Pts = -1;
        if (s32Dev == 0) {
            d.bWriterQuit = false;
            d.bDirty = false;
            d.writer = std::thread(run_writer, s32Dev);
            HOST_GsvChip_SetSignalHook(display_signal_changed);
        }
        return 0;
    });
}

int32_t HI_MPI_VO_Disable(int32_t s32Dev)
{
    MP_FAULT_CHECK();
    if (bad_dev(s32Dev))
        return vo_err(MPI_EINVAL_DEV);
    std::thread writer;
    {
        std::lock_guard<std::mutex> lock(mp::platform_mutex());
        VoDev& d = s_dev[static_cast<size_t>(s32Dev)];
        if (d.bLayerEnabled)
            return vo_err(MPI_ENOT_PERM);
        d.bEnabled = false;
        d.bWriterQuit = true;
        d.cv.notify_all();
        writer = std::move(d.writer);
    }
    join_writer(writer);
    return 0;
}

int32_t HI_MPI_VO_SetVideoLayerAttr(int32_t s32Layer, const MPI_VO_LAYER_ATTR_S* pstAttr)
{
    MP_FAULT_CHECK();
    if (pstAttr == nullptr)
        return vo_err(MPI_ENULL_PTR);
    return with_dev(s32Layer, [&](VoDev& d) {
        if (!d.bEnabled || d.bLayerEnabled)
            return vo_err(MPI_ENOT_PERM);
        const MPI_RECT_S& r = pstAttr->stDispRect;
        if (pstAttr->enPixFormat != MPI_PIXEL_YUV_SP_420 && pstAttr->enPixFormat != MPI_PIXEL_YUV_SP_422)
            return vo_err(MPI_ENOT_SUPPORT);
        if (r.s32X < 0 || r.s32Y < 0 || r.u32Width < 16 || r.u32Height < 16 || r.u32Width > 4096 ||
            r.u32Height > 4096 || pstAttr->u32DispFrmRt == 0 || pstAttr->u32DispFrmRt > 240)
            return vo_err(MPI_EILLEGAL_PARAM);
        d.stLayer = *pstAttr;
        d.bLayerSet = true;
        return 0;
    });
}

int32_t HI_MPI_VO_EnableVideoLayer(int32_t s32Layer)
{
    MP_FAULT_CHECK();
    return with_dev(s32Layer, [&](VoDev& d) {
        if (!d.bLayerSet)
            return vo_err(MPI_ENOT_CONFIG);
        if (!d.bEnabled || d.bLayerEnabled)
            return vo_err(MPI_ENOT_PERM);
        d.bLayerEnabled = true;
        changed_locked(d);
        return 0;
    });
}

int32_t HI_MPI_VO_DisableVideoLayer(int32_t s32Layer)
{
    MP_FAULT_CHECK();
    return with_dev(s32Layer, [&](VoDev& d) {
        for (const VoChn& c : d.chn)
            if (c.bEnabled)
                return vo_err(MPI_ENOT_PERM);
        d.bLayerEnabled = false;
        d.bLayerSet = false;
        return 0;
    });
}

int32_t HI_MPI_VO_SetChnAttr(int32_t s32Layer, int32_t s32Chn, const MPI_VO_CHN_ATTR_S* pstAttr)
{
    MP_FAULT_CHECK();
    if (pstAttr == nullptr)
        return vo_err(MPI_ENULL_PTR);
    return with_chn(s32Layer, s32Chn, [&](VoDev& d, VoChn& c) {
        if (!d.bLayerEnabled)
            return vo_err(MPI_ENOT_PERM);
        const MPI_RECT_S& r = pstAttr->stRect;
        const MPI_RECT_S& l = d.stLayer.stDispRect;
        if (r.s32X < 0 || r.s32Y < 0 || r.u32Width < 2 || r.u32Height < 2 ||
            static_cast<uint64_t>(r.s32X) + r.u32Width > l.u32Width ||
            static_cast<uint64_t>(r.s32Y) + r.u32Height > l.u32Height)
            return vo_err(MPI_EILLEGAL_PARAM);
        c.stAttr = *pstAttr;
        c.bAttrSet = true;
        return 0;
    });
}

int32_t HI_MPI_VO_EnableChn(int32_t s32Layer, int32_t s32Chn)
{
    MP_FAULT_CHECK();
    return with_chn(s32Layer, s32Chn, [&](VoDev& d, VoChn& c) {
        if (!c.bAttrSet)
            return vo_err(MPI_ENOT_CONFIG);
        if (!d.bLayerEnabled)
            return vo_err(MPI_ENOT_PERM);
        c.bEnabled = true;
        return 0;
    });
}

int32_t HI_MPI_VO_DisableChn(int32_t s32Layer, int32_t s32Chn)
{
    MP_FAULT_CHECK();
    return with_chn(s32Layer, s32Chn, [&](VoDev& d, VoChn& c) {
        bool bShowing = c.pic != nullptr;
        c = VoChn{};
        if (bShowing)
            changed_locked(d);
        return 0;
    });
}

int32_t HI_MPI_VO_ClearChnBuffer(int32_t s32Layer, int32_t s32Chn, uint32_t bClrAll)
{
    MP_FAULT_CHECK();
    return with_chn(s32Layer, s32Chn, [&](VoDev& d, VoChn& c) {
        if (bClrAll > 1)
            return vo_err(MPI_EILLEGAL_PARAM);
        // Pictures pass straight to the screen, so only the shown one can go.
        if (bClrAll != 0 && c.pic != nullptr) {
            c.pic.reset();
            changed_locked(d);
        }
        return 0;
    });
}

int32_t HI_MPI_VO_PauseChn(int32_t s32Layer, int32_t s32Chn)
{
    MP_FAULT_CHECK();
    return set_paused(s32Layer, s32Chn, true);
}

int32_t HI_MPI_VO_ResumeChn(int32_t s32Layer, int32_t s32Chn)
{
    MP_FAULT_CHECK();
    return set_paused(s32Layer, s32Chn, false);
}

int32_t HI_MPI_VO_GetHdmiParam(int32_t s32Dev, MPI_VO_HDMI_PARAM_S* pstParam)
{
    MP_FAULT_CHECK();
    if (pstParam == nullptr)
        return vo_err(MPI_ENULL_PTR);
    return with_dev(s32Dev, [&](VoDev& d) {
        *pstParam = d.stHdmi;
        return 0;
    });
}

int32_t HI_MPI_VO_SetHdmiParam(int32_t s32Dev, const MPI_VO_HDMI_PARAM_S* pstParam)
{
    MP_FAULT_CHECK();
    if (pstParam == nullptr)
        return vo_err(MPI_ENULL_PTR);
    return with_dev(s32Dev, [&](VoDev& d) {
        if (pstParam->u32Luma > 100 || pstParam->u32Contrast > 100 || pstParam->u32Hue > 100 ||
            pstParam->u32Saturation > 100)
            return vo_err(MPI_EILLEGAL_PARAM);
        d.stHdmi = *pstParam;
        return 0;
    });
}

namespace mp {

void vo_receive(int32_t s32Layer, int32_t s32Chn, const PicturePtr& pic)
{
    std::lock_guard<std::mutex> lock(platform_mutex());
    VoDev& d = s_dev[static_cast<size_t>(s32Layer)];
    VoChn& c = d.chn[static_cast<size_t>(s32Chn)];
    if (!d.bEnabled || !d.bLayerEnabled || !c.bEnabled || c.bPaused)
        return;
    c.pic = pic;
    d.s64Pts = pic->s64Pts;
    ++d.u32Pictures;
    changed_locked(d);
}

void vo_overlay_changed(int32_t s32Dev)
{
    std::lock_guard<std::mutex> lock(platform_mutex());
    VoDev& d = s_dev[static_cast<size_t>(s32Dev)];
    if (d.bEnabled)
        changed_locked(d);
}

bool vo_chn_size_locked(int32_t s32Layer, int32_t s32Chn, uint32_t* pu32W, uint32_t* pu32H)
{
    const VoChn& c = s_dev[static_cast<size_t>(s32Layer)].chn[static_cast<size_t>(s32Chn)];
    if (!c.bEnabled)
        return false;
    *pu32W = c.stAttr.stRect.u32Width;
    *pu32H = c.stAttr.stRect.u32Height;
    return true;
}

void vo_teardown()
{
    std::array<std::thread, MPI_VO_MAX_DEV> writers;
    {
        std::lock_guard<std::mutex> lock(platform_mutex());
        for (size_t i = 0; i < s_dev.size(); ++i) {
            VoDev& d = s_dev[i];
            d.bWriterQuit = true;
            d.cv.notify_all();
            writers[i] = std::move(d.writer);
        }
    }
    for (std::thread& t : writers)
        join_writer(t);
    std::lock_guard<std::mutex> lock(platform_mutex());
    for (VoDev& d : s_dev) {
        d.bPubSet = d.bEnabled = d.bLayerSet = d.bLayerEnabled = false;
        d.stPub = MPI_VO_PUB_ATTR_S{};
        d.stLayer = MPI_VO_LAYER_ATTR_S{};
        d.stHdmi = MPI_VO_HDMI_PARAM_S{0, 50, 50, 50, 50};
        d.chn = std::array<VoChn, MPI_VO_MAX_CHN>{};
        d.s64Pts = -1;
        d.u32Pictures = 0;
    }
}

} // namespace mp

int HOST_Media_ScreenGrab(int32_t s32Dev, HOST_SCREEN_S* pstScreen)
{
    if (bad_dev(s32Dev) || pstScreen == nullptr)
        return -1;
    struct Shown {
        MPI_RECT_S stRect;
        mp::PicturePtr pic;
    };
    std::vector<Shown> shown;
    uint32_t u32Bg = 0;
    // Read before the platform mutex is taken: the two locks never nest.
    const bool bDark = s32Dev == 0 && !HOST_GsvChip_TxSignal(kDisplayPort);
    {
        std::lock_guard<std::mutex> lock(mp::platform_mutex());
        const VoDev& d = s_dev[static_cast<size_t>(s32Dev)];
        // The caller's buffer is kept for the new picture.
        std::vector<uint8_t> rgb = std::move(pstScreen->rgb);
        rgb.clear();
        *pstScreen = HOST_SCREEN_S{0, 0, std::move(rgb), d.s64Pts, d.u32Pictures};
        if (!d.bEnabled || !d.bLayerEnabled)
            return 0;
        pstScreen->u32Width = d.stLayer.stDispRect.u32Width;
        pstScreen->u32Height = d.stLayer.stDispRect.u32Height;
        if (bDark) {
            pstScreen->rgb.assign(static_cast<size_t>(pstScreen->u32Width) * pstScreen->u32Height * 3, 0);
            return 0;
        }
        u32Bg = d.stPub.u32BgColor;
        for (const VoChn& c : d.chn)
            if (c.bEnabled && c.pic != nullptr)
                shown.push_back(Shown{c.stAttr.stRect, c.pic});
    }
    size_t pixels = static_cast<size_t>(pstScreen->u32Width) * pstScreen->u32Height;
    pstScreen->rgb.resize(pixels * 3);
    for (size_t i = 0; i < pixels; ++i) {
        pstScreen->rgb[i * 3] = static_cast<uint8_t>(u32Bg >> 16);
        pstScreen->rgb[i * 3 + 1] = static_cast<uint8_t>(u32Bg >> 8);
        pstScreen->rgb[i * 3 + 2] = static_cast<uint8_t>(u32Bg);
    }
    SwsContext* scaler = nullptr;
    int stride = static_cast<int>(pstScreen->u32Width * 3);
    for (const Shown& s : shown) {
        uint8_t* at = pstScreen->rgb.data() + static_cast<size_t>(s.stRect.s32Y) * static_cast<size_t>(stride) +
                      static_cast<size_t>(s.stRect.s32X) * 3;
        mp::scale_to_rgb(s.pic->frame, at, stride, static_cast<int>(s.stRect.u32Width),
                         static_cast<int>(s.stRect.u32Height), &scaler);
    }
    mp::free_scaler(&scaler);
    if (s32Dev == 0)
        mp::fb_blend_over(pstScreen->rgb.data(), pstScreen->u32Width, pstScreen->u32Height);
    return 0;
}

int HOST_Media_ScreenSavePng(int32_t s32Dev, const std::string& boxPath)
{
    HOST_SCREEN_S screen;
    return save_png(s32Dev, boxPath, &screen);
}

HOST_VO_STATE_S HOST_Media_VoState(int32_t s32Dev)
{
    HOST_VO_STATE_S st{};
    if (bad_dev(s32Dev))
        return st;
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    const VoDev& d = s_dev[static_cast<size_t>(s32Dev)];
    st.bPubSet = d.bPubSet;
    st.bEnabled = d.bEnabled;
    st.bLayerSet = d.bLayerSet;
    st.bLayerEnabled = d.bLayerEnabled;
    st.stPub = d.stPub;
    st.stLayer = d.stLayer;
    st.stHdmiParam = d.stHdmi;
    for (size_t i = 0; i < d.chn.size(); ++i) {
        st.astChn[i].bEnabled = d.chn[i].bEnabled;
        st.astChn[i].bPaused = d.chn[i].bPaused;
        st.astChn[i].bShowing = d.chn[i].pic != nullptr;
        st.astChn[i].stAttr = d.chn[i].stAttr;
    }
    return st;
}
