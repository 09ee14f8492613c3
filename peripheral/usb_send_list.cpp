// The KVM send list (see soip2.h): frames of keyboard and mouse reports in
// the order they were made, each with the socket of the link it was made for.
//
// Threads: the KVM client appends, the control protocol's USB source setter
// clears; both only around the list operations under s_ListMutex. The send
// thread that drains the list is not in this build yet, so frames stay until
// they are cleared.
#include "core/lock_order.h"
#include "core/main_log.h"
#include "peripheral/soip2.h"

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

namespace {

// One frame: 00 00 FE FE, the frame size as a little-endian 16-bit value,
// then the report.
struct UsbFrame {
    int32_t s32Sock;
    int32_t s32Size;
    std::unique_ptr<uint8_t[]> pu8Data;
};

constexpr int32_t FRAME_HEAD_LEN = 6;

// The KVM client hands its reports on through this function.
static_assert(std::is_same_v<decltype(&USB_SendList), decltype(SOIP2_CLIENT_S::pfnSend)>, "the client's send hook");

MAIN_RankedMutex s_ListMutex{MAIN_LockRank::USB_SEND_LIST, "s_ListMutex"};
std::deque<UsbFrame> s_List;

} // namespace

int USB_SendList(int s32Sock, uint8_t* pu8Report, int32_t s32Len)
{
    const int32_t s32Size = s32Len + FRAME_HEAD_LEN;
    if (s32Len < 0 || s32Size > 0xffff)
        return -1;
    std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[static_cast<size_t>(s32Size)]());
    if (!frame) {
        MAIN_Log_Printf("[%s]: %s: pstData->pData malloc Failed!\n", "USB_SendList");
        return -1;
    }
    frame[2] = 0xfe;
    frame[3] = 0xfe;
    frame[4] = static_cast<uint8_t>(s32Size & 0xff);
    frame[5] = static_cast<uint8_t>(s32Size >> 8);
    if (s32Len > 0)
        memcpy(frame.get() + FRAME_HEAD_LEN, pu8Report, static_cast<size_t>(s32Len));
    try {
        std::lock_guard<MAIN_RankedMutex> lock(s_ListMutex);
        s_List.push_back(UsbFrame{s32Sock, s32Size, std::move(frame)});
    } catch (const std::bad_alloc&) {
        MAIN_Log_Printf("[%s]: %s: pstData malloc Failed!\n", "USB_SendList");
        return -1;
    }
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
