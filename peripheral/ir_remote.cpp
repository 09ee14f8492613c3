// The IR remote receiver (see ir_remote.h).
//
// Threads: "HisiIR" owns the device descriptor and the press latch and runs
// the callback; start, stop and attach run on the caller's thread. The latch
// is one for the whole receiver (a second key pressed before the first one's
// release record is ignored) and atomic, as is the callback pointer.
//
// The thread waits for records and for its stop's wake (which the clearing
// of g_bRunning ends too), so that it ends at once on either flag even while
// the remote stays silent. A read error is logged under a rate limit (a
// failing driver would otherwise flood the log) and the wait resumes.
#include "peripheral/ir_remote.h"

#include "config/config_attr.h"
#include "config/main_config.h"
#include "core/box_end.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "peripheral/key_menu.h"
#include "peripheral/lcd.h"
#include "peripheral/panel_hooks.h"
#include "peripheral/panel_thread.h"
#include "platform/host_dev.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 1000;          // how long a wait lasts before the run flags are looked at
constexpr unsigned long kIrStart = 2;  // the driver request the receiver is started with
constexpr uintptr_t kIrStartArg = 1;

// Command bytes of the key numbers, in ranges of consecutive bytes.
struct CommandRange {
    int s32FirstKey;
    uint8_t u8FirstCommand;
};
constexpr CommandRange kRanges[] = {{1, 0x30}, {17, 0x70}, {33, 0x80}, {41, 0xA0}, {73, 0x88}};

constexpr std::array<IR_KEY_S, IR_KEY_COUNT> make_table()
{
    std::array<IR_KEY_S, IR_KEY_COUNT> table{};
    for (int key = 1; key <= IR_KEY_COUNT; ++key) {
        int r = 0;
        for (int i = 0; i < 5; ++i) {
            if (key >= kRanges[i].s32FirstKey)
                r = i;
        }
        const uint32_t cmd = static_cast<uint32_t>(kRanges[r].u8FirstCommand + (key - kRanges[r].s32FirstKey));
        IR_KEY_S& k = table[static_cast<size_t>(key - 1)];
        k.u32Code = ((cmd ^ 0xFFu) << 24) | (cmd << 16) | 0x9818u;
        const char prefix[] = "REMOTE_KEY_";
        for (size_t i = 0; i + 1 < sizeof prefix; ++i)
            k.azName[i] = prefix[i];
        k.azName[11] = static_cast<char>('0' + key / 10);
        k.azName[12] = static_cast<char>('0' + key % 10);
    }
    return table;
}
constexpr std::array<IR_KEY_S, IR_KEY_COUNT> kTable = make_table();
static_assert(kTable[0].u32Code == 0xCF309818 && kTable[15].u32Code == 0xC03F9818, "keys 1 and 16");
static_assert(kTable[16].u32Code == 0x8F709818 && kTable[32].u32Code == 0x7F809818, "keys 17 and 33");
static_assert(kTable[40].u32Code == 0x5FA09818 && kTable[71].u32Code == 0x40BF9818, "keys 41 and 72");
static_assert(kTable[72].u32Code == 0x77889818 && kTable[79].u32Code == 0x708F9818, "keys 73 and 80");

struct Receiver {
    MAIN_PanelThread thread{"HisiIR start"};
    std::atomic<IR_KEY_CALLBACK_FN> pfnCallback{nullptr};
    std::atomic<bool> bLatch{false};
};
Receiver s_stIr;

uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

int32_t ir_mode()
{
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    return g_stConfigAttr.stManual.ir;
}

// One record: a press fires its key once; a release of any key of the table
// re-arms the receiver.
void take_record(const uint8_t* pu8Record)
{
    if (ir_mode() == 1) {
        MAIN_Log_Limited("[%s]: HI_IR not ctrol\n");
        return;
    }
    if (le32(pu8Record) != 0)
        return;
    const uint32_t u32Code = le32(pu8Record + 4);
    const uint32_t u32State = le32(pu8Record + 8);
    for (int i = 0; i < IR_KEY_COUNT; ++i) {
        if (g_IrKeyTable[i].u32Code != u32Code)
            continue;
        if (u32State != 0) {
            s_stIr.bLatch = false;
        } else if (!s_stIr.bLatch.exchange(true)) {
            if (IR_KEY_CALLBACK_FN pfn = s_stIr.pfnCallback.load())
                pfn(i + 1);
        }
        return;
    }
}

void* hisi_ir_thread(void*)
{
    prctl(PR_SET_NAME, "HisiIR");
    MAIN_Log_Printf("[%s]: Hisi_IR_ThreadBody\n");
    HOST_DevFd fd(HOST_Open(IR_DEVICE, O_RDWR));
    if (!fd) {
        MAIN_Log_Printf("[%s]: ERROR:can not open %s device. read return %d\n", "Hi_IR", -1);
        return nullptr;
    }
    HOST_Ioctl(fd.get(), kIrStart, reinterpret_cast<void*>(kIrStartArg));
    uint8_t au8Buf[IR_READ_MAX];
    while (s_stIr.thread.Running() && g_bRunning.load()) {
        MAIN_Wake& stop = s_stIr.thread.StopWake();
        struct pollfd astFds[1 + MAIN_Wake::kPollFds] = {{fd.get(), POLLIN, 0}};
        stop.PollFds(astFds + 1);
        int ready = poll(astFds, 1 + MAIN_Wake::kPollFds, kWaitMs);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        if (ready > 0 && stop.Woken(astFds + 1))
            continue;
        ssize_t n = ready < 0 ? -1 : read(fd.get(), au8Buf, sizeof au8Buf);
        if (n < 1 || n > static_cast<ssize_t>(sizeof au8Buf)) {
            MAIN_Log_Limited("[%s]: read irkey device error. result=%d.\n", static_cast<int>(n));
            continue;
        }
        // A trailing part of a record is ignored.
        for (size_t at = 0; at + IR_RECORD_LEN <= static_cast<size_t>(n); at += IR_RECORD_LEN)
            take_record(au8Buf + at);
    }
    return nullptr;
}

} // namespace

const std::array<IR_KEY_S, IR_KEY_COUNT> g_IrKeyTable = kTable;

int HISI_IR_Attach(IR_KEY_CALLBACK_FN pfnCallback)
{
    s_stIr.pfnCallback = pfnCallback;
    return 0;
}

int HISI_IR_Start(void)
{
    return s_stIr.thread.Start(hisi_ir_thread, nullptr);
}

int HISI_IR_Stop(void)
{
    return s_stIr.thread.Stop();
}

int MAIN_HISI_IR_start(void)
{
    HISI_IR_Attach(MAIN_IR_ProcTXID);
    int ret = HISI_IR_Start();
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: HISI_IR_Start failed with %#x!\n", static_cast<unsigned>(ret));
        return -1;
    }
    return 0;
}

int MAIN_IR_ProcTXID(int32_t s32Key)
{
    // A key read in the last pass before a firmware write stopped the
    // thread, or in the box's last second.
    if (MAIN_Changes_Refuse("IR key") != 0)
        return 0;
    auto pfn = MAIN_Panel_Hooks().pfnRemoteSelectTx;
    const int result = pfn != nullptr ? pfn(s32Key) : MAIN_PANEL_SELECT_RANGE;
    if (result == MAIN_PANEL_SELECT_FIXED) {
        MAIN_Log_Printf("[%s]: %s: video fix, return\n", "MAIN_IR_ProcTXID");
        return 0;
    }
    g_bKeyActive = 1;
    MAIN_Log_Printf("[%s]: MAIN_IR_ProcTXID,tx_id=%d\n", s32Key);
    if (result != MAIN_PANEL_SELECT_SET)
        return 0;
    char azText[16];
    snprintf(azText, sizeof azText, "%03d", s32Key);
    MAIN_Display_TextOnly(azText, 0);
    MAIN_CONFIG_Update();
    return 0;
}
