// The box's end (see box_end.h). One atomic word, set by the closer's thread
// and read by every door.
#include "core/box_end.h"

#include "core/firmware_write.h"
#include "core/main_log.h"

#include <atomic>

namespace {

std::atomic<int32_t> s_enEnd{MAIN_BOX_END_NONE};

} // namespace

int32_t MAIN_BoxEnd_Begin(int32_t enWhy)
{
    int32_t enBefore = s_enEnd.load();
    do {
        // A stop ends the process whatever becomes of a reboot marked before
        // it: its own mark takes that one's place, which a reboot that fails
        // then cannot take back.
        const bool bTakesPlace = enWhy == MAIN_BOX_END_STOP && enBefore == MAIN_BOX_END_RESTART;
        if (enBefore != MAIN_BOX_END_NONE && !bTakesPlace)
            return enBefore;
    } while (!s_enEnd.compare_exchange_weak(enBefore, enWhy));
    return enBefore;
}

int32_t MAIN_BoxEnd_Why(void)
{
    return s_enEnd.load();
}

void MAIN_BoxEnd_Withdraw(int32_t enWhy)
{
    s_enEnd.compare_exchange_strong(enWhy, MAIN_BOX_END_NONE);
}

void MAIN_BoxEnd_Cancel(void)
{
    s_enEnd = MAIN_BOX_END_NONE;
}

int32_t MAIN_Changes_Refuse(const char* pszWhat)
{
    // The firmware write's own line: its reset, not the one asked for, ends
    // the process.
    if (MAIN_FirmwareWrite_Refuse(pszWhat) != 0)
        return MAIN_CHANGES_FIRMWARE_WRITE;
    const int32_t enEnd = s_enEnd.load();
    if (enEnd == MAIN_BOX_END_NONE)
        return MAIN_CHANGES_OPEN;
    // One site a cause for every door: a flood through any of them is one
    // limit.
    if (enEnd == MAIN_BOX_END_STOP) {
        MAIN_Log_Limited("[%s]: %s refused: the box is stopping\n", pszWhat != nullptr ? pszWhat : "");
        return MAIN_CHANGES_STOP;
    }
    MAIN_Log_Limited("[%s]: %s refused: the box is restarting\n", pszWhat != nullptr ? pszWhat : "");
    return MAIN_CHANGES_RESTART;
}
