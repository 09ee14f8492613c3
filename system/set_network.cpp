// The address-change thread (see set_network.h).
//
// Threads: "SetNetWork" reads the request words (atomics) and writes the
// address texts and the DHCP part of g_stNetServer under g_NetMutex, which it
// also holds while it puts an address on the interface, so that a DHCP lease
// is never applied in the middle; it writes the network keys of the
// configuration (under g_ConfigMutex as well, taken after g_NetMutex) and
// arms the delayed save. The main thread starts and stops it.
#include "system/set_network.h"

#include "config/config_attr.h"
#include "config/main_config.h"
#include "core/lock_order.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "core/main_wake.h"
#include "system/dhcp.h"
#include "system/net_if.h"
#include "system/network.h"
#include "system/threads.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/prctl.h>
#include <system_error>
#include <thread>

using namespace std::chrono_literals;

std::atomic<int32_t> g_s32SetNetMode{0};
std::atomic<int32_t> g_WebSetIP{0};
std::atomic<int32_t> g_bSetNetWork{0};
std::atomic<int32_t> g_bSetNetWorkRun{0};

namespace {

constexpr int32_t kBoxIdMax = 762;

MAIN_RankedMutex s_ThreadMutex{MAIN_LockRank::THREAD_CONTROL, "SetNetWork start"};
// Woken by a request and by the stop; kept for the life of the process.
MAIN_Wake& s_Wake = *new MAIN_Wake;
// How long the thread waits for a request before it looks at the run flags
// again (a request and the stop end the wait at once).
constexpr uint32_t kIdleWaitMs = 10000;
std::thread s_Thread;

// An address text as a word in network byte order ("%d.%d.%d.%d", the first
// number in the lowest byte).
uint32_t net_word(const char* pszText)
{
    int b[4] = {0, 0, 0, 0};
    sscanf(pszText, "%d.%d.%d.%d", &b[0], &b[1], &b[2], &b[3]);
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(b[i]);
    uint32_t word;
    memcpy(&word, bytes, 4);
    return word;
}

void dhcp_request()
{
    // From a static address the box takes its factory link-local address
    // first, so that it stays reachable until a lease arrives.
    int32_t enDHCP = 0;
    {
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        enDHCP = g_stConfigAttr.stNetAttr.enDHCP;
    }
    if (enDHCP != 1) {
        std::this_thread::sleep_for(200ms);
        MAIN_Net_UseLinkLocal();
    }
    int s32Ret = MAIN_Dhcpclient_Switch(&g_stDhcpClient, 1);
    if (s32Ret != 0)
        MAIN_Log_Printf("[%s]: MAIN_Dhcpclient_Switch failed with %#x!\n", s32Ret);
    MAIN_Net_StoreConfig();
}

void static_request()
{
    Dhcpclient_Kill();
    int s32Ret = MAIN_Dhcpclient_Switch(&g_stDhcpClient, 0);
    if (s32Ret != 0)
        MAIN_Log_Printf("[%s]: MAIN_Dhcpclient_Switch failed with %#x!\n", s32Ret);
    const bool bApply = g_WebSetIP.load() == 1;
    if (bApply) {
        std::this_thread::sleep_for(200ms);
        g_WebSetIP = 0;
    }
    std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
    const MAIN_NET_ADDR_S& stAddr = g_stNetServer.stConifg;
    if (bApply)
        MAIN_Net_ApplyAddress(g_stNetServer.azEth, stAddr.azHostIP, stAddr.azNetmask, stAddr.azGateway);
    else
        NetAddMulticastRoute(g_stNetServer.azEth);
    if (DHCPCLIENT_S* pstClient = g_stDhcpClient.pstClient) {
        Dhcpclient_SetIp(pstClient, net_word(stAddr.azHostIP));
        Dhcpclient_SetNetmask(pstClient, net_word(stAddr.azNetmask));
        Dhcpclient_SetGateway(pstClient, net_word(stAddr.azGateway));
    }
}

void SetNetWorkProc()
{
    prctl(PR_SET_NAME, "SetNetWork");
    MAIN_Log_Printf("[%s]: [%s]: start,1\n", "SetNetWorkProc");
    while (g_bSetNetWorkRun.load() != 0 && g_bRunning.load() != 0) {
        // A request posted after this look has woken the wait already.
        if (g_bSetNetWork.exchange(0) == 0) {
            s_Wake.Wait(kIdleWaitMs);
            continue;
        }
        if (g_s32SetNetMode.load() == 1) {
            dhcp_request();
        } else {
            static_request();
            MAIN_Net_StoreConfig();
        }
        std::this_thread::sleep_for(20ms);
    }
}

} // namespace

int MAIN_Net_StoreConfig(void)
{
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        CONFIG_NET_ATTR_S& stNet = g_stConfigAttr.stNetAttr;
        stNet.httpport = static_cast<uint16_t>(g_stNetServer.stWeb.s32HttpPort);
        stNet.enDHCP = g_stDhcpClient.enDHCP;
        MAIN_StrCopy(stNet.ip, g_stNetServer.stConifg.azHostIP);
        MAIN_StrCopy(stNet.submask, g_stNetServer.stConifg.azNetmask);
        MAIN_StrCopy(stNet.gateway, g_stNetServer.stConifg.azGateway);
    }
    if (MAIN_CONFIG_Update() != 0) {
        MAIN_Log_Printf("[%s]: MAIN_CONFIG_Update failed!\n");
        return -1;
    }
    return 0;
}

int MAIN_Set_AutoIpById(void)
{
    int32_t s32Id = 0;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        s32Id = g_stConfigAttr.stManual.s32ID_RX;
    }
    // Without an id of a box the address stays empty, which the check refuses.
    char azIp[32] = {0};
    if (s32Id >= 1 && s32Id <= kBoxIdMax)
        snprintf(azIp, sizeof azIp, "169.254.%d.%d", (s32Id >> 8) + 6, s32Id & 0xff);
    MAIN_Log_Printf("[%s]: tmp_azIP=%s\n", azIp);
    if (MAIN_Net_CheckIpMaskGw(azIp, NET_LINK_LOCAL_MASK, NET_LINK_LOCAL_GATEWAY) != 0) {
        g_WebSetIP = 0;
        g_bSetNetWork = 0;
        return 0;
    }
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        const MAIN_NET_ADDR_S& stRun = g_stNetServer.stConifg;
        const bool bSame = strcmp(azIp, stRun.azHostIP) == 0 && strcmp(NET_LINK_LOCAL_MASK, stRun.azNetmask) == 0 &&
                           strcmp(NET_LINK_LOCAL_GATEWAY, stRun.azGateway) == 0;
        g_WebSetIP = bSame ? 0 : 1;
        MAIN_Net_SetAddr(azIp, NET_LINK_LOCAL_MASK, NET_LINK_LOCAL_GATEWAY);
    }
    g_s32SetNetMode = 0;
    MAIN_SetNetWork_Request();
    return 0;
}

int MAIN_SetNetWork_CreateThread(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_ThreadMutex);
    if (s_Thread.joinable())
        return 0;
    g_bSetNetWorkRun = 1;
    try {
        s_Thread = std::thread(SetNetWorkProc);
    } catch (const std::system_error& e) {
        MAIN_Log_Printf("[%s]: pthread_create err! s32Ret=%#x\n", e.code().value());
        return e.code().value();
    }
    return 0;
}

void MAIN_SetNetWork_Request(void)
{
    g_bSetNetWork = 1;
    s_Wake.Wake();
}

int MAIN_SetNetWork_start(void)
{
    return MAIN_SetNetWork_CreateThread() == 0 ? 0 : -1;
}

int MAIN_SetNetWork_Stop(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_ThreadMutex);
    g_bSetNetWorkRun = 0;
    s_Wake.Wake();
    if (s_Thread.joinable())
        s_Thread.join();
    return 0;
}

int MAIN_SetNetWork_Deinit(void)
{
    return MAIN_SetNetWork_Stop();
}
