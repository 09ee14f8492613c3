// Media platform stand-in: the HDMI transmitter and the sink at the end of
// its cable.
//
// The transmitter is initialised, opened, configured and started, stopped,
// closed and de-initialised as the platform's is; its attributes can change
// only while it is stopped. The sink is what a test (or HOST_Media_HdmiSetSink
// on a PC) plugs in: none, an HDMI or a DVI display, with its EDID bytes.
// While the transmitter is initialised, a thread "HI_HDMI_Event" hands
// hot-plug events to the registered callback: 16 when a sink is attached
// (also when a callback is registered with a sink present), 17 when it is
// pulled. The callback runs without the platform mutex, so it may call the
// transmitter again.
#include "platform/media/host_media.h"
#include "platform/media/mp_internal.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

namespace {

// What the transmitter holds after initialisation: HDMI, 1080p60, YCbCr,
// audio 48 kHz 16 bits; the fields the system never sets keep these.
constexpr MPI_HDMI_ATTR_S kDefaultAttr = {1, 1, 0, 2, 1, 255, 0, 1, 0, 0, 48000, 0, 16, 0, 1, 1, 0, 0, 0, 0, 0, 9, 1};

struct HdmiState {
    bool bInit = false;
    bool bOpen = false;
    bool bStarted = false;
    bool bAvMute = false;
    bool bCallback = false;
    MPI_HDMI_CALLBACK_S stCallback{};
    MPI_HDMI_ATTR_S stAttr = kDefaultAttr;
    HOST_HDMI_SINK_E enSink = HOST_HDMI_SINK_NONE;
    std::vector<uint8_t> edid;
    uint32_t u32Starts = 0;
    uint32_t u32Delivered = 0;
    uint32_t u32EdidReads = 0;

    std::deque<int32_t> events;
    std::condition_variable cv;
    bool bQuit = false;
    std::thread thread;
};

// Guarded by the platform mutex.
HdmiState& s_hdmi = *new HdmiState;

int32_t hdmi_err(uint32_t e)
{
    return mp::code(MPI_MOD_HDMI, e);
}

void post_locked(int32_t s32Event)
{
    s_hdmi.events.push_back(s32Event);
    s_hdmi.cv.notify_all();
}

void run_events()
{
    mp::name_thread("HI_HDMI_Event");
    std::unique_lock<std::mutex> lock(mp::platform_mutex());
    for (;;) {
        s_hdmi.cv.wait(lock, [] { return s_hdmi.bQuit || !s_hdmi.events.empty(); });
        if (s_hdmi.bQuit)
            return;
        int32_t s32Event = s_hdmi.events.front();
        s_hdmi.events.pop_front();
        if (!s_hdmi.bCallback || s_hdmi.stCallback.pfnHdmiEventCallback == nullptr)
            continue;
        MPI_HDMI_CALLBACK_S cb = s_hdmi.stCallback;
        lock.unlock();
        cb.pfnHdmiEventCallback(s32Event, cb.pPrivateData);
        lock.lock();
        ++s_hdmi.u32Delivered;
    }
}

// Ends the event thread; the caller no longer holds the platform mutex.
void join_events(std::thread& t)
{
    if (!t.joinable())
        return;
    if (t.get_id() == std::this_thread::get_id())
        t.detach(); // de-initialised from its own callback: it ends after it
    else
        t.join();
}

// The checks of the calls that need an open transmitter.
int32_t open_check_locked(int32_t s32Id)
{
    if (s32Id != 0)
        return hdmi_err(MPI_EINVAL_DEV);
    if (!s_hdmi.bOpen)
        return hdmi_err(MPI_ENOT_PERM);
    return 0;
}

// Runs `fn` under the platform mutex once the transmitter is found open; its
// error otherwise.
template <typename Fn> int32_t with_open(int32_t s32Id, Fn fn)
{
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    if (int32_t s32Ret = open_check_locked(s32Id))
        return s32Ret;
    return fn();
}

int32_t set_started(int32_t s32Id, bool bStarted)
{
    return with_open(s32Id, [&] {
        if (bStarted && !s_hdmi.bStarted)
            ++s_hdmi.u32Starts;
        s_hdmi.bStarted = bStarted;
        return 0;
    });
}

} // namespace

int32_t HI_MPI_HDMI_Init(void)
{
    MP_FAULT_CHECK();
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    if (s_hdmi.bInit)
        return 0;
    s_hdmi.bInit = true;
    s_hdmi.bQuit = false;
    s_hdmi.events.clear();
    s_hdmi.stAttr = kDefaultAttr;
    s_hdmi.thread = std::thread(run_events);
    return 0;
}

int32_t HI_MPI_HDMI_DeInit(void)
{
    MP_FAULT_CHECK();
    std::thread events;
    {
        std::lock_guard<std::mutex> lock(mp::platform_mutex());
        if (!s_hdmi.bInit)
            return hdmi_err(MPI_ENOT_READY);
        if (s_hdmi.bOpen)
            return hdmi_err(MPI_ENOT_PERM);
        s_hdmi.bInit = false;
        s_hdmi.bQuit = true;
        s_hdmi.cv.notify_all();
        events = std::move(s_hdmi.thread);
    }
    join_events(events);
    return 0;
}

int32_t HI_MPI_HDMI_Open(int32_t s32Id)
{
    MP_FAULT_CHECK();
    if (s32Id != 0)
        return hdmi_err(MPI_EINVAL_DEV);
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    if (!s_hdmi.bInit)
        return hdmi_err(MPI_ENOT_READY);
    s_hdmi.bOpen = true;
    return 0;
}

int32_t HI_MPI_HDMI_Close(int32_t s32Id)
{
    MP_FAULT_CHECK();
    return with_open(s32Id, [&] {
        s_hdmi.bStarted = false;
        s_hdmi.bOpen = false;
        return 0;
    });
}

int32_t HI_MPI_HDMI_Start(int32_t s32Id)
{
    MP_FAULT_CHECK();
    return set_started(s32Id, true);
}

int32_t HI_MPI_HDMI_Stop(int32_t s32Id)
{
    MP_FAULT_CHECK();
    return set_started(s32Id, false);
}

int32_t HI_MPI_HDMI_GetSinkCapability(int32_t s32Id, MPI_HDMI_SINK_CAP_S* pstCap)
{
    MP_FAULT_CHECK();
    if (pstCap == nullptr)
        return hdmi_err(MPI_ENULL_PTR);
    return with_open(s32Id, [&] {
        pstCap->bConnected = s_hdmi.enSink != HOST_HDMI_SINK_NONE;
        pstCap->bSupportHdmi = s_hdmi.enSink == HOST_HDMI_SINK_HDMI;
        return 0;
    });
}

int32_t HI_MPI_HDMI_GetAttr(int32_t s32Id, MPI_HDMI_ATTR_S* pstAttr)
{
    MP_FAULT_CHECK();
    if (pstAttr == nullptr)
        return hdmi_err(MPI_ENULL_PTR);
    return with_open(s32Id, [&] {
        *pstAttr = s_hdmi.stAttr;
        return 0;
    });
}

int32_t HI_MPI_HDMI_SetAttr(int32_t s32Id, const MPI_HDMI_ATTR_S* pstAttr)
{
    MP_FAULT_CHECK();
    if (pstAttr == nullptr)
        return hdmi_err(MPI_ENULL_PTR);
    return with_open(s32Id, [&] {
        if (s_hdmi.bStarted)
            return hdmi_err(MPI_ENOT_PERM);
        uint32_t d = pstAttr->enBitDepth;
        if (pstAttr->enVideoFmt >= MPI_HDMI_VIDEO_FMT_END || (d != 8 && d != 16 && d != 24))
            return hdmi_err(MPI_EILLEGAL_PARAM);
        s_hdmi.stAttr = *pstAttr;
        return 0;
    });
}

int32_t HI_MPI_HDMI_RegCallbackFunc(int32_t s32Id, const MPI_HDMI_CALLBACK_S* pstCallback)
{
    MP_FAULT_CHECK();
    if (pstCallback == nullptr || pstCallback->pfnHdmiEventCallback == nullptr)
        return hdmi_err(MPI_ENULL_PTR);
    return with_open(s32Id, [&] {
        s_hdmi.stCallback = *pstCallback;
        s_hdmi.bCallback = true;
        if (s_hdmi.enSink != HOST_HDMI_SINK_NONE)
            post_locked(MPI_HDMI_EVENT_HOTPLUG);
        return 0;
    });
}

int32_t HI_MPI_HDMI_Force_GetEDID(int32_t s32Id, MPI_HDMI_EDID_S* pstEdid)
{
    MP_FAULT_CHECK();
    if (pstEdid == nullptr)
        return hdmi_err(MPI_ENULL_PTR);
    return with_open(s32Id, [&] {
        ++s_hdmi.u32EdidReads;
        if (s_hdmi.enSink == HOST_HDMI_SINK_NONE)
            return hdmi_err(MPI_ENOT_READY);
        if (s_hdmi.edid.empty())
            return hdmi_err(MPI_EBUF_EMPTY);
        pstEdid->bEdidValid = 1;
        pstEdid->u32Edidlength = static_cast<uint32_t>(s_hdmi.edid.size());
        std::copy(s_hdmi.edid.begin(), s_hdmi.edid.end(), pstEdid->u8Edid);
        return 0;
    });
}

int32_t HI_MPI_HDMI_SetAVMute(int32_t s32Id, uint32_t bAvMute)
{
    MP_FAULT_CHECK();
    return with_open(s32Id, [&] {
        s_hdmi.bAvMute = bAvMute != 0;
        return 0;
    });
}

namespace mp {

void hdmi_teardown()
{
    std::thread events;
    {
        std::lock_guard<std::mutex> lock(platform_mutex());
        s_hdmi.bQuit = true;
        s_hdmi.cv.notify_all();
        events = std::move(s_hdmi.thread);
    }
    join_events(events);
    std::lock_guard<std::mutex> lock(platform_mutex());
    s_hdmi.bInit = s_hdmi.bOpen = s_hdmi.bStarted = s_hdmi.bAvMute = s_hdmi.bCallback = false;
    s_hdmi.stCallback = MPI_HDMI_CALLBACK_S{};
    s_hdmi.stAttr = kDefaultAttr;
    s_hdmi.enSink = HOST_HDMI_SINK_NONE;
    s_hdmi.edid.clear();
    s_hdmi.events.clear();
    s_hdmi.u32Starts = s_hdmi.u32Delivered = s_hdmi.u32EdidReads = 0;
}

} // namespace mp

void HOST_Media_HdmiSetSink(HOST_HDMI_SINK_E enSink, const std::vector<uint8_t>& edid)
{
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    HOST_HDMI_SINK_E enOld = s_hdmi.enSink;
    s_hdmi.enSink = enSink;
    s_hdmi.edid.assign(edid.begin(),
                       edid.begin() + static_cast<ptrdiff_t>(std::min<size_t>(edid.size(), MPI_HDMI_EDID_MAX)));
    if (!s_hdmi.bInit)
        return;
    if (enSink != HOST_HDMI_SINK_NONE)
        post_locked(MPI_HDMI_EVENT_HOTPLUG);
    else if (enOld != HOST_HDMI_SINK_NONE)
        post_locked(MPI_HDMI_EVENT_NO_PLUG);
}

HOST_HDMI_STATE_S HOST_Media_HdmiState(void)
{
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    HOST_HDMI_STATE_S st{};
    st.bInit = s_hdmi.bInit;
    st.bOpen = s_hdmi.bOpen;
    st.bStarted = s_hdmi.bStarted;
    st.bAvMute = s_hdmi.bAvMute;
    st.bCallback = s_hdmi.bCallback;
    st.u32Starts = s_hdmi.u32Starts;
    st.u32EventsDelivered = s_hdmi.u32Delivered;
    st.u32EdidReads = s_hdmi.u32EdidReads;
    st.stAttr = s_hdmi.stAttr;
    return st;
}
