// Media platform stand-in: the system layer, buffer pools, binds, the picture
// hand-over between units, the fault switch and the reset of everything.
//
// The pools are bookkeeping only (the stand-in's pictures live on the heap),
// but their order is kept: pools are configured and initialised before the
// system layer, the system layer before any unit, and the decoder's private
// pools before a decoder channel. Binds are kept as a list of (source,
// destination) pairs; a destination takes one source, a source feeds any
// number of destinations. A bind names ends, not objects: it may be made
// before the units exist and outlives their destruction, as the callers rely
// on when they rebind after a channel was destroyed.
#include "platform/host_root.h"
#include "platform/media/host_media.h"
#include "platform/media/mp_internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

struct VbModule {
    bool bConfigured = false;
    bool bInit = false;
    MPI_VB_CONF_S stConf{};
};

struct SysState {
    bool bVbConfigured = false;
    bool bVbInit = false;
    bool bSysConfigured = false;
    bool bSysInit = false;
    MPI_VB_CONF_S stConf{};
    MPI_SYS_CONF_S stSysConf{};
    VbModule astMod[MPI_VB_MAX_USERS];
    std::vector<std::pair<MPI_BIND_CHN_S, MPI_BIND_CHN_S>> binds;
};

// Guarded by the platform mutex. The stand-in's state is never destroyed: a
// decoder thread may still hand over a picture while the process exits.
SysState& s_sys = *new SysState;

struct Fault {
    int32_t s32Code;
    int32_t s32Left; // -1: every call
};

std::mutex s_faultMutex;
std::map<std::string, Fault> s_faults; // guarded by s_faultMutex
std::atomic<int> s_faultCount{0};      // entries in s_faults, read without the lock

// The call trace a test switched on (guarded by s_faultMutex).
std::atomic<bool> s_bTrace{false};
std::vector<std::string> s_trace;

bool same(const MPI_BIND_CHN_S& a, const MPI_BIND_CHN_S& b)
{
    return a.enModId == b.enModId && a.s32DevId == b.s32DevId && a.s32ChnId == b.s32ChnId;
}

// The source bound to `dest`; the caller holds the platform mutex.
bool source_of_locked(const MPI_BIND_CHN_S& dest, MPI_BIND_CHN_S* pstSrc)
{
    for (const auto& b : s_sys.binds) {
        if (same(b.second, dest)) {
            *pstSrc = b.first;
            return true;
        }
    }
    return false;
}

// Which ends exist, as source or destination.
bool valid_end(const MPI_BIND_CHN_S& e, bool bSource)
{
    auto in = [](int32_t v, int32_t end) { return v >= 0 && v < end; };
    switch (e.enModId) {
    case MPI_MOD_VDEC:
        return bSource && e.s32DevId == 0 && in(e.s32ChnId, MPI_VDEC_MAX_CHN);
    case MPI_MOD_VPSS:
        // A group takes its input at channel 0 and gives out its channels.
        return in(e.s32DevId, MPI_VPSS_MAX_GRP) && (bSource ? in(e.s32ChnId, MPI_VPSS_MAX_CHN) : e.s32ChnId == 0);
    case MPI_MOD_VO:
        return !bSource && in(e.s32DevId, MPI_VO_MAX_DEV) && in(e.s32ChnId, MPI_VO_MAX_CHN);
    case MPI_MOD_VENC:
        return !bSource && e.s32DevId == 0 && in(e.s32ChnId, MPI_VENC_MAX_CHN);
    case MPI_MOD_ADEC:
        return bSource && e.s32DevId == 0 && in(e.s32ChnId, MPI_ADEC_MAX_CHN);
    case MPI_MOD_AI:
        return bSource && in(e.s32DevId, 2) && in(e.s32ChnId, 2);
    case MPI_MOD_AO:
        return !bSource && in(e.s32DevId, MPI_AO_MAX_DEV) && in(e.s32ChnId, MPI_AO_MAX_CHN);
    default:
        return false;
    }
}

bool valid_pair(const MPI_BIND_CHN_S& src, const MPI_BIND_CHN_S& dst)
{
    if (!valid_end(src, true) || !valid_end(dst, false))
        return false;
    switch (src.enModId) {
    case MPI_MOD_VDEC:
        return dst.enModId == MPI_MOD_VPSS || dst.enModId == MPI_MOD_VO || dst.enModId == MPI_MOD_VENC;
    case MPI_MOD_VPSS:
        return dst.enModId == MPI_MOD_VO || dst.enModId == MPI_MOD_VENC;
    default: // audio decoder and audio input feed audio outputs
        return dst.enModId == MPI_MOD_AO;
    }
}

bool valid_pools(const MPI_VB_CONF_S& c)
{
    if (c.u32PoolCnt > MPI_VB_MAX_POOLS)
        return false;
    for (uint32_t i = 0; i < c.u32PoolCnt; ++i)
        if (c.astPool[i].u32BlkSize == 0 || c.astPool[i].u32BlkCnt == 0)
            return false;
    return true;
}

int32_t sys_err(uint32_t e)
{
    return mp::code(MPI_MOD_SYS, e);
}

int32_t vb_err(uint32_t e)
{
    return mp::code(MPI_MOD_VB, e);
}

// A unit that takes its configuration while it is down and comes up once it
// is configured and what it needs is up: the system layer, the buffer pools
// and their modules. The platform mutex is held.
template <typename Conf>
int32_t set_conf_locked(int32_t (*pfnErr)(uint32_t), bool bUp, bool bValid, const Conf& stConf, Conf* pstKept,
                        bool* pbConfigured)
{
    if (bUp)
        return pfnErr(MPI_ENOT_PERM);
    if (!bValid)
        return pfnErr(MPI_EILLEGAL_PARAM);
    *pstKept = stConf;
    *pbConfigured = true;
    return 0;
}

// Runs `fn` on a pair of bind ends under the platform mutex once the system
// layer is up; null ends or a system layer that is down give their error.
template <typename Fn> int32_t with_pair(const MPI_BIND_CHN_S* pstSrc, const MPI_BIND_CHN_S* pstDest, Fn fn)
{
    if (pstSrc == nullptr || pstDest == nullptr)
        return sys_err(MPI_ENULL_PTR);
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    if (!s_sys.bSysInit)
        return sys_err(MPI_ENOT_READY);
    return fn();
}

int32_t bring_up_locked(int32_t (*pfnErr)(uint32_t), bool* pbUp, bool bConfigured, bool bReady)
{
    if (*pbUp)
        return pfnErr(MPI_ENOT_PERM);
    if (!bConfigured)
        return pfnErr(MPI_ENOT_CONFIG);
    if (!bReady)
        return pfnErr(MPI_ENOT_READY);
    *pbUp = true;
    return 0;
}

} // namespace

namespace mp {

std::mutex& platform_mutex()
{
    static std::mutex& s_platformMutex = *new std::mutex;
    return s_platformMutex;
}

int32_t fault(const char* name)
{
    if (s_bTrace.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(s_faultMutex);
        if (s_bTrace.load(std::memory_order_relaxed))
            s_trace.emplace_back(name);
    }
    if (s_faultCount.load(std::memory_order_acquire) == 0)
        return 0;
    std::lock_guard<std::mutex> lock(s_faultMutex);
    auto it = s_faults.find(name);
    if (it == s_faults.end())
        return 0;
    int32_t s32Code = it->second.s32Code;
    if (it->second.s32Left > 0 && --it->second.s32Left == 0) {
        s_faults.erase(it);
        s_faultCount.fetch_sub(1, std::memory_order_release);
    }
    return s32Code;
}

std::vector<MPI_BIND_CHN_S> bound_dests_locked(const MPI_BIND_CHN_S& src)
{
    std::vector<MPI_BIND_CHN_S> dests;
    for (const auto& b : s_sys.binds)
        if (same(b.first, src))
            dests.push_back(b.second);
    return dests;
}

void unbind_all_locked()
{
    s_sys.binds.clear();
}

void deliver(const MPI_BIND_CHN_S& src, const PicturePtr& pic)
{
    std::vector<MPI_BIND_CHN_S> dests;
    {
        std::lock_guard<std::mutex> lock(platform_mutex());
        dests = bound_dests_locked(src);
    }
    for (const MPI_BIND_CHN_S& d : dests) {
        if (d.enModId == MPI_MOD_VPSS)
            vpss_receive(d.s32DevId, pic);
        else if (d.enModId == MPI_MOD_VO)
            vo_receive(d.s32DevId, d.s32ChnId, pic);
        else if (d.enModId == MPI_MOD_VENC)
            venc_receive(d.s32ChnId, pic);
    }
}

bool sys_ready_locked()
{
    return s_sys.bSysInit;
}

bool mod_pool_ready_locked(int32_t s32User)
{
    return s32User >= 0 && s32User < static_cast<int32_t>(MPI_VB_MAX_USERS) && s_sys.astMod[s32User].bInit;
}

void sys_teardown()
{
    // The audio decoder first: its thread may be handing a frame to an output.
    adec_teardown();
    ao_teardown();
    vdec_teardown();
    vpss_teardown();
    venc_teardown();
    vo_teardown();
    std::lock_guard<std::mutex> lock(platform_mutex());
    unbind_all_locked();
}

void name_thread(const char* name)
{
    prctl(PR_SET_NAME, name, 0, 0, 0);
}

void quiet_codecs()
{
    static std::once_flag s_quiet;
    std::call_once(s_quiet, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The register file is opened for each access, as the system's own register
// routines open "/dev/mem": nothing stays open across a change of run root.
int reg_read(uint32_t u32Addr, uint32_t* pu32Value)
{
    HOST_Fd fd(HOST_OpenFile("/dev/mem", O_RDONLY));
    uint8_t b[4];
    if (!fd || pread(fd.get(), b, sizeof b, static_cast<off_t>(u32Addr)) != static_cast<ssize_t>(sizeof b))
        return -1;
    *pu32Value = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
                 static_cast<uint32_t>(b[3]) << 24;
    return 0;
}

int reg_write(uint32_t u32Addr, uint32_t u32Value)
{
    HOST_Fd fd(HOST_OpenFile("/dev/mem", O_WRONLY));
    const uint8_t b[4] = {static_cast<uint8_t>(u32Value), static_cast<uint8_t>(u32Value >> 8),
                          static_cast<uint8_t>(u32Value >> 16), static_cast<uint8_t>(u32Value >> 24)};
    if (!fd || pwrite(fd.get(), b, sizeof b, static_cast<off_t>(u32Addr)) != static_cast<ssize_t>(sizeof b))
        return -1;
    return 0;
}

} // namespace mp

// ---- system layer ----

int32_t HI_MPI_SYS_SetConf(const MPI_SYS_CONF_S* pstConf)
{
    MP_FAULT_CHECK();
    if (pstConf == nullptr)
        return sys_err(MPI_ENULL_PTR);
    uint32_t a = pstConf->u32AlignWidth;
    bool bValid = a != 0 && a <= 256 && (a & (a - 1)) == 0;
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    return set_conf_locked(sys_err, s_sys.bSysInit, bValid, *pstConf, &s_sys.stSysConf, &s_sys.bSysConfigured);
}

int32_t HI_MPI_SYS_Init(void)
{
    MP_FAULT_CHECK();
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    return bring_up_locked(sys_err, &s_sys.bSysInit, s_sys.bSysConfigured, s_sys.bVbInit);
}

// Takes every unit down with the system layer; the pools stay.
int32_t HI_MPI_SYS_Exit(void)
{
    MP_FAULT_CHECK();
    {
        std::lock_guard<std::mutex> lock(mp::platform_mutex());
        if (!s_sys.bSysInit)
            return 0;
        s_sys.bSysInit = false;
    }
    mp::sys_teardown();
    return 0;
}

int32_t HI_MPI_SYS_Bind(const MPI_BIND_CHN_S* pstSrc, const MPI_BIND_CHN_S* pstDest)
{
    MP_FAULT_CHECK();
    return with_pair(pstSrc, pstDest, [&] {
        if (!valid_pair(*pstSrc, *pstDest))
            return sys_err(MPI_EILLEGAL_PARAM);
        MPI_BIND_CHN_S stSrc{};
        if (source_of_locked(*pstDest, &stSrc))
            return sys_err(MPI_EEXIST);
        s_sys.binds.emplace_back(*pstSrc, *pstDest);
        return 0;
    });
}

int32_t HI_MPI_SYS_UnBind(const MPI_BIND_CHN_S* pstSrc, const MPI_BIND_CHN_S* pstDest)
{
    MP_FAULT_CHECK();
    return with_pair(pstSrc, pstDest, [&] {
        auto it = std::find_if(s_sys.binds.begin(), s_sys.binds.end(),
                               [&](const auto& b) { return same(b.first, *pstSrc) && same(b.second, *pstDest); });
        if (it == s_sys.binds.end())
            return sys_err(MPI_EUNEXIST);
        s_sys.binds.erase(it);
        return 0;
    });
}

int32_t HI_MPI_SYS_GetBindbyDest(const MPI_BIND_CHN_S* pstDest, MPI_BIND_CHN_S* pstSrc)
{
    MP_FAULT_CHECK();
    if (pstSrc == nullptr || pstDest == nullptr)
        return sys_err(MPI_ENULL_PTR);
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    return source_of_locked(*pstDest, pstSrc) ? 0 : sys_err(MPI_EUNEXIST);
}

// ---- buffer pools ----

int32_t HI_MPI_VB_SetConf(const MPI_VB_CONF_S* pstConf)
{
    MP_FAULT_CHECK();
    if (pstConf == nullptr)
        return vb_err(MPI_ENULL_PTR);
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    return set_conf_locked(vb_err, s_sys.bVbInit, valid_pools(*pstConf), *pstConf, &s_sys.stConf, &s_sys.bVbConfigured);
}

int32_t HI_MPI_VB_Init(void)
{
    MP_FAULT_CHECK();
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    return bring_up_locked(vb_err, &s_sys.bVbInit, s_sys.bVbConfigured, true);
}

int32_t HI_MPI_VB_Exit(void)
{
    MP_FAULT_CHECK();
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    if (s_sys.bSysInit)
        return vb_err(MPI_EBUSY);
    s_sys.bVbInit = false;
    for (VbModule& m : s_sys.astMod)
        m = VbModule{};
    return 0;
}

int32_t HI_MPI_VB_DestroyPool(uint32_t u32PoolId)
{
    MP_FAULT_CHECK();
    if (u32PoolId >= MPI_VB_MAX_POOL_ID)
        return vb_err(MPI_EILLEGAL_PARAM);
    // Pools of their own are never made by this system.
    return vb_err(MPI_EUNEXIST);
}

int32_t HI_MPI_VB_SetModPoolConf(int32_t s32User, const MPI_VB_CONF_S* pstConf)
{
    MP_FAULT_CHECK();
    if (pstConf == nullptr)
        return vb_err(MPI_ENULL_PTR);
    if (s32User < 0 || s32User >= static_cast<int32_t>(MPI_VB_MAX_USERS))
        return vb_err(MPI_EILLEGAL_PARAM);
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    VbModule& m = s_sys.astMod[s32User];
    return set_conf_locked(vb_err, m.bInit, pstConf->u32PoolCnt != 0 && valid_pools(*pstConf), *pstConf, &m.stConf,
                           &m.bConfigured);
}

int32_t HI_MPI_VB_InitModCommPool(int32_t s32User)
{
    MP_FAULT_CHECK();
    if (s32User < 0 || s32User >= static_cast<int32_t>(MPI_VB_MAX_USERS))
        return vb_err(MPI_EILLEGAL_PARAM);
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    VbModule& m = s_sys.astMod[s32User];
    if (!s_sys.bVbInit)
        return vb_err(MPI_ENOT_READY);
    if (!m.bConfigured)
        return vb_err(MPI_ENOT_CONFIG);
    if (m.bInit)
        return vb_err(MPI_ENOT_PERM);
    m.bInit = true;
    return 0;
}

int32_t HI_MPI_VB_ExitModCommPool(int32_t s32User)
{
    MP_FAULT_CHECK();
    if (s32User < 0 || s32User >= static_cast<int32_t>(MPI_VB_MAX_USERS))
        return vb_err(MPI_EILLEGAL_PARAM);
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    s_sys.astMod[s32User].bInit = false;
    return 0;
}

// ---- host side ----

HOST_VB_STATE_S HOST_Media_VbState(void)
{
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    HOST_VB_STATE_S st{};
    st.bVbInit = s_sys.bVbInit;
    st.bSysInit = s_sys.bSysInit;
    st.bVbConfigured = s_sys.bVbConfigured;
    st.stConf = s_sys.stConf;
    st.stSysConf = s_sys.stSysConf;
    for (uint32_t i = 0; i < MPI_VB_MAX_USERS; ++i) {
        st.abModInit[i] = s_sys.astMod[i].bInit;
        st.abModConfigured[i] = s_sys.astMod[i].bConfigured;
        st.astModConf[i] = s_sys.astMod[i].stConf;
    }
    return st;
}

bool HOST_Media_BindSource(const MPI_BIND_CHN_S& dest, MPI_BIND_CHN_S* pstSrc)
{
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    return source_of_locked(dest, pstSrc);
}

void HOST_Media_FailCall(const char* name, uint32_t u32Code, int32_t s32Count)
{
    std::lock_guard<std::mutex> lock(s_faultMutex);
    if (s_faults.find(name) == s_faults.end())
        s_faultCount.fetch_add(1, std::memory_order_release);
    s_faults[name] = Fault{static_cast<int32_t>(u32Code), s32Count};
}

void HOST_Media_ClearFaults(void)
{
    std::lock_guard<std::mutex> lock(s_faultMutex);
    s_faults.clear();
    s_faultCount.store(0, std::memory_order_release);
}

void HOST_Media_TraceCalls(bool bOn)
{
    std::lock_guard<std::mutex> lock(s_faultMutex);
    s_trace.clear();
    s_bTrace.store(bOn, std::memory_order_release);
}

std::vector<std::string> HOST_Media_CallTrace(void)
{
    std::lock_guard<std::mutex> lock(s_faultMutex);
    std::vector<std::string> trace;
    trace.swap(s_trace);
    return trace;
}

void HOST_Media_Reset(void)
{
    HOST_Media_ClearFaults();
    HOST_Media_TraceCalls(false);
    mp::hdmi_teardown();
    mp::sys_teardown();
    mp::audio_codecs_reset();
    for (int32_t s32Dev = 0; s32Dev < MPI_AO_MAX_DEV; ++s32Dev)
        HOST_Media_AoRecord(s32Dev, false);
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    s_sys = SysState{};
}
