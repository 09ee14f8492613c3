// What the extension-link files of this folder share and nothing outside it
// uses: the client's target and its thread's wake, the hand-over of the user
// RS-232 port between the RS-232 client's side and the RS-232 guest server,
// the local input devices of the KVM client, and the form of serial data in
// log lines.
#pragma once

#include "core/main_wake.h"

#include <cstddef>
#include <cstdint>
#include <linux/input.h>
#include <poll.h>

// ---- the client's target ----

// The client thread takes its target for a connection: copies it and sets the
// run word, under the client's mutex, so that a setter that comes after it
// clears the word again. false (nothing set) when the target names no source.
bool MAIN_Soip2Target_Take(struct SOIP2_CLIENT_S* pstClient, char (&azId)[32]);

// ---- the client thread's wake ----
//
// Woken to end the client thread's pause or its link loop's wait at once, so
// that it looks at its target, run and guest words again: by a new target,
// the stop and a guest taking the user port.
MAIN_Wake& MAIN_Soip2Client_Wake(const struct SOIP2_CLIENT_S* pstClient);

// ---- the user port's one reader ----
//
// The client's side ("UartClient" in its link loop, or "UartLocal") asks
// before each read; while a guest holds the port (g_bUartGuest) it reads
// nothing and marks itself away. The guest server reads the port only once
// the client's side is away, and lets go of the port before it clears
// g_bUartGuest. Flag and mark are sequentially consistent atomics, so that
// of a guest arriving and the client's side about to read, one sees the
// other: never both read.

// The client's side: true when it may read now (it has marked itself
// present); false when a guest holds the port (it has marked itself away).
bool MAIN_UartShare_ClientMayRead(void);
// The client's side reads nothing from now on (no loop, no "UartLocal").
void MAIN_UartShare_ClientAway(void);
// The guest server: true once the client's side has let go of the port.
bool MAIN_UartShare_GuestMayRead(void);

// ---- the local input devices ----
//
// The device table g_usb_dev (kvm.h) belongs to whichever thread reads the
// devices: "UsbLocal" while the KVM link is down, "KvmClient" while it is
// up; the client thread stops the one before the other runs.

// Opens the devices that have appeared and fills `astFds` (KVM_DEV_MAX
// entries) with one entry per open device, its slot in `as32Slot`. Returns
// the count.
int MAIN_UsbDev_Poll(struct pollfd* astFds, int32_t* as32Slot);
// Reads one input event of slot `s32Dev`: true, or false when the device
// failed (or a stand-in file has no more records), after closing it and
// resetting the slot to idle (printed "rc = %d, (%s)").
bool MAIN_UsbDev_Read(int32_t s32Dev, struct input_event* pstEvent);
// Closes every device and resets the table and its memory of refused
// devices (tests).
void MAIN_UsbDev_Reset(void);

// ---- serial data in log lines ----

// "N bytes: HEX" with at most the first 16 bytes in hexadecimal (and "..."
// when there were more) into `pszOut`.
void MAIN_Soip2_HexText(const uint8_t* pu8Data, int32_t s32Len, char* pszOut, size_t uSize);
constexpr size_t SOIP2_HEX_TEXT_LEN = 64;
