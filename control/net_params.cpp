// The network-parameters setter of the control protocol: switches the box
// between a static address and DHCP, puts a static address on the interface
// at once, makes the extension links reconnect when the address changes and
// stores the result in the configuration.
//
// Runs on "protocolServer". The record's address texts are written, and the
// interface changed, under g_NetMutex (so a DHCP lease is never applied in
// the middle); the configuration's network keys under g_ConfigMutex, taken
// inside it; the DHCP switch takes g_NetMutex itself, so it is called with no
// lock held, as is MAIN_CONFIG_Update.
//
// A static address goes on the interface before the DHCP client is stopped,
// and the client is stopped only when the interface took the address: a box
// whose switch fails keeps an address. Only dotted IPv4 texts are taken: they
// reach the interface and the ini file.
#include "control/app_callbacks.h"

#include "config/config_attr.h"
#include "config/main_config.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "peripheral/soip2.h"
#include "system/dhcp.h"
#include "system/network.h"

#include <cstring>
#include <mutex>

namespace {

// The three texts of a static address, terminated.
struct StaticAddress {
    char azIp[32] = {0};
    char azMask[32] = {0};
    char azGw[32] = {0};
};

// Records the DHCP client's mode (and, when given, the address texts) in the
// configuration and arms the save.
void store_config(const StaticAddress* pstAddr)
{
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        CONFIG_NET_ATTR_S& stNet = g_stConfigAttr.stNetAttr;
        if (pstAddr != nullptr) {
            MAIN_StrCopy(stNet.ip, pstAddr->azIp);
            MAIN_StrCopy(stNet.submask, pstAddr->azMask);
            MAIN_StrCopy(stNet.gateway, pstAddr->azGw);
        }
        stNet.enDHCP = g_stDhcpClient.enDHCP;
    }
    MAIN_CONFIG_Update();
}

int switch_dhcp(int32_t bOn)
{
    int s32Ret = MAIN_Dhcpclient_Switch(&g_stDhcpClient, bOn);
    if (s32Ret != 0)
        MAIN_Log_Printf("[%s]: MAIN_Dhcpclient_Switch failed with %#x!\n", s32Ret);
    return s32Ret;
}

int use_static(const PROTOCOL_NET_PARAMS_S* pstNet)
{
    StaticAddress stAddr;
    MAIN_StrCopy(stAddr.azIp, pstNet->ip);
    MAIN_StrCopy(stAddr.azMask, pstNet->mask);
    MAIN_StrCopy(stAddr.azGw, pstNet->gateway);
    if (MAIN_Net_IsValidIpv4(stAddr.azIp) != 1 || MAIN_Net_IsValidIpv4(stAddr.azMask) != 1 ||
        MAIN_Net_IsValidIpv4(stAddr.azGw) != 1) {
        MAIN_Log_Printf("[%s]: net params refused\n");
        return -1;
    }
    bool bNewAddress = false;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        if (MAIN_Net_ApplyAddress(g_stNetServer.azEth, stAddr.azIp, stAddr.azMask, stAddr.azGw) != 0)
            return -1;
        bNewAddress = strcmp(g_stNetServer.stConifg.azHostIP, stAddr.azIp) != 0;
        MAIN_Net_SetAddr(stAddr.azIp, stAddr.azMask, stAddr.azGw);
    }
    // Each extension client drops its link and connects again from the new
    // address; an unchanged address leaves the links alone.
    if (bNewAddress) {
        g_stUartClient.bValid = 0;
        g_stKvmClient.bValid = 0;
        g_stIrClient.bValid = 0;
    }
    Dhcpclient_Kill();
    if (switch_dhcp(0) != 0)
        return -1;
    store_config(&stAddr);
    return 0;
}

// From a static address the box takes its link-local address first, so that
// it stays reachable until a lease arrives (the request's texts are not used).
int use_dhcp()
{
    int32_t enDHCP = 0;
    {
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        enDHCP = g_stConfigAttr.stNetAttr.enDHCP;
    }
    if (enDHCP != 1)
        MAIN_Net_UseLinkLocal();
    if (switch_dhcp(1) != 0)
        return -1;
    store_config(nullptr);
    return 0;
}

} // namespace

int Main_Protocolserver_onsetNetParams(void* pUser, PROTOCOL_NET_PARAMS_S* pstNet)
{
    (void)pUser;
    return pstNet->bStatic != 0 ? use_static(pstNet) : use_dhcp();
}
