// Whether a firmware write is under way: from the stop of the services that
// comes before its first partition to the reset that ends it. Meanwhile the
// doors that still take commands (the web pipe, and whatever else is in the
// middle of a request when the services stop) refuse what would change a
// setting or reset the box: a setting could no longer be saved (the
// partitions may hold the file system of app.ini), and a reset would leave a
// partition half written. Reading stays possible.
//
// The upgrade writer (system/) is the one that knows; main hands its query
// over at the start, so that the doors below system/ ask the same one.
#pragma once

// The query: 1 while a write is under way. May be called from a signal
// handler, so it may only read a lock-free atomic. Null: none (never).
using MAIN_FIRMWARE_WRITE_FN = int (*)(void);
void MAIN_FirmwareWrite_SetQuery(MAIN_FIRMWARE_WRITE_FN pfnUnderWay);

// 1 while a firmware write is under way, else 0.
int MAIN_FirmwareWrite_UnderWay(void);

// For a door about to do `pszWhat` (a command word, "reboot", ...): 1 while a
// firmware write is under way, with the log line "<what> refused: a firmware
// write is under way" (rate-limited: a door may be flooded); the door then
// answers with its failure and does nothing. 0 otherwise.
int MAIN_FirmwareWrite_Refuse(const char* pszWhat);

// The claim of the box's end: 0 when no firmware write is under way, and from
// then on none begins; nonzero when one is. The upgrade writer's, handed over
// by main beside the query. Null: none (the query alone answers).
void MAIN_FirmwareWrite_SetEndClaim(MAIN_FIRMWARE_WRITE_FN pfnClaimEnd);

// For a door about to reset the box (`pszWhat`: "reboot", "factory reset"):
// as MAIN_FirmwareWrite_Refuse, and when it lets the door go on, no firmware
// write begins any more for the life of the process. A reset takes a while to
// come (the watchdog's second, a factory reset's writes first): a write that
// began in it would be cut short.
int MAIN_FirmwareWrite_RefuseEnd(const char* pszWhat);
