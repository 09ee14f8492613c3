// Local keyboard and mouse events to KVM reports (see kvm.h).
//
// Threads: Kvm_Process_UsbData runs on the thread that reads the input
// devices, "KvmClient" while the KVM link is up and "UsbLocal" while it is
// down; the two never read at the same time, and the KVM client hands the
// device table over between them. The per-device report buffers belong to
// that reader. The sequence counters, the absolute-pointer flags and the host
// LED byte are atomics because the reader changes hands (and the LED byte is
// written by "KvmClient" from the link).
//
// The 'K', 'B' and 'M' reports of one device are views of one buffer: byte 0
// holds modifier and button bits alike, bytes 1..3 carry a movement only for
// the 'M' report that sends it, bytes 2..7 are the key slots.
#include "peripheral/kvm.h"

#include "core/main_common.h"
#include "core/main_log.h"
#include "platform/host_dev.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/kd.h>

MAIN_USB_DEV_S g_usb_dev[KVM_DEV_MAX];

namespace {

struct KvmKey {
    uint8_t u8Code;
    uint8_t u8Kind; // 1 modifier: value is its bit; 0 key: value is the HID usage
    uint8_t u8Value;
};

// g_au8KvmKeyMap: Linux key codes 0..127 to modifier bits and HID keyboard
// usages; 0xFF where the keyboard page has no plain counterpart.
const KvmKey g_au8KvmKeyMap[128] = {
    {0, 0, 0xFF},   {1, 0, 0x29},   {2, 0, 0x1E},   {3, 0, 0x1F},   {4, 0, 0x20},   {5, 0, 0x21},   {6, 0, 0x22},
    {7, 0, 0x23},   {8, 0, 0x24},   {9, 0, 0x25},   {10, 0, 0x26},  {11, 0, 0x27},  {12, 0, 0x2D},  {13, 0, 0x2E},
    {14, 0, 0x2A},  {15, 0, 0x2B},  {16, 0, 0x14},  {17, 0, 0x1A},  {18, 0, 0x08},  {19, 0, 0x15},  {20, 0, 0x17},
    {21, 0, 0x1C},  {22, 0, 0x18},  {23, 0, 0x0C},  {24, 0, 0x12},  {25, 0, 0x13},  {26, 0, 0x2F},  {27, 0, 0x30},
    {28, 0, 0x28},  {29, 1, 0x01},  {30, 0, 0x04},  {31, 0, 0x16},  {32, 0, 0x07},  {33, 0, 0x09},  {34, 0, 0x0A},
    {35, 0, 0x0B},  {36, 0, 0x0D},  {37, 0, 0x0E},  {38, 0, 0x0F},  {39, 0, 0x33},  {40, 0, 0x34},  {41, 0, 0x35},
    {42, 1, 0x02},  {43, 0, 0x31},  {44, 0, 0x1D},  {45, 0, 0x1B},  {46, 0, 0x06},  {47, 0, 0x19},  {48, 0, 0x05},
    {49, 0, 0x11},  {50, 0, 0x10},  {51, 0, 0x36},  {52, 0, 0x37},  {53, 0, 0x38},  {54, 1, 0x20},  {55, 0, 0x55},
    {56, 1, 0x04},  {57, 0, 0x2C},  {58, 0, 0x39},  {59, 0, 0x3A},  {60, 0, 0x3B},  {61, 0, 0x3C},  {62, 0, 0x3D},
    {63, 0, 0x3E},  {64, 0, 0x3F},  {65, 0, 0x40},  {66, 0, 0x41},  {67, 0, 0x42},  {68, 0, 0x43},  {69, 0, 0x53},
    {70, 0, 0x47},  {71, 0, 0x5F},  {72, 0, 0x60},  {73, 0, 0x61},  {74, 0, 0x56},  {75, 0, 0x5C},  {76, 0, 0x5D},
    {77, 0, 0x5E},  {78, 0, 0x57},  {79, 0, 0x59},  {80, 0, 0x5A},  {81, 0, 0x5B},  {82, 0, 0x62},  {83, 0, 0x63},
    {84, 0, 0xFF},  {85, 0, 0xFF},  {86, 0, 0xFF},  {87, 0, 0x44},  {88, 0, 0x45},  {89, 0, 0xFF},  {90, 0, 0xFF},
    {91, 0, 0xFF},  {92, 0, 0xFF},  {93, 0, 0xFF},  {94, 0, 0xFF},  {95, 0, 0xFF},  {96, 0, 0x58},  {97, 1, 0x10},
    {98, 0, 0x54},  {99, 0, 0x46},  {100, 1, 0x40}, {101, 0, 0xFF}, {102, 0, 0x4A}, {103, 0, 0x52}, {104, 0, 0x4B},
    {105, 0, 0x50}, {106, 0, 0x4F}, {107, 0, 0x4D}, {108, 0, 0x51}, {109, 0, 0x4E}, {110, 0, 0x49}, {111, 0, 0x4C},
    {112, 0, 0xFF}, {113, 0, 0x7F}, {114, 0, 0x81}, {115, 0, 0x80}, {116, 0, 0x66}, {117, 0, 0x67}, {118, 0, 0xFF},
    {119, 0, 0x48}, {120, 0, 0xFF}, {121, 0, 0xFF}, {122, 0, 0xFF}, {123, 0, 0xFF}, {124, 0, 0xFF}, {125, 1, 0x08},
    {126, 1, 0x80}, {127, 0, 0x65},
};

// g_au8KvmBtnMap: low byte of BTN_LEFT, BTN_RIGHT, BTN_MIDDLE to button bits.
const uint8_t g_au8KvmBtnMap[3][2] = {{0x10, 0x01}, {0x11, 0x02}, {0x12, 0x04}};

constexpr int kSlotFirst = 2;
constexpr int kSlotEnd = 8;
constexpr uint8_t kLedNone = 0xFF;

std::atomic<uint8_t> s_u8SeqKey{0};
std::atomic<uint8_t> s_u8SeqButton{0};
std::atomic<uint8_t> s_u8SeqMouse{0}; // 'M' and 'm' share it
std::atomic<bool> s_bAbsXZero{false};
std::atomic<bool> s_bAbsYZero{false};
std::atomic<uint8_t> s_u8HostLed{kLedNone};
std::atomic<int64_t> s_s64SlotLogUs{0};

void report(uint8_t* pu8Buf, uint8_t u8Tag, std::atomic<uint8_t>& seq, uint8_t* pu8Out, int32_t* ps32Len)
{
    pu8Buf[8] = u8Tag;
    pu8Buf[9] = seq.fetch_add(1);
    memcpy(pu8Out, pu8Buf, KVM_REPORT_LEN);
    *ps32Len = KVM_REPORT_LEN;
}

// A seventh key held down repeats many times a second: its lines are written
// at most once a second.
void log_slots(const char* pszWhat, int32_t s32Dev, uint16_t u16Code, const uint8_t* pu8Buf)
{
    int64_t s64Now = MAIN_GetTimeUs();
    int64_t s64Last = s_s64SlotLogUs.load();
    if (s64Now - s64Last < 1000000 || !s_s64SlotLogUs.compare_exchange_strong(s64Last, s64Now))
        return;
    MAIN_Log_Printf("[%s]: [%s]: %s %d\n", "Kvm_Process_UsbData", pszWhat, u16Code);
    for (int i = kSlotFirst; i < kSlotEnd; ++i)
        MAIN_Log_Printf("[%s]: [%s]: g_usb_dev[%d].report[%d]=%x\n", "Kvm_Process_UsbData", s32Dev, i, pu8Buf[i]);
}

void key_event(int32_t s32Dev, const input_event& ev, uint8_t* pu8Out, int32_t* ps32Len)
{
    uint8_t* buf = g_usb_dev[s32Dev].report;
    unsigned row = ev.code % 256;
    if (row >= 128)
        return;
    const KvmKey& key = g_au8KvmKeyMap[row];
    if (key.u8Kind == 1) {
        if (ev.value != 0)
            buf[0] |= key.u8Value;
        else
            buf[0] &= static_cast<uint8_t>(~key.u8Value);
        report(buf, KVM_TAG_KEYBOARD, s_u8SeqKey, pu8Out, ps32Len);
        return;
    }
    uint8_t u8Usage = key.u8Value;
    if (ev.value != 0) {
        for (int i = kSlotFirst; i < kSlotEnd; ++i) {
            if (buf[i] == u8Usage) {
                report(buf, KVM_TAG_KEYBOARD, s_u8SeqKey, pu8Out, ps32Len);
                return;
            }
        }
        for (int i = kSlotFirst; i < kSlotEnd; ++i) {
            if (buf[i] == 0) {
                buf[i] = u8Usage;
                report(buf, KVM_TAG_KEYBOARD, s_u8SeqKey, pu8Out, ps32Len);
                return;
            }
        }
        log_slots("press no room for", s32Dev, ev.code, buf);
        return;
    }
    for (int i = kSlotFirst; i < kSlotEnd; ++i) {
        if (buf[i] == u8Usage) {
            buf[i] = 0;
            report(buf, KVM_TAG_KEYBOARD, s_u8SeqKey, pu8Out, ps32Len);
            // The local lock keys toggle the local LEDs; show the host's again.
            uint8_t u8Host = s_u8HostLed.load();
            if ((ev.code == KEY_CAPSLOCK || ev.code == KEY_NUMLOCK || ev.code == KEY_SCROLLLOCK) && u8Host != kLedNone)
                KVM_KeyBoardLed(u8Host);
            return;
        }
    }
    log_slots("release not find", s32Dev, ev.code, buf);
}

void button_event(int32_t s32Dev, const input_event& ev, uint8_t* pu8Out, int32_t* ps32Len)
{
    uint8_t* buf = g_usb_dev[s32Dev].report;
    for (const auto& btn : g_au8KvmBtnMap) {
        if ((ev.code & 0xFF) != btn[0])
            continue;
        if (ev.value != 0)
            buf[0] |= btn[1];
        else
            buf[0] &= static_cast<uint8_t>(~btn[1]);
        report(buf, KVM_TAG_BUTTONS, s_u8SeqButton, pu8Out, ps32Len);
        return;
    }
}

void rel_event(int32_t s32Dev, const input_event& ev, uint8_t* pu8Out, int32_t* ps32Len)
{
    uint8_t* buf = g_usb_dev[s32Dev].report;
    buf[1] = buf[2] = buf[3] = 0;
    int idx;
    switch (ev.code) {
    case REL_X:
        idx = 1;
        break;
    case REL_Y:
        idx = 2;
        break;
    case REL_WHEEL:
        idx = 3;
        break;
    default:
        return;
    }
    buf[idx] = static_cast<uint8_t>(ev.value);
    report(buf, KVM_TAG_MOUSE, s_u8SeqMouse, pu8Out, ps32Len);
    buf[1] = buf[2] = buf[3] = 0;
}

void put_le16(uint8_t* p, int32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Absolute pointers: a position of 0 on both axes is sent as X = 1, Y = 0.
void abs_event(int32_t s32Dev, const input_event& ev, uint8_t* pu8Out, int32_t* ps32Len)
{
    uint8_t* buf = g_usb_dev[s32Dev].absReport;
    if (ev.code == ABS_X) {
        bool bXZero = ev.value == 0;
        s_bAbsXZero = bXZero;
        if (bXZero && s_bAbsYZero.load()) {
            put_le16(buf + 2, 1);
            put_le16(buf + 4, 0);
        } else {
            put_le16(buf + 2, ev.value);
            if (s_bAbsYZero.load())
                put_le16(buf + 4, 0);
        }
    } else if (ev.code == ABS_Y) {
        s_bAbsYZero = ev.value == 0;
        if (s_bAbsXZero.load()) {
            put_le16(buf + 2, 0);
            put_le16(buf + 4, ev.value == 0 ? 1 : ev.value);
        } else {
            put_le16(buf + 4, ev.value);
        }
    } else {
        return;
    }
    report(buf, KVM_TAG_ABSOLUTE, s_u8SeqMouse, pu8Out, ps32Len);
}

} // namespace

int Kvm_Process_UsbData(int32_t s32Dev, const struct input_event* pstEvent, uint8_t* pu8Report, int32_t* ps32Len)
{
    if (ps32Len == nullptr)
        return 0;
    *ps32Len = 0;
    if (pstEvent == nullptr || pu8Report == nullptr || s32Dev < 0 || s32Dev >= KVM_DEV_MAX)
        return 0;
    const input_event& ev = *pstEvent;
    switch (ev.type) {
    case EV_KEY:
        if (ev.code <= 256)
            key_event(s32Dev, ev, pu8Report, ps32Len);
        else
            button_event(s32Dev, ev, pu8Report, ps32Len);
        break;
    case EV_REL:
        rel_event(s32Dev, ev, pu8Report, ps32Len);
        break;
    case EV_ABS:
        abs_event(s32Dev, ev, pu8Report, ps32Len);
        break;
    case EV_SND:
        MAIN_Log_Printf("[%s]: Snd");
        break;
    case EV_REP:
        MAIN_Log_Printf("[%s]: Rep");
        break;
    case EV_FF:
        MAIN_Log_Printf("[%s]: FF");
        break;
    default:
        break;
    }
    return 0;
}

int KVM_KeyBoardLed(uint8_t u8Led)
{
    MAIN_Log_Printf("[%s]: %s: ledstatus %x\n", "KVM_KeyBoardLed", u8Led);
    int fd = HOST_Open("/dev/tty0", O_RDWR | O_NOCTTY);
    if (fd < 0) {
        perror("open");
        return -1;
    }
    // HID: bit 0 Num, 1 Caps, 2 Scroll; console: LED_SCR 1, LED_NUM 2, LED_CAP 4.
    unsigned long ulLeds = ((u8Led << 1) & 7) | ((u8Led >> 2) & 1);
    int ret = HOST_Ioctl(fd, KDSETLED, reinterpret_cast<void*>(ulLeds));
    if (ret != 0)
        perror("ioctl");
    HOST_Close(fd);
    return ret != 0 ? -1 : 0;
}

int KVM_SetKeyBoardLed(uint8_t u8Led)
{
    KVM_KeyBoardLed(u8Led);
    s_u8HostLed = u8Led;
    return 0;
}
