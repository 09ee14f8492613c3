// The query of a firmware write under way (see firmware_write.h). Any thread
// asks; main sets the query once before the threads that ask start.
#include "core/firmware_write.h"

#include "core/main_log.h"

#include <atomic>

namespace {

std::atomic<MAIN_FIRMWARE_WRITE_FN> s_pfnUnderWay{nullptr};

} // namespace

void MAIN_FirmwareWrite_SetQuery(MAIN_FIRMWARE_WRITE_FN pfnUnderWay)
{
    s_pfnUnderWay = pfnUnderWay;
}

int MAIN_FirmwareWrite_UnderWay(void)
{
    const MAIN_FIRMWARE_WRITE_FN pfn = s_pfnUnderWay.load();
    return pfn != nullptr && pfn() != 0 ? 1 : 0;
}

int MAIN_FirmwareWrite_Refuse(const char* pszWhat)
{
    if (MAIN_FirmwareWrite_UnderWay() == 0)
        return 0;
    // One site for every door: a flood through any of them is one limit.
    MAIN_Log_Limited("[%s]: %s refused: a firmware write is under way\n", pszWhat != nullptr ? pszWhat : "");
    return 1;
}
