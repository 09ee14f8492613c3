// The stream getter record (see stream_getters.h). Each getter is an atomic
// pointer of its own, so a reader never sees half a record.
#include "system/stream_getters.h"

#include <atomic>

namespace {

using Getter = int32_t (*)(void);

// Each getter starts null, so until MAIN_StreamGetters_Set fills it, its reader returns 0 through
// call.
std::atomic<Getter> s_pfnVideoLive{nullptr};
std::atomic<Getter> s_pfnTxHdcpStatus{nullptr};
std::atomic<Getter> s_pfnStreamState{nullptr};
std::atomic<Getter> s_pfnStreamOk{nullptr};
using TextGetter = void (*)(char*, uint32_t);
std::atomic<TextGetter> s_pfnRemoteIp{nullptr};

// Loads the pointer once, so a Set on another thread between the check and the call cannot make it
// call a null pointer; an unset getter gives 0.
int32_t call(const std::atomic<Getter>& getter)
{
    const Getter pfn = getter.load();
    return pfn != nullptr ? pfn() : 0;
}

} // namespace

// Each member is stored on its own, so a reader during this call may see some old getters and some
// new ones; null clears all five.
void MAIN_StreamGetters_Set(const MAIN_STREAM_GETTERS_S* pstGetters)
{
    s_pfnVideoLive = pstGetters != nullptr ? pstGetters->pfnVideoLive : nullptr;
    s_pfnTxHdcpStatus = pstGetters != nullptr ? pstGetters->pfnTxHdcpStatus : nullptr;
    s_pfnStreamState = pstGetters != nullptr ? pstGetters->pfnStreamState : nullptr;
    s_pfnStreamOk = pstGetters != nullptr ? pstGetters->pfnStreamOk : nullptr;
    s_pfnRemoteIp = pstGetters != nullptr ? pstGetters->pfnRemoteIp : nullptr;
}

int32_t MAIN_StreamGetters_VideoLive(void)
{
    return call(s_pfnVideoLive);
}

int32_t MAIN_StreamGetters_TxHdcpStatus(void)
{
    return call(s_pfnTxHdcpStatus);
}

int32_t MAIN_StreamGetters_StreamState(void)
{
    return call(s_pfnStreamState);
}

int32_t MAIN_StreamGetters_StreamOk(void)
{
    return call(s_pfnStreamOk);
}

void MAIN_StreamGetters_RemoteIp(char* pszIp, uint32_t u32Size)
{
    // Empties the text first, so an unset getter leaves "".
    pszIp[0] = '\0';
    const TextGetter pfn = s_pfnRemoteIp.load();
    if (pfn != nullptr)
        pfn(pszIp, u32Size);
    // Ends the text within the buffer whatever the getter wrote: with a 16-byte buffer, byte 15
    // becomes NUL.
    pszIp[u32Size - 1] = '\0';
}
