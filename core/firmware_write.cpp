// The query of a firmware write under way (see firmware_write.h). Any thread
// asks; main sets the query once before the threads that ask start.
#include "core/firmware_write.h"

#include "core/main_log.h"

#include <atomic>

namespace {

std::atomic<MAIN_FIRMWARE_WRITE_FN> s_pfnUnderWay{nullptr};
std::atomic<MAIN_FIRMWARE_WRITE_FN> s_pfnClaimEnd{nullptr};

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

namespace {

int refuse(const char* pszWhat, bool bUnderWay)
{
    if (!bUnderWay)
        return 0;
    // One site for every door: a flood through any of them is one limit.
    MAIN_Log_Limited("[%s]: %s refused: a firmware write is under way\n", pszWhat != nullptr ? pszWhat : "");
    return 1;
}

} // namespace

int MAIN_FirmwareWrite_Refuse(const char* pszWhat)
{
    return refuse(pszWhat, MAIN_FirmwareWrite_UnderWay() != 0);
}

void MAIN_FirmwareWrite_SetEndClaim(MAIN_FIRMWARE_WRITE_FN pfnClaimEnd)
{
    s_pfnClaimEnd = pfnClaimEnd;
}

int MAIN_FirmwareWrite_RefuseEnd(const char* pszWhat)
{
    const MAIN_FIRMWARE_WRITE_FN pfn = s_pfnClaimEnd.load();
    return refuse(pszWhat, pfn != nullptr ? pfn() != 0 : MAIN_FirmwareWrite_UnderWay() != 0);
}
