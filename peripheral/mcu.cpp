// The send direction of the MCU link (see mcu.h).
//
// Threads: MAIN_Ir_SendData is called from many threads ("protocolServer",
// the IR client and guest server, "LcdShowProc", the key threads, the web
// bridge, the main thread); "IrSend" drains the queue. Every queue operation
// and every write to the MCU UART of this file happens under the channel's
// mutex, one packet at a time, so packets never interleave on the wire. The
// send path's rate statistics live under the same mutex; the thread keeps its
// own.
//
// A packet that finds the busy line low is written at once, even when older
// packets wait in the queue, so it may overtake them; the queued ones follow
// on the next passes of "IrSend", one per 10 ms, in their order.
//
// While the queue is empty "IrSend" sleeps until a packet is queued or it is
// stopped; it paces only a queue that has packets.
//
// The queue is bounded: an MCU that stays busy for long would otherwise let
// it grow without end. When it is full the oldest packet goes, since a newer
// display frame or IR code supersedes an older one.
#include "peripheral/mcu.h"

#include "core/lock_order.h"
#include "core/main_log.h"
#include "core/main_wake.h"
#include "peripheral/gpio.h"
#include "peripheral/uart.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <sys/prctl.h>
#include <unistd.h>

int32_t g_bCheckMcuBusy = 0;

namespace {

// One queued packet: a private copy of its bytes, linked into the channel's
// queue through its base.
struct MAIN_IR_NODE_S : MAIN_LIST_HEAD_S {
    std::unique_ptr<uint8_t[]> pu8Data;
    int32_t s32Len = 0;
};

class ChannelLock {
  public:
    explicit ChannelLock(MAIN_IR_S* pstIr) : mutex_(&pstIr->stMutex)
    {
        MAIN_LockOrder_Enter(mutex_, MAIN_LockRank::MCU_CHANNEL, "MCU channel");
        pthread_mutex_lock(mutex_);
    }
    ~ChannelLock()
    {
        pthread_mutex_unlock(mutex_);
        MAIN_LockOrder_Leave(mutex_);
    }
    ChannelLock(const ChannelLock&) = delete;
    ChannelLock& operator=(const ChannelLock&) = delete;

  private:
    pthread_mutex_t* mutex_;
};

// The queue helpers run under the channel's mutex.
void queue_ready(MAIN_IR_S* pstIr)
{
    if (pstIr->stQueue.next == nullptr) {
        pstIr->stQueue.next = &pstIr->stQueue;
        pstIr->stQueue.prev = &pstIr->stQueue;
        pstIr->s32Queued = 0;
    }
}

bool queue_empty(MAIN_IR_S* pstIr)
{
    return pstIr->stQueue.next == nullptr || pstIr->stQueue.next == &pstIr->stQueue;
}

void queue_append(MAIN_IR_S* pstIr, std::unique_ptr<MAIN_IR_NODE_S> node)
{
    queue_ready(pstIr);
    MAIN_LIST_HEAD_S* head = &pstIr->stQueue;
    MAIN_IR_NODE_S* p = node.release();
    p->prev = head->prev;
    p->next = head;
    head->prev->next = p;
    head->prev = p;
    ++pstIr->s32Queued;
}

std::unique_ptr<MAIN_IR_NODE_S> queue_take_oldest(MAIN_IR_S* pstIr)
{
    if (queue_empty(pstIr))
        return nullptr;
    MAIN_LIST_HEAD_S* p = pstIr->stQueue.next;
    p->prev->next = p->next;
    p->next->prev = p->prev;
    --pstIr->s32Queued;
    return std::unique_ptr<MAIN_IR_NODE_S>(static_cast<MAIN_IR_NODE_S*>(p));
}

std::atomic<bool> s_bBusyReported{false};
std::atomic<bool> s_bFullReported{false};
MAIN_RATE_S s_stSendRate{}; // under g_stIr's mutex

pthread_t s_irSendThread{};
std::atomic<bool> s_bIrSendRun{false};
std::atomic<bool> s_bIrSendStarted{false};
// Woken by every queued packet and by the stop; kept for the life of the
// process.
MAIN_Wake& s_IrSendWake = *new MAIN_Wake;
// How long an empty queue is waited on before the run flags are looked at
// again (a queued packet and the stop end the wait at once).
constexpr uint32_t kIdleWaitMs = 10000;

void write_packet(const char* pszWho, MAIN_RATE_S* pstRate, const uint8_t* pu8Data, int32_t s32Len)
{
    int32_t s32Count = 0;
    int32_t s32Sum = 0;
    if (MAIN_Rate_Count(pstRate, s32Len, &s32Count, &s32Sum))
        MAIN_Log_Printf("[%s]: [%s] %dsec %dtimes,sum %d:write ir len %d\n", pszWho, MAIN_RATE_WINDOW_SEC, s32Count,
                        s32Sum, s32Len);
    int ret = MAIN_Uart_SendData(&g_stUartMcu, pu8Data, s32Len);
    if (ret != 0)
        MAIN_Log_Output("MAIN_Uart_SendData failed with %#x!\n", ret);
}

// One pass of "IrSend": the oldest queued packet is written when the MCU is
// not busy. False when the queue is empty.
bool send_queued(MAIN_RATE_S* pstRate)
{
    ChannelLock lock(&g_stIr);
    if (queue_empty(&g_stIr))
        return false;
    if (!MAIN_Ir_IsBufFull(&g_stIr)) {
        std::unique_ptr<MAIN_IR_NODE_S> node = queue_take_oldest(&g_stIr);
        write_packet("MainIrSend_Thread", pstRate, node->pu8Data.get(), node->s32Len);
    }
    return true;
}

void* MainIrSend_Thread(void*)
{
    prctl(PR_SET_NAME, "IrSend");
    MAIN_RATE_S stRate{};
    while (g_bRunning.load() && s_bIrSendRun.load()) {
        // A packet queued after this look has woken the wait already.
        if (!send_queued(&stRate)) {
            s_IrSendWake.Wait(kIdleWaitMs);
            continue;
        }
        usleep(10 * 1000);
    }
    return nullptr;
}

// Divisor constant and duration unit of the MCU's IR timer.
constexpr uint32_t kMcuCarrierClock = 12888000;
constexpr double kMcuTickUs = 5.2;
constexpr uint16_t kOffFlag = 0x4000;

uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void put_le16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

} // namespace

int MAIN_Ir_Init(MAIN_IR_S* pstIr)
{
    if (pstIr->bInit)
        return 0;
    {
        ChannelLock lock(pstIr);
        queue_ready(pstIr);
    }
    // GPIO_Map reports "mem dev Open Failed" or "Memory Map Failed For Address".
    volatile uint8_t* page = GPIO_Map(MCU_BUSY_BANK);
    if (page == nullptr)
        return -1;
    GPIO_SetInput(page, MCU_BUSY_PIN);
    pstIr->pGpioPage = page;
    pstIr->bInit = 1;
    return 0;
}

int MAIN_Ir_GetBufFull(MAIN_IR_S* pstIr)
{
    // Without a mapped bank the MCU counts as never busy.
    if (pstIr->pGpioPage == nullptr)
        return 0;
    return GPIO_GetBit(pstIr->pGpioPage, MCU_BUSY_PIN);
}

int MAIN_Ir_IsBufFull(MAIN_IR_S* pstIr)
{
    if (g_bCheckMcuBusy == 0)
        return 0;
    if (MAIN_Ir_GetBufFull(pstIr) == 0) {
        s_bBusyReported = false;
        return 0;
    }
    // "IrSend" asks every 10 ms while the MCU stays busy: one line per spell.
    if (!s_bBusyReported.exchange(true))
        MAIN_Log_Output("Ir is buf full\n");
    return 1;
}

int MAIN_Ir_SendData(MAIN_IR_S* pstIr, const uint8_t* pu8Data, int32_t s32Len)
{
    if (pstIr == nullptr || pu8Data == nullptr || s32Len <= 0)
        return 0;
    ChannelLock lock(pstIr);
    if (MAIN_Ir_IsBufFull(pstIr)) {
        if (pstIr->s32Queued >= MCU_QUEUE_MAX) {
            queue_take_oldest(pstIr);
            if (!s_bFullReported.exchange(true))
                MAIN_Log_Printf("[%s]: %s: MCU busy, queue full, oldest packet dropped\n", "MAIN_Ir_SendData");
        } else {
            s_bFullReported = false;
        }
        auto node = std::make_unique<MAIN_IR_NODE_S>();
        node->pu8Data = std::make_unique<uint8_t[]>(static_cast<size_t>(s32Len));
        memcpy(node->pu8Data.get(), pu8Data, static_cast<size_t>(s32Len));
        node->s32Len = s32Len;
        queue_append(pstIr, std::move(node));
        s_IrSendWake.Wake();
        return 0;
    }
    write_packet("MAIN_Ir_SendData", &s_stSendRate, pu8Data, s32Len);
    return 0;
}

int MAIN_IrSend_Start(void)
{
    if (s_bIrSendStarted.exchange(true))
        return 0;
    s_bIrSendRun = true;
    int ret = pthread_create(&s_irSendThread, nullptr, MainIrSend_Thread, nullptr);
    if (ret != 0) {
        s_bIrSendRun = false;
        s_bIrSendStarted = false;
        MAIN_Log_Output("pthread_create err! s32Ret=%#x\n", ret);
        return ret;
    }
    return 0;
}

int MAIN_IrSend_Stop(void)
{
    if (!s_bIrSendStarted.load())
        return 0;
    s_bIrSendRun = false;
    s_IrSendWake.Wake();
    pthread_join(s_irSendThread, nullptr);
    s_bIrSendStarted = false;
    return 0;
}

int MAIN_IR_set(int32_t s32Voltage)
{
    uint8_t au8Frame[sizeof(MCU_CMD_FRAME_S)] = {0};
    au8Frame[offsetof(MCU_CMD_FRAME_S, u8Head0)] = MCU_CMD_HEAD0;
    au8Frame[offsetof(MCU_CMD_FRAME_S, u8Head1)] = MCU_CMD_HEAD1;
    au8Frame[offsetof(MCU_CMD_FRAME_S, u8Cmd)] = MCU_CMD_IR_LEVEL;
    au8Frame[offsetof(MCU_CMD_FRAME_S, u8One)] = 0x01;
    au8Frame[offsetof(MCU_CMD_FRAME_S, u8Value)] = static_cast<uint8_t>(s32Voltage);
    au8Frame[offsetof(MCU_CMD_FRAME_S, u8Check)] =
        static_cast<uint8_t>(0 - MAIN_CheckSum8(au8Frame, offsetof(MCU_CMD_FRAME_S, u8Check)));
    MAIN_Log_Output("[%s:%d] s32Val = %d\n", "MAIN_IR_set", __LINE__, s32Voltage);
    MAIN_Ir_SendData(&g_stIr, au8Frame, sizeof au8Frame);
    return 0;
}

int jqm_ccf_to_itu_code(const uint8_t* pu8Code, int32_t s32CodeLen, uint8_t* pu8Out, int32_t s32OutSize,
                        uint16_t* pu16Len)
{
    if (pu16Len != nullptr)
        *pu16Len = 0;
    if (pu8Code == nullptr || pu8Out == nullptr || pu16Len == nullptr || s32CodeLen < 8)
        return -1;
    uint32_t u32Carrier = be16(pu8Code + 2);
    uint32_t u32Pairs = static_cast<uint32_t>(be16(pu8Code + 4)) + be16(pu8Code + 6);
    if (be16(pu8Code) != 0 || u32Carrier < 50 || u32Carrier > 206 || u32Pairs == 0)
        return -1;
    // The counts come from the code itself: both buffers must hold them.
    uint32_t u32Words = 2 * u32Pairs;
    uint32_t u32PacketLen = MCU_IR_HEAD_LEN + 2 * u32Words;
    if (8 + 2 * u32Words > static_cast<uint32_t>(s32CodeLen) || s32OutSize < 0 ||
        u32PacketLen > static_cast<uint32_t>(s32OutSize) || u32PacketLen > 0xFFFF)
        return -1;

    // Carrier period in microseconds: N x 0.241246.
    auto fPeriod = static_cast<float>(u32Carrier * 241246.0 / 1000000.0);
    pu8Out[0] = 0x00;
    pu8Out[1] = 0x00;
    pu8Out[2] = 0xFF;
    pu8Out[3] = 0xFF;
    put_le16(pu8Out + 4, u32PacketLen);
    auto u32Freq = static_cast<uint32_t>(1000000.0f / fPeriod);
    put_le16(pu8Out + 6, kMcuCarrierClock / (8 * u32Freq));
    pu8Out[8] = 0xEC;
    pu8Out[9] = 0x40;
    for (uint32_t i = 0; i < u32Words; ++i) {
        float fUs = static_cast<float>(be16(pu8Code + 8 + 2 * i)) * fPeriod;
        double dTicks = fUs / kMcuTickUs + 0.5;
        uint32_t u32Ticks = dTicks > 0 ? static_cast<uint32_t>(dTicks) : 0;
        if (i % 2 == 1)
            u32Ticks += kOffFlag;
        put_le16(pu8Out + MCU_IR_HEAD_LEN + 2 * i, u32Ticks & 0xFFFF);
    }
    *pu16Len = static_cast<uint16_t>(u32PacketLen);
    return 1;
}

int Main_Protocolserver_onsetIrData(void* pUser, uint8_t* pu8Data, uint8_t u8Len)
{
    (void)pUser;
    MAIN_Ir_SendData(&g_stIr, pu8Data, u8Len);
    return 0;
}

int MAIN_IrTcpClient_OnData(uint8_t* pu8Data, int32_t s32Len)
{
    MAIN_Ir_SendData(&g_stIr, pu8Data, s32Len);
    return 0;
}
