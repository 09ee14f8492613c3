// The stream getter record (see stream_getters.h). Each getter is an atomic
// pointer of its own, so a reader never sees half a record.
#include "system/stream_getters.h"

#include <atomic>

namespace {

using Getter = int32_t (*)(void);

std::atomic<Getter> s_pfnVideoLive{nullptr};
std::atomic<Getter> s_pfnTxHdcpStatus{nullptr};

int32_t call(const std::atomic<Getter>& getter)
{
    const Getter pfn = getter.load();
    return pfn != nullptr ? pfn() : 0;
}

} // namespace

void MAIN_StreamGetters_Set(const MAIN_STREAM_GETTERS_S* pstGetters)
{
    s_pfnVideoLive = pstGetters != nullptr ? pstGetters->pfnVideoLive : nullptr;
    s_pfnTxHdcpStatus = pstGetters != nullptr ? pstGetters->pfnTxHdcpStatus : nullptr;
}

int32_t MAIN_StreamGetters_VideoLive(void)
{
    return call(s_pfnVideoLive);
}

int32_t MAIN_StreamGetters_TxHdcpStatus(void)
{
    return call(s_pfnTxHdcpStatus);
}
