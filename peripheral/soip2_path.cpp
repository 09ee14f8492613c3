// What the IR and KVM links do with their data (see soip2.h): the encoder's
// LED frames on the KVM link, the MCU's IR packets toward the encoder and an
// IR guest's learned codes toward the MCU.
//
// Threads: each reassembly buffer has one owner: the KVM link's is
// "KvmClient"'s, the MCU's (the MCU port object's receive buffer) is
// "IrClient"'s, and each IR guest's buffer belongs to "GuestHostIR". The
// packets for the MCU go through MAIN_Ir_SendData, which serialises every
// writer of the MCU port.
//
// Frames of the encoder without a payload carry no LED byte and are skipped;
// a partial frame of an ended KVM link is forgotten when the next link
// starts, so that it cannot swallow the new link's first frame.
#include "config/config_attr.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "peripheral/kvm.h"
#include "peripheral/mcu.h"
#include "peripheral/soip2.h"
#include "peripheral/soip2_frame.h"
#include "peripheral/uart.h"

#include <cstring>
#include <mutex>

namespace {

// The MCU packet's end marker and the longest packet sent whole.
constexpr uint8_t IR_TRAILER[2] = {0x01, 0xC0};
constexpr int32_t IR_PACKET_WHOLE_MAX = 240;
constexpr int32_t IR_CODE_BUF_LEN = 2048;
constexpr int32_t IR_PACKET_BUF_LEN = 1024;

uint8_t s_au8KvmBuf[SOIP2_KVM_REASM_LEN];
SOIP2_REASM_S s_stKvmReasm{s_au8KvmBuf, SOIP2_KVM_REASM_LEN, 0, SOIP2_MARKER_FEFE, SOIP2_FEFE_MIN_LEN, 0};

void on_led_frame(void*, const uint8_t* pu8Frame, int32_t s32Len)
{
    if (s32Len > SOIP2_FRAME_HEAD_LEN)
        KVM_SetKeyBoardLed(pu8Frame[SOIP2_FRAME_HEAD_LEN]);
}

struct IrSend {
    int32_t s32Sock;
    MAIN_RATE_S* pstRate;
};

void on_mcu_packet(void* pUser, const uint8_t* pu8Frame, int32_t s32Len)
{
    auto* send = static_cast<IrSend*>(pUser);
    if (Tcp_Send(send->s32Sock, pu8Frame, s32Len) != s32Len) {
        MAIN_Log_Limited("[%s]: [%s]Tcp_Send IR err\n", "MAIN_Ir_ProcessData");
        return;
    }
    int32_t s32Count = 0;
    int32_t s32Sum = 0;
    if (MAIN_Rate_Count(send->pstRate, s32Len, &s32Count, &s32Sum))
        MAIN_Log_Printf("[%s]: [%s] %dsec %dtimes,sum %d:ir send tcp %d\n", "MAIN_Ir_ProcessData",
                        MAIN_RATE_WINDOW_SEC, s32Count, s32Sum, s32Len);
}

void send_to_mcu(uint8_t* pu8Packet, int32_t s32Len)
{
    MAIN_Ir_SendData(&g_stIr, pu8Packet, s32Len);
}

// One learned code (the frame's payload, CCF words) to the MCU: one packet
// with the end marker, or, above 240 bytes, two halves of whole mark-and-space
// pairs, each with the end marker and 00 00 in bytes 8 and 9.
void on_guest_code(void*, const uint8_t* pu8Frame, int32_t s32Len)
{
    const int32_t s32CodeLen = s32Len - SOIP2_FRAME_HEAD_LEN;
    if (s32CodeLen <= 0)
        return;
    uint8_t au8Code[IR_CODE_BUF_LEN] = {0};
    memcpy(au8Code, pu8Frame + SOIP2_FRAME_HEAD_LEN, static_cast<size_t>(s32CodeLen));
    uint8_t au8Packet[IR_PACKET_BUF_LEN] = {0};
    uint16_t u16Len = 0;
    // Room is left for the end marker behind the packet.
    if (jqm_ccf_to_itu_code(au8Code, s32CodeLen, au8Packet, IR_PACKET_BUF_LEN - 2, &u16Len) != 1) {
        MAIN_Log_Limited("[%s]: [%s]jqm_ccf_to_itu_code err\n", "Main_GuestIrSend_Func");
        return;
    }
    const int32_t P = SOIP2_Le16(au8Packet + 4);
    if (P <= IR_PACKET_WHOLE_MAX) {
        memcpy(au8Packet + P, IR_TRAILER, 2);
        SOIP2_PutLe16(au8Packet + 4, static_cast<uint32_t>(P + 2));
        send_to_mcu(au8Packet, P + 2);
        return;
    }
    const int32_t S = (P - MCU_IR_HEAD_LEN) / 2 / 4 * 4;
    uint8_t au8First[IR_PACKET_BUF_LEN] = {0};
    memcpy(au8First, au8Packet, static_cast<size_t>(S + MCU_IR_HEAD_LEN));
    SOIP2_PutLe16(au8First + 4, static_cast<uint32_t>(S + 12));
    au8First[8] = 0;
    au8First[9] = 0;
    memcpy(au8First + S + MCU_IR_HEAD_LEN, IR_TRAILER, 2);

    uint8_t au8Second[IR_PACKET_BUF_LEN] = {0};
    memcpy(au8Second, au8Packet, 8);
    const int32_t s32Rest = P - (S + MCU_IR_HEAD_LEN);
    memcpy(au8Second + MCU_IR_HEAD_LEN, au8Packet + S + MCU_IR_HEAD_LEN, static_cast<size_t>(s32Rest));
    memcpy(au8Second + MCU_IR_HEAD_LEN + s32Rest, IR_TRAILER, 2);
    SOIP2_PutLe16(au8Second + 4, static_cast<uint32_t>(P - S + 2));

    send_to_mcu(au8First, S + 12);
    send_to_mcu(au8Second, P - S + 2);
}

} // namespace

int Main_WriteToUSBKVM(uint8_t* pu8Data, int32_t s32Len)
{
    if (pu8Data != nullptr && s32Len > 0)
        SOIP2_Reasm_Feed(&s_stKvmReasm, pu8Data, s32Len, on_led_frame, nullptr);
    return 0;
}

void Main_WriteToUSBKVM_Reset(void)
{
    SOIP2_Reasm_Reset(&s_stKvmReasm);
}

int MAIN_Ir_ProcessData(int32_t s32Sock, uint8_t* pu8Data, int32_t s32Len)
{
    static MAIN_RATE_S s_stRate{}; // "IrClient"'s
    int32_t s32IrMode = 0;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        s32IrMode = g_stConfigAttr.stManual.ir;
    }
    if (s32IrMode == 1 || pu8Data == nullptr || s32Len <= 0 || g_stUartMcu.pu8RecvBuf == nullptr)
        return 0;
    SOIP2_REASM_S stReasm{};
    SOIP2_Reasm_Init(&stReasm, g_stUartMcu.pu8RecvBuf, UART_RECV_BUF_LEN, SOIP2_MARKER_FFFF, SOIP2_FFFF_MIN_LEN);
    stReasm.s32Fill = g_stUartMcu.s32RecvLen;
    IrSend send{s32Sock, &s_stRate};
    SOIP2_Reasm_Feed(&stReasm, pu8Data, s32Len, on_mcu_packet, &send);
    g_stUartMcu.s32RecvLen = stReasm.s32Fill;
    return 0;
}

int Main_GuestIrSend_Func(SOIP2_REASM_S* pstGuestBuf, uint8_t* pu8Data, int32_t s32Len)
{
    if (pstGuestBuf != nullptr && pu8Data != nullptr && s32Len > 0)
        SOIP2_Reasm_Feed(pstGuestBuf, pu8Data, s32Len, on_guest_code, nullptr);
    return 0;
}
