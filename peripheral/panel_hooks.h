// What the front panel (keys, key menu, display, IR remote, LEDs) and the
// RS-232 text commands need from the folders above this one: the source
// switches, the output timing, the stream's encoder, the network address and
// link, the live picture, the board type, the requests to other boxes and
// the MAC, model and serial-number store. This folder includes none of them;
// the process entry hands the record filled by control/ to
// MAIN_Panel_SetHooks once at start, before the threads that use it run. A missing routine counts as
// "nothing known" (0, no address) or "nothing done".
#pragma once

#include <cstddef>
#include <cstdint>

// What became of a switch of the box's own video source.
enum MAIN_PANEL_SELECT_E {
    MAIN_PANEL_SELECT_SET = 0,   // the video shows the new encoder (or already did)
    MAIN_PANEL_SELECT_FIXED = 1, // a fixed video source keeps the picture: nothing changed
    MAIN_PANEL_SELECT_RANGE = 2, // the number is no encoder: nothing changed
};

// What became of a MAC to be stored.
enum MAIN_PANEL_MAC_E {
    MAIN_PANEL_MAC_STORED = 0,
    MAIN_PANEL_MAC_WRITE_FAILED = -1, // well formed, but the flash or file write failed
    MAIN_PANEL_MAC_REFUSED = -2,      // not a unicast MAC of six octets: nothing written
};

struct MAIN_PANEL_HOOKS_S {
    // ---- front keys, key menu, display, LEDs ----
    // One encoder up (1) or down (any other value), as the UP and DOWN keys step.
    int (*pfnKeyStepTx)(int32_t s32Direction);
    // The IR remote's choice: the video (unless fixed; a video wall is left)
    // and every serial, IR and USB source that is not fixed follow encoder
    // `s32TxId`, and s32ID_TX takes it; one MAIN_PANEL_SELECT_E.
    int (*pfnRemoteSelectTx)(int32_t s32TxId);
    // The output follows the output-format index (1..19 its own timing, 0 the
    // source's when one is known); synchronous.
    void (*pfnFollowFormat)(uint32_t u32Index);
    // The running stream's encoder id while a stream is known and its source
    // information is valid, else 0.
    int32_t (*pfnRunningTxId)(void);
    // The box's address text; 0, or -1 when there is none.
    int (*pfnBoxAddress)(char* pszOut, size_t size);
    // 1 while the Ethernet link is up, resp. the live picture is shown.
    int32_t (*pfnLinkUp)(void);
    int32_t (*pfnVideoLive)(void);
    // The board type 0..7 (8 unknown).
    int32_t (*pfnBoardType)(void);

    // ---- RS-232 command actions: decoder or encoder number and value; 0, or
    // -1 for numbers out of range ----
    int (*pfnSetLocalRxTxId)(int32_t s32Rx, int32_t s32Tx);
    int (*pfnSetAnyRxId)(int32_t s32Rx, int32_t s32NewId);
    int (*pfnSetRxScale)(int32_t s32Rx, int32_t s32Index);
    int (*pfnSetRxPermission)(int32_t s32Rx, int32_t s32Permission);
    int (*pfnSetAnyTxId)(int32_t s32Tx, int32_t s32NewId);
    int (*pfnSetTxEdid)(int32_t s32Tx, int32_t s32Index);
    int (*pfnCopyEdid)(int32_t s32Tx, int32_t s32Rx);
    // The box's MAC text; 0.
    int (*pfnGetMac)(char* pszOut, int s32Size);
    // Stores a MAC text (lower case); one MAIN_PANEL_MAC_E.
    int (*pfnStoreMac)(const char* pszMac);
    // Replaces the model text in memory; 0.
    int (*pfnSetModel)(const char* pszModel);
    // Stores a serial number and takes it into the device record: 0, or -1
    // (logged) when it was refused (not one that may come from outside) or
    // could not be written.
    int (*pfnStoreSn)(const char* pszSn);
    // The device record's serial number; 0.
    int (*pfnGetSn)(char* pszOut, int s32Size);
};

// Takes the record (it must outlive every thread of the panel); null forgets
// it. The process entry calls it once before starting the panel's threads.
void MAIN_Panel_SetHooks(const MAIN_PANEL_HOOKS_S* pstHooks);
// The record in force: never null (an empty one when none was set).
const MAIN_PANEL_HOOKS_S& MAIN_Panel_Hooks(void);
