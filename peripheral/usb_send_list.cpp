// The KVM send list and its thread "UsbNetSend" (see soip2.h).
//
// Frames of keyboard and mouse reports wait in the order they were made, each
// with the link it was made for: the link socket and the link's generation,
// counted up at each connect of the KVM client. Only frames of the link that
// is up are ever sent; the rest are dropped and counted. A batch holds up to
// 20 whole frames of that one link (at most 1024 bytes, unless a single frame
// is longer, which then goes alone).
//
// Threads: "KvmClient" appends (USB_SendList) and tells the link's life
// (LinkUp, LinkDown); "protocolServer" clears the list when the USB source
// changes; "UsbNetSend" takes a batch off and writes it. Two mutexes:
//  - s_LinkMutex (rank USB_SEND_LINK) is held by the send thread while it
//    picks a batch and writes it, and by LinkDown: a link ends only between
//    two writes, so once LinkDown returns the client may close the socket and
//    no write can reach a descriptor that reuses its number.
//  - s_ListMutex (rank USB_SEND_LIST, taken inside the other) guards the
//    list, the link's socket and generation and is held only around list
//    operations, so appending never waits for a write.
// The list is bounded: an encoder that takes nothing for a while must not
// let it grow without end; the oldest frame goes first, as keystrokes that
// old are stale anyway.
//
// The send thread sleeps while the list is empty: appending a frame and the
// stop wake it. While frames come, it takes a batch every 8 ms, so that a
// burst of reports leaves in few writes.
#include "core/lock_order.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "core/main_wake.h"
#include "peripheral/kvm.h"
#include "peripheral/soip2.h"
#include "peripheral/soip2_frame.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/prctl.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

struct UsbFrame {
    int32_t s32Sock;
    uint32_t u32Gen;
    int32_t s32Size;
    std::unique_ptr<uint8_t[]> pu8Data;
};

constexpr useconds_t SEND_PASS_US = 8 * 1000;
// How long an empty list is waited on before the run flags are looked at
// again (the stop and a new frame end the wait at once).
constexpr uint32_t IDLE_WAIT_MS = 10000;

// The KVM client hands its reports on through this function.
static_assert(std::is_same_v<decltype(&USB_SendList), SOIP2_SEND_CB>, "the client's send hook");

MAIN_RankedMutex s_LinkMutex{MAIN_LockRank::USB_SEND_LINK, "s_LinkMutex"};
MAIN_RankedMutex s_ListMutex{MAIN_LockRank::USB_SEND_LIST, "s_ListMutex"};
std::deque<UsbFrame> s_List; // under s_ListMutex
int32_t s_s32LinkSock = -1;  // under s_ListMutex; -1: no link
uint32_t s_u32LinkGen = 0;   // under s_ListMutex
std::atomic<uint64_t> s_u64Dropped{0};
// Woken by every append and by the stop; kept for the life of the process.
MAIN_Wake& s_Wake = *new MAIN_Wake;

MAIN_RankedMutex s_ThreadMutex{MAIN_LockRank::THREAD_CONTROL, "UsbNetSend start"};
pthread_t s_thread{};
bool s_bStarted = false; // the thread runs; under s_ThreadMutex
bool s_bRecord = false;  // started and not yet deinitialised; under s_ThreadMutex
std::atomic<int32_t> s_bRun{0};
MAIN_RATE_S s_stRate{}; // the send thread's (or a test's pass)

void count_dropped(uint64_t u64Frames)
{
    if (u64Frames == 0)
        return;
    s_u64Dropped += u64Frames;
    MAIN_Log_Limited("[%s]: %s: %llu KVM frames dropped\n", "UsbNetSendProc",
                     static_cast<unsigned long long>(u64Frames));
}

// Takes the next batch of the link that is up off the list; drops frames of
// an ended link on the way. The caller holds s_LinkMutex.
int32_t take_batch(std::vector<uint8_t>* pBatch, int32_t* ps32Sock)
{
    s_LinkMutex.AssertHeld();
    std::lock_guard<MAIN_RankedMutex> lock(s_ListMutex);
    uint64_t u64Stale = 0;
    int32_t s32Frames = 0;
    *ps32Sock = s_s32LinkSock;
    while (!s_List.empty() && s32Frames < USB_SEND_BATCH_FRAMES) {
        UsbFrame& f = s_List.front();
        if (s_s32LinkSock < 0 || f.u32Gen != s_u32LinkGen || f.s32Sock != s_s32LinkSock) {
            s_List.pop_front();
            ++u64Stale;
            continue;
        }
        if (!pBatch->empty() && pBatch->size() + static_cast<size_t>(f.s32Size) > USB_SEND_BATCH_LEN)
            break;
        pBatch->insert(pBatch->end(), f.pu8Data.get(), f.pu8Data.get() + f.s32Size);
        s_List.pop_front();
        ++s32Frames;
    }
    count_dropped(u64Stale);
    return s32Frames;
}

// Ends the thread and waits for it. The caller holds s_ThreadMutex.
void stop_thread()
{
    if (!s_bStarted)
        return;
    s_bRun = 0;
    s_Wake.Wake();
    pthread_join(s_thread, nullptr);
    s_bStarted = false;
}

bool list_empty()
{
    std::lock_guard<MAIN_RankedMutex> lock(s_ListMutex);
    return s_List.empty();
}

void* UsbNetSendProc(void*)
{
    prctl(PR_SET_NAME, "UsbNetSend");
    while (s_bRun.load() && g_bRunning.load()) {
        // A frame appended after this look has woken the wait already.
        if (list_empty()) {
            s_Wake.Wait(IDLE_WAIT_MS);
            continue;
        }
        MAIN_UsbNetSend_Pass();
        usleep(SEND_PASS_US);
    }
    return nullptr;
}

} // namespace

int USB_SendList(int s32Sock, uint8_t* pu8Report, int32_t s32Len)
{
    const int32_t s32Size = s32Len + SOIP2_FRAME_HEAD_LEN;
    if (s32Len < 0 || s32Size > 0xffff || (s32Len > 0 && pu8Report == nullptr))
        return -1;
    std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[static_cast<size_t>(s32Size)]());
    if (!frame) {
        MAIN_Log_Printf("[%s]: %s: pstData->pData malloc Failed!\n", "USB_SendList");
        return -1;
    }
    SOIP2_PutLe16(frame.get() + 2, SOIP2_MARKER_FEFE);
    SOIP2_PutLe16(frame.get() + 4, static_cast<uint32_t>(s32Size));
    if (s32Len > 0)
        memcpy(frame.get() + SOIP2_FRAME_HEAD_LEN, pu8Report, static_cast<size_t>(s32Len));
    uint64_t u64Dropped = 0;
    try {
        std::lock_guard<MAIN_RankedMutex> lock(s_ListMutex);
        if (s_s32LinkSock < 0 || s32Sock != s_s32LinkSock)
            return -1;
        s_List.push_back(UsbFrame{s32Sock, s_u32LinkGen, s32Size, std::move(frame)});
        while (s_List.size() > static_cast<size_t>(USB_SEND_LIST_MAX)) {
            s_List.pop_front();
            ++u64Dropped;
        }
    } catch (const std::bad_alloc&) {
        MAIN_Log_Printf("[%s]: %s: pstData malloc Failed!\n", "USB_SendList");
        return -1;
    }
    count_dropped(u64Dropped);
    s_Wake.Wake();
    return 0;
}

int MAIN_UsbNetSend_ClearList(void)
{
    MAIN_Log_Printf("[%s]: [%s]: 1\n", "MAIN_UsbNetSend_ClearList");
    std::deque<UsbFrame> dropped;
    {
        std::lock_guard<MAIN_RankedMutex> lock(s_ListMutex);
        dropped.swap(s_List);
    }
    for (size_t i = 0; i < dropped.size(); ++i)
        MAIN_Log_Printf("[%s]: [%s]: i %d\n", "MAIN_UsbNetSend_ClearList", static_cast<int>(i));
    return 0;
}

void MAIN_UsbNetSend_LinkUp(int s32Sock)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_ListMutex);
    s_s32LinkSock = s32Sock;
    ++s_u32LinkGen;
}

void MAIN_UsbNetSend_LinkDown(void)
{
    std::deque<UsbFrame> dropped;
    {
        std::lock_guard<MAIN_RankedMutex> link(s_LinkMutex);
        std::lock_guard<MAIN_RankedMutex> lock(s_ListMutex);
        s_s32LinkSock = -1;
        dropped.swap(s_List);
    }
    count_dropped(dropped.size());
}

uint64_t MAIN_UsbNetSend_Dropped(void)
{
    return s_u64Dropped.load();
}

int MAIN_UsbNetSend_Pass(void)
{
    std::vector<uint8_t> batch;
    batch.reserve(USB_SEND_BATCH_LEN);
    std::lock_guard<MAIN_RankedMutex> link(s_LinkMutex);
    int32_t s32Sock = -1;
    const int32_t s32Frames = take_batch(&batch, &s32Sock);
    if (s32Frames == 0)
        return 0;
    const int s32Size = static_cast<int>(batch.size());
    if (Tcp_Send(s32Sock, batch.data(), s32Size) != s32Size) {
        MAIN_Log_Limited("[%s]: [%s]kvm usb list send tcp fail!%d\n", "UsbNetSendProc", s32Sock);
        return 0;
    }
    int32_t s32Count = 0;
    int32_t s32Sum = 0;
    if (MAIN_Rate_Count(&s_stRate, s32Size, &s32Count, &s32Sum))
        MAIN_Log_Printf("[%s]: [%s] %dsec %dtimes,sum %d:kvm usb list send tcp uc %d\n", "UsbNetSendProc",
                        MAIN_RATE_WINDOW_SEC, s32Count, s32Sum, s32Size);
    return s32Frames;
}

int MAIN_UsbNetSend_start(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_ThreadMutex);
    if (s_bStarted)
        return 0;
    s_bRun = 1;
    int ret = pthread_create(&s_thread, nullptr, UsbNetSendProc, nullptr);
    if (ret != 0) {
        s_bRun = 0;
        MAIN_Log_Printf("[%s]: pthread_create err! s32Ret=%#x\n", static_cast<unsigned>(ret));
        return -1;
    }
    s_bStarted = true;
    s_bRecord = true;
    return 0;
}

int MAIN_UsbNetSend_Stop(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_ThreadMutex);
    stop_thread();
    return 0;
}

int MAIN_UsbNetSend_Deinit(void)
{
    {
        std::lock_guard<MAIN_RankedMutex> lock(s_ThreadMutex);
        if (!s_bRecord)
            return 0;
        stop_thread();
        s_bRecord = false;
    }
    std::deque<UsbFrame> dropped;
    {
        std::lock_guard<MAIN_RankedMutex> lock(s_ListMutex);
        dropped.swap(s_List);
    }
    return 0;
}

int Main_Kvm_Process_UsbData(int s32Sock, int32_t s32Dev, const struct input_event* pstEvent, uint8_t* pu8Report,
                             int32_t* ps32Len)
{
    static MAIN_RATE_S s_stQueued{}; // the one converting thread's
    Kvm_Process_UsbData(s32Dev, pstEvent, pu8Report, ps32Len);
    if (*ps32Len <= 0 || USB_SendList(s32Sock, pu8Report, *ps32Len) != 0)
        return 0;
    int32_t s32Count = 0;
    int32_t s32Sum = 0;
    if (MAIN_Rate_Count(&s_stQueued, *ps32Len, &s32Count, &s32Sum))
        MAIN_Log_Printf("[%s]: [%s] %dsec %dtimes,sum %d:kvm usb send list uc %d\n", "Main_Kvm_Process_UsbData",
                        MAIN_RATE_WINDOW_SEC, s32Count, s32Sum, *ps32Len);
    return 0;
}
