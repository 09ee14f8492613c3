// Switching sources from the box itself: the USB hot keys of a keyboard
// plugged into the decoder, and the front panel's up and down keys.
//
// The hot-key table is the configuration's block stHotkeyAttr; the control
// protocol reads and replaces it through slots 68 and 69 (app_callbacks.h).
#pragma once

#include <cstdint>

// The KVM client's filter: matches one 10-byte keyboard report (tag 'K') with
// the enabled hot keys and, on the first report of a press, carries out the
// hot key's action. 0 when the report was taken as a hot key (also while the
// key is held, and for a hot key whose action cannot be carried out): the
// caller must not pass it on; -1 otherwise. The length is not used; a null
// report is not a hot key.
int Main_Usb_ShortcutKeys(const uint8_t* pu8Report, int32_t s32Len);

// Switches this box's video (unless fixed or on a video wall), serial, IR and
// USB sources (each unless fixed) to encoder `s32TxId`; `s32Index` is the hot
// key's table index, used only in a console line. Returns 0.
int USBSetTXID(int32_t s32TxId, int32_t s32Index);

// Front-key stepping: 1 to the next encoder id, any other value to the
// previous one, wrapping within 1 to the permission (762 when it is 0).
// Nothing happens while the video source is fixed or on a video wall.
// Returns 0.
int MAIN_Key_ProcTXID(int32_t s32Direction);
