// Media layer: the media system and its buffer pools, brought up once at
// start by the pipeline start (see hi_media.h). Runs on the caller's thread;
// no state of its own.
#include "Media/media_mpi.h"
#include "core/main_log.h"

#include <chrono>
#include <thread>

namespace {

// The platform's pool configuration of a compact table, zero-filled first.
MPI_VB_CONF_S pool_conf(const MEDIA_VB_TABLE_S& t)
{
    // Zero-filled first, so fields the table does not set, and pools past the count, reach the
    // platform as zero.
    MPI_VB_CONF_S c{};
    // A count above MEDIA_VB_MAX_POOLS copies only the first MEDIA_VB_MAX_POOLS rows and reports
    // that many; a smaller count leaves the later rows zero.
    c.u32PoolCnt = t.u32PoolCnt > MEDIA_VB_MAX_POOLS ? MEDIA_VB_MAX_POOLS : t.u32PoolCnt;
    for (uint32_t i = 0; i < c.u32PoolCnt; ++i) {
        c.astPool[i].u32BlkSize = t.astPool[i].u32BlkSize;
        c.astPool[i].u32BlkCnt = t.astPool[i].u32BlkCnt;
    }
    return c;
}

// Null selects the real sleep in Media_SleepMs; atomic so a test can swap the hook while another
// thread is sleeping.
std::atomic<MEDIA_SLEEP_FN> s_pfnSleep{nullptr};

} // namespace

int Media_LogFailed(const char* pszCall, int32_t s32Ret)
{
    if (s32Ret == 0)
        return 0;
    MAIN_Log_Printf("[%s]: %s failed with %#x!\n", pszCall, static_cast<unsigned>(s32Ret));
    return -1;
}

// Teardown results are ignored because nothing need exist yet; the bring-up then runs pool
// configuration, pool init, system configuration and system init in that order, and the first
// failure returns -1 without running the later steps.
int Media_Sys_Init(const MPI_VB_CONF_S* pstConf)
{
    // Whatever an earlier bring-up left goes first; none of it may be there.
    HI_MPI_SYS_Exit();
    for (int32_t i = 0; i < static_cast<int32_t>(MPI_VB_MAX_USERS); ++i)
        HI_MPI_VB_ExitModCommPool(i);
    for (uint32_t i = 0; i < MPI_VB_MAX_POOL_ID; ++i)
        HI_MPI_VB_DestroyPool(i);
    HI_MPI_VB_Exit();

    // Checked only after the teardown, so a null configuration still leaves the media system and
    // its pools shut down.
    if (pstConf == nullptr) {
        MAIN_Log_Printf("[%s]: input parameter is null, it is invaild!\n");
        return -1;
    }
    if (HI_MPI_VB_SetConf(pstConf) != 0) {
        MAIN_Log_Printf("[%s]: HI_MPI_VB_SetConf failed!\n");
        return -1;
    }
    if (HI_MPI_VB_Init() != 0) {
        MAIN_Log_Printf("[%s]: HI_MPI_VB_Init failed!\n");
        return -1;
    }
    const MPI_SYS_CONF_S stSys{16};
    if (HI_MPI_SYS_SetConf(&stSys) != 0) {
        MAIN_Log_Printf("[%s]: HI_MPI_SYS_SetConf failed\n");
        return -1;
    }
    if (HI_MPI_SYS_Init() != 0) {
        MAIN_Log_Printf("[%s]: HI_MPI_SYS_Init failed!\n");
        return -1;
    }
    return 0;
}

// A null table is passed on as null, so the call tears down and then fails; any non-zero result
// becomes -1.
int HI_Media_Init(const MEDIA_VB_TABLE_S* pstTable)
{
    int s32Ret;
    if (pstTable == nullptr) {
        s32Ret = Media_Sys_Init(nullptr);
    } else {
        MPI_VB_CONF_S stConf = pool_conf(*pstTable);
        s32Ret = Media_Sys_Init(&stConf);
    }
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: Media_Sys_Init failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    return 0;
}

// A null table does nothing; otherwise the decoder's module pool is left, reconfigured and set up
// again in that order, with all three results ignored, so the result is always 0.
int HI_Media_vdecInit(const MEDIA_VB_TABLE_S* pstTable)
{
    if (pstTable == nullptr)
        return 0;
    MPI_VB_CONF_S stConf = pool_conf(*pstTable);
    HI_MPI_VB_ExitModCommPool(MPI_VB_USER_VDEC);
    HI_MPI_VB_SetModPoolConf(MPI_VB_USER_VDEC, &stConf);
    HI_MPI_VB_InitModCommPool(MPI_VB_USER_VDEC);
    return 0;
}

// System before pools, the reverse of the bring-up; both results are ignored.
int Media_Sys_Exit(void)
{
    HI_MPI_SYS_Exit();
    HI_MPI_VB_Exit();
    return 0;
}

int HI_Media_Exit(void)
{
    return Media_Sys_Exit();
}

void Media_SetSleep(MEDIA_SLEEP_FN pfnSleep)
{
    s_pfnSleep.store(pfnSleep);
}

// A hook set through Media_SetSleep gets the milliseconds instead of the thread sleeping.
void Media_SleepMs(uint32_t u32Ms)
{
    if (MEDIA_SLEEP_FN pfn = s_pfnSleep.load())
        pfn(u32Ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(u32Ms));
}
