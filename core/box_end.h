// The box's end: from the moment a reboot, a factory reset or a stop takes
// its last save of the settings until the process ends (a second for a
// reboot, the watchdog's time-out; as long as a slow flash takes for a
// stop). A change taken in that time would be answered as done and then
// lost with the process, so the doors that still take commands refuse what
// would change a setting, as they do while a firmware write is under way;
// what only reads is answered as usual.
//
// The closer marks the end before its last save, so that whatever a door
// took before the mark is in that save. A door that looked just before the
// mark and changes the record just after it is caught by the configuration
// itself: a change announced once the end has begun is written at once
// (MAIN_CONFIG_Update), before the door answers.
#pragma once

#include <cstdint>

enum MAIN_BOX_END_E {
    MAIN_BOX_END_NONE = 0,
    MAIN_BOX_END_RESTART = 1, // a reboot or factory reset: the board resets
    MAIN_BOX_END_STOP = 2,    // a stop signal: the process ends
};

// Marks the end (`enWhy` RESTART or STOP) before the last save. 0 when this
// call began it; the cause already marked when the box was ending before (a
// stop then marks STOP in place of a RESTART all the same: the process ends
// even when that reboot fails). Lock-free: may be called from any thread.
int32_t MAIN_BoxEnd_Begin(int32_t enWhy);
// The cause marked, or MAIN_BOX_END_NONE.
int32_t MAIN_BoxEnd_Why(void);
// Takes the mark `enWhy` back while it is still the one marked: the reset
// that was to follow failed and the box goes on running, unless a stop has
// marked its own end meanwhile.
void MAIN_BoxEnd_Withdraw(int32_t enWhy);
// Takes any mark back (for tests that end the box in their own process).
void MAIN_BoxEnd_Cancel(void);

// Why no change may be taken now.
enum MAIN_CHANGES_E {
    MAIN_CHANGES_OPEN = 0,
    MAIN_CHANGES_FIRMWARE_WRITE = 1, // core/firmware_write.h
    MAIN_CHANGES_RESTART = 2,
    MAIN_CHANGES_STOP = 3,
};

// For a door about to change a setting or reset the box (`pszWhat`: a
// command word, "front key", ...): MAIN_CHANGES_OPEN when it may go on;
// otherwise the cause, with one rate-limited log line "<what> refused: a
// firmware write is under way" (or "the box is restarting", "the box is
// stopping"). A refused door answers with its failure and does nothing.
int32_t MAIN_Changes_Refuse(const char* pszWhat);
