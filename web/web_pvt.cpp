// The "PVT" network frames (see web_pvt.h).
//
// Threads: the caller of MAIN_Webserver_DataProc, which serialises the frames
// (g_stPvtReply is its record). The network record's texts, mode and port are
// read and written under g_NetMutex; an address goes on the interface only
// when it makes a usable static address with the netmask and gateway texts.
#include "web/web_pvt.h"

#include "core/box_end.h"
#include "core/lock_order.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "system/dhcp.h"
#include "system/network.h"
#include "system/set_network.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

PVT_FRAME_S g_stPvtReply;

namespace {

constexpr int PVT_FRAME_LEN = static_cast<int>(sizeof(PVT_FRAME_S));

enum PVT_NET_SUB_E : uint8_t {
    PVT_GET_DHCP = 1,
    PVT_SET_DHCP = 2,
    PVT_GET_MAC = 3,
    PVT_ECHO = 4,
    PVT_GET_IP = 5,
    PVT_SET_IP = 6,
    PVT_GET_MASK = 7,
    PVT_SET_MASK = 8,
    PVT_GET_GATEWAY = 9,
    PVT_SET_GATEWAY = 16,
    PVT_GET_PORT = 19,
    PVT_SET_PORT = 20,
};

constexpr uint8_t PVT_DHCP_ON = 0x0F;
constexpr uint8_t PVT_DHCP_OFF = 0xF0;
constexpr uint8_t PVT_HDCP_STATE = 3;

enum class Outcome { Reply, ReplySave, Fail };

// Four numbers of a dotted text into four bytes; a number the text lacks is 0.
void put_address(const char* pszText, uint8_t* pu8Out)
{
    int b[4] = {0, 0, 0, 0};
    sscanf(pszText, "%d.%d.%d.%d", &b[0], &b[1], &b[2], &b[3]);
    for (int i = 0; i < 4; ++i)
        pu8Out[i] = static_cast<uint8_t>(b[i]);
}

void address_text(const uint8_t* pu8In, char (&azOut)[32])
{
    snprintf(azOut, sizeof azOut, "%d.%d.%d.%d", pu8In[0], pu8In[1], pu8In[2], pu8In[3]);
}

void put_mac(const char* pszText, uint8_t* pu8Out)
{
    unsigned int b[6] = {0, 0, 0, 0, 0, 0};
    sscanf(pszText, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    for (int i = 0; i < 6; ++i)
        pu8Out[i] = static_cast<uint8_t>(b[i]);
}

// Puts the new address with the record's netmask and gateway on the
// interface (with the multicast route), and into the record, when the three
// make a usable static address.
Outcome set_address(const uint8_t* pu8Data)
{
    char azIp[32];
    address_text(pu8Data, azIp);
    std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
    const MAIN_NET_ADDR_S& stAddr = g_stNetServer.stConifg;
    if (MAIN_Net_CheckIpMaskGw(azIp, stAddr.azNetmask, stAddr.azGateway) != 0) {
        MAIN_Log_Printf("[%s]: set ip failed!\n");
        return Outcome::Fail;
    }
    char azMask[32];
    char azGw[32];
    MAIN_StrCopy(azMask, stAddr.azNetmask);
    MAIN_StrCopy(azGw, stAddr.azGateway);
    MAIN_Net_SetAddr(azIp, azMask, azGw);
    MAIN_Net_ApplyAddress(g_stNetServer.azEth, azIp, azMask, azGw);
    return Outcome::ReplySave;
}

// The netmask (bMask) or the gateway text; applied by a later set address.
void set_text(const uint8_t* pu8Data, bool bMask)
{
    char azText[32];
    address_text(pu8Data, azText);
    std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
    const MAIN_NET_ADDR_S stAddr = g_stNetServer.stConifg;
    MAIN_Net_SetAddr(stAddr.azHostIP, bMask ? azText : stAddr.azNetmask, bMask ? stAddr.azGateway : azText);
}

bool sets(uint8_t u8Sub)
{
    return u8Sub == PVT_SET_DHCP || u8Sub == PVT_SET_IP || u8Sub == PVT_SET_MASK || u8Sub == PVT_SET_GATEWAY ||
           u8Sub == PVT_SET_PORT;
}

Outcome net_frame(PVT_FRAME_S& stFrame)
{
    // A set while a firmware write is under way, or in the box's last
    // second, fails as a refused set does.
    if (sets(stFrame.u8Sub) && MAIN_Changes_Refuse("PVT set") != 0)
        return Outcome::Fail;
    uint8_t* pu8Data = stFrame.au8Data;
    switch (stFrame.u8Sub) {
    case PVT_GET_DHCP: {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        pu8Data[0] = g_stDhcpClient.enDHCP == 1 ? PVT_DHCP_ON : PVT_DHCP_OFF;
        return Outcome::Reply;
    }
    case PVT_SET_DHCP: {
        int s32Ret = MAIN_Dhcpclient_Switch(&g_stDhcpClient, pu8Data[0] == PVT_DHCP_ON ? 1 : 0);
        if (s32Ret != 0) {
            MAIN_Log_Printf("[%s]: MAIN_Dhcpclient_Switch failed with %#x!\n", s32Ret);
            return Outcome::Fail;
        }
        return Outcome::ReplySave;
    }
    case PVT_GET_MAC: {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        put_mac(g_stNetServer.azMac, pu8Data);
        return Outcome::Reply;
    }
    case PVT_ECHO:
        return Outcome::Reply;
    case PVT_GET_IP:
    case PVT_GET_MASK:
    case PVT_GET_GATEWAY: {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        const MAIN_NET_ADDR_S& stAddr = g_stNetServer.stConifg;
        put_address(stFrame.u8Sub == PVT_GET_IP     ? stAddr.azHostIP
                    : stFrame.u8Sub == PVT_GET_MASK ? stAddr.azNetmask
                                                    : stAddr.azGateway,
                    pu8Data);
        return Outcome::Reply;
    }
    case PVT_SET_IP:
        return set_address(pu8Data);
    case PVT_SET_MASK:
    case PVT_SET_GATEWAY:
        set_text(pu8Data, stFrame.u8Sub == PVT_SET_MASK);
        return Outcome::Reply;
    case PVT_GET_PORT: {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        const int32_t s32Port = g_stNetServer.stWeb.s32HttpPort;
        pu8Data[0] = static_cast<uint8_t>(s32Port >> 8);
        pu8Data[1] = static_cast<uint8_t>(s32Port);
        return Outcome::Reply;
    }
    case PVT_SET_PORT: {
        const int32_t s32Port = pu8Data[0] * 256 + pu8Data[1];
        if (s32Port == 0) {
            MAIN_Log_Printf("[%s]: Http port(%d) err!\n", s32Port);
            return Outcome::Fail;
        }
        bool bRunning = false;
        {
            std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
            g_stNetServer.stWeb.s32HttpPort = s32Port;
            bRunning = g_stNetServer.stWeb.bStarted != 0;
        }
        // The web server's thread picks the port up on its next pass.
        if (bRunning)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return Outcome::ReplySave;
    }
    default:
        MAIN_Log_Limited("[%s]: Unsupported data 0x%x !\n", stFrame.u8Sub);
        return Outcome::Reply;
    }
}

} // namespace

int MAIN_Pvt_Frame(const uint8_t* pu8Data, int s32Length, uint8_t* pu8Reply)
{
    if (pu8Data == nullptr || pu8Reply == nullptr || s32Length < PVT_FRAME_LEN)
        return -1;
    if (memcmp(pu8Data, "PVT", 3) != 0)
        return -1;
    PVT_FRAME_S stFrame;
    memcpy(&stFrame, pu8Data, sizeof stFrame);
    if (stFrame.u8Class != PVT_CLASS_NET && stFrame.u8Class != PVT_CLASS_HDCP)
        return 0;
    if (MAIN_CheckSum8(pu8Data, PVT_FRAME_LEN - 1) != stFrame.u8Sum)
        return 0;

    Outcome enOutcome = Outcome::Reply;
    if (stFrame.u8Class == PVT_CLASS_HDCP) {
        if (stFrame.u8Sub == PVT_HDCP_STATE) {
            stFrame.au8Data[0] = 0;
            stFrame.au8Data[1] = 0;
        } else {
            MAIN_Log_Limited("[%s]: Unsupported data 0x%x !\n", stFrame.u8Sub);
        }
    } else {
        enOutcome = net_frame(stFrame);
        if (enOutcome == Outcome::Fail)
            return -1;
    }
    stFrame.u8Sum = MAIN_CheckSum8(reinterpret_cast<const uint8_t*>(&stFrame), PVT_FRAME_LEN - 1);
    g_stPvtReply = stFrame;
    memcpy(pu8Reply, &stFrame, sizeof stFrame);
    if (enOutcome == Outcome::ReplySave && MAIN_Net_StoreConfig() != 0)
        return -1;
    return 0;
}

int MAIN_Pvt_Last(int s32Length, uint8_t* pu8Reply)
{
    if (pu8Reply == nullptr)
        return -1;
    const int s32Len = s32Length < 0 ? 0 : s32Length > PVT_FRAME_LEN ? PVT_FRAME_LEN : s32Length;
    memcpy(pu8Reply, &g_stPvtReply, static_cast<size_t>(s32Len));
    return 0;
}
