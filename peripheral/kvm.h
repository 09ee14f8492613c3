// Local keyboards and mice ("/dev/input/event0" to "event31") turned into
// 10-byte KVM reports for the encoder, and the encoder host's keyboard LED
// state shown on the local keyboards through the console.
#pragma once

#include <cstdint>
#include <linux/input.h>

// One report; a wire format, 8 data bytes, the tag and a sequence number:
//  'K' keyboard: modifier bits, 0, six key slots (HID usages, 0 empty);
//  'B' buttons: button bits, 0, the key slots of the same device;
//  'M' relative: button bits, X, Y, wheel (low 8 bits each), slots 3..6;
//  'm' absolute: 0, 0, X low, X high, Y low, Y high, 0, 0.
struct KVM_REPORT_S {
    uint8_t au8Data[8];
    uint8_t u8Tag;
    uint8_t u8Seq;
};
static_assert(sizeof(KVM_REPORT_S) == 10, "the KVM report is 10 bytes");
constexpr int KVM_REPORT_LEN = 10;

constexpr uint8_t KVM_TAG_KEYBOARD = 'K';
constexpr uint8_t KVM_TAG_BUTTONS = 'B';
constexpr uint8_t KVM_TAG_MOUSE = 'M';
constexpr uint8_t KVM_TAG_ABSOLUTE = 'm';

constexpr int KVM_DEV_MAX = 32;

// One input device slot: its descriptor (kept by the KVM client) and the two
// report buffers of this device.
struct MAIN_USB_DEV_S {
    int32_t s32Fd = -1;
    uint8_t report[KVM_REPORT_LEN] = {0};
    uint8_t absReport[KVM_REPORT_LEN] = {0};
};
extern MAIN_USB_DEV_S g_usb_dev[KVM_DEV_MAX];

// Turns one input event of device `s32Dev` into a report: *ps32Len is 0 when
// the event gives none, else 10 with the report in `pu8Report`. Returns 0.
int Kvm_Process_UsbData(int32_t s32Dev, const struct input_event* pstEvent, uint8_t* pu8Report, int32_t* ps32Len);

// Sets the console keyboard LEDs from a HID LED byte (0x01 Num, 0x02 Caps,
// 0x04 Scroll); 0 or -1.
int KVM_KeyBoardLed(uint8_t u8Led);
// The same, and remembers the byte as the host's LED state; returns 0.
int KVM_SetKeyBoardLed(uint8_t u8Led);
