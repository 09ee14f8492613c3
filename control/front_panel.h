// The front panel's and the RS-232 commands' actions that reach above the
// peripheral folder: the RS-232 command actions on this decoder or, through
// the control-protocol client, on other boxes; the output timing that
// follows a format index; and the hook record (peripheral/panel_hooks.h) that
// the process entry hands to the panel at start.
//
// The RS-232 actions run on the thread that read the command (the RS-232
// extension client, its local reader or the guest server); none holds a lock
// while it calls a source callback, sends a request or rebuilds the output.
#pragma once

#include "peripheral/panel_hooks.h"

#include <cstdint>

// Decoder `s32Rx` shows encoder `s32Tx` (0: no source) on all four links:
// this decoder through its source callbacks (video unless fixed or on a video
// wall, each other link unless fixed), another by four requests. 0, or -1
// when a number is out of range.
int RS232SetLocalRX_TXID(int32_t s32Rx, int32_t s32Tx);
// The decoder's id, output-format index and switching permission; the
// encoder's id, default EDID and EDID copy. 0, or -1 out of range.
int MAIN_RS232_SET_anyRX_ID(int32_t s32Rx, int32_t s32NewId);
int MAIN_RS232_SET_RxScale(int32_t s32Rx, int32_t s32Index);
int MAIN_RS232_SET_RxPermission(int32_t s32Rx, int32_t s32Permission);
int MAIN_RS232_SET_anyTX_ID(int32_t s32Tx, int32_t s32NewId);
int MAIN_RS232_SET_TxEdid(int32_t s32Tx, int32_t s32Index);
int MAIN_RS232_COPY_Edid(int32_t s32Tx, int32_t s32Rx);

// The output follows format index `u32Index`: 1..19 their own timing, 0 the
// running source's while its information is valid (else the output stays);
// rebuilt only when the timing differs from the one in force.
void MAIN_Output_FollowFormat(uint32_t u32Index);

// The record of this build's routines for the panel (static, lives for the
// whole process).
const MAIN_PANEL_HOOKS_S* MAIN_Control_PanelHooks(void);
