// Operations on the network interface. Reading goes to the host interface that
// stands for "eth0"; settings are recorded by the host layer.
#include "system/net_if.h"

#include "core/main_log.h"
#include "platform/host_net.h"

#include <cstdio>

int NetGetMacNoColon(const char* pszEth, char* pszOut)
{
    unsigned char mac[6];
    if (HOST_IfaceGetMac(pszEth, mac) != 0) {
        MAIN_Log_Printf("[%s]: %s: get mac of %s failed\n", __func__, pszEth);
        return -1;
    }
    snprintf(pszOut, 13, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return 0;
}

int NetSetMac(const char* pszEth, const char* pszMac)
{
    return HOST_IfaceSet(pszEth, "mac", pszMac);
}

int NetSetLocalIp(const char* pszEth, const char* pszIp)
{
    return HOST_IfaceSet(pszEth, "ip", pszIp);
}

int NetSetNetmask(const char* pszEth, const char* pszMask)
{
    return HOST_IfaceSet(pszEth, "netmask", pszMask);
}

int NetSetGateWay(const char* pszEth, const char* pszGw)
{
    return HOST_IfaceSet(pszEth, "gateway", pszGw);
}
