// The network record and its start-up (see network.h), and the rules a static
// address is held to. The record is filled and applied once on the main
// thread; afterwards the address texts are written by the DHCP,
// address-change, web and control-protocol paths, under g_NetMutex. The
// checks touch no shared state and run on their caller's thread.
#include "system/network.h"

#include "config/config_attr.h"
#include "config/config_default.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "system/identity.h"
#include "system/net_if.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

// The box's one network record. MAIN_NetServer_DefConfig fills it from the configuration, and
// MAIN_Net_Conifg then puts it on the interface. After that, its address texts change only through
// MAIN_Net_SetAddr.
MAIN_NET_SERVER_S g_stNetServer;
MAIN_RankedMutex g_NetMutex{MAIN_LockRank::NET, "g_NetMutex"};
char g_azWebUser[32];
char g_azWebPassword[32];
char g_azRtspMulticastUrl[128];
MAIN_RankedMutex g_RtspUrlMutex{MAIN_LockRank::RTSP_URL, "g_RtspUrlMutex"};

namespace {

// Raised once by each MAIN_Net_SetAddr, after all three texts are written. It is atomic so that
// MAIN_Net_AddrGeneration can read it without g_NetMutex.
std::atomic<uint32_t> s_u32AddrGeneration{0};

// Both protocol blocks start uninitialised (bInit 0, handle -1) on port 8002 of eth0 with group
// 239.255.255.250.
void default_proto(PROTOCOL_NET_CONF_S& conf)
{
    conf.bInit = 0;
    conf.handle = -1;
    conf.port = 8002;
    MAIN_StrCopy(conf.eth, "eth0");
    MAIN_StrCopy(conf.group, "239.255.255.250");
}

// The four numbers of a dotted text as one word, the first in the top byte;
// numbers that are missing count 0.
uint32_t host_word(const char* pszText, unsigned int* pu32First)
{
    unsigned int n[4] = {0, 0, 0, 0};
    sscanf(pszText, "%u.%u.%u.%u", &n[0], &n[1], &n[2], &n[3]);
    if (pu32First != nullptr)
        *pu32First = n[0];
    return (n[0] << 24) + (n[1] << 16) + (n[2] << 8) + n[3];
}

bool unicast_first(unsigned int u32First)
{
    // Refuses 0, loopback 127 and 224 or more, so a multicast first number such as 224 fails.
    return u32First >= 1 && u32First <= 223 && u32First != 127;
}

} // namespace

int MAIN_NetServer_DefConfig(MAIN_NET_SERVER_S* pstNet)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
    MAIN_StrCopy(pstNet->azEth, "eth0");
    MAIN_StrCopy(pstNet->azMac, g_stDeviceInfo.azMac);
    pstNet->stWeb.bStarted = 0;
    pstNet->stWeb.s32HttpPort = 80;
    MAIN_StrCopy(pstNet->stWeb.azConfFile, "webd.conf");
    pstNet->stStream.bInit = 0;
    pstNet->stStream.handle = -1;
    default_proto(pstNet->stProtoClient);
    default_proto(pstNet->stProtoServer);
    pstNet->stDhcp.bStarted = 0;
    pstNet->stDhcp.pstClient = nullptr;
    // Taken inside g_NetMutex and held to the return. It covers the configuration reads and the
    // write to s32ID_RX.
    std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
    pstNet->stDhcp.enDHCP = g_stConfigAttr.stNetAttr.enDHCP;
    MAIN_StrCopy(pstNet->stDhcp.azEth, "eth0");

    MAIN_Log_Printf("[%s]: g_stConfigAttr.stManual.s32ID_RX=%d\n", g_stConfigAttr.stManual.s32ID_RX);
    MAIN_Log_Printf("[%s]: g_stConfigAttr.stNetAttr.enDHCP=%d\n", g_stConfigAttr.stNetAttr.enDHCP);
    // The clamp is written back into the configuration itself, not only read.
    if (g_stConfigAttr.stManual.s32ID_RX > 762)
        g_stConfigAttr.stManual.s32ID_RX = 0;

    MAIN_StrCopy(pstNet->stConifg.azHostIP, g_stConfigAttr.stNetAttr.ip);
    MAIN_StrCopy(pstNet->stConifg.azNetmask, g_stConfigAttr.stNetAttr.submask);
    MAIN_StrCopy(pstNet->stConifg.azGateway, g_stConfigAttr.stNetAttr.gateway);
    // The two extra address fields are both seeded with the gateway text.
    MAIN_StrCopy(pstNet->stConifg.azAddr4, g_stConfigAttr.stNetAttr.gateway);
    MAIN_StrCopy(pstNet->stConifg.azAddr5, g_stConfigAttr.stNetAttr.gateway);
    MAIN_Log_Printf("[%s]: pstNetServer->stConifg.azHostIP=%s\n", pstNet->stConifg.azHostIP);

    pstNet->stWeb.s32HttpPort = g_stConfigAttr.stNetAttr.httpport;
    MAIN_StrCopy(g_azWebUser, g_stConfigAttr.stMisc.webuser);
    MAIN_StrCopy(g_azWebPassword, g_stConfigAttr.stMisc.webpsw);
    return 0;
}

void MAIN_Net_SetAddr(const char* pszIp, const char* pszMask, const char* pszGw)
{
    g_NetMutex.AssertHeld();
    MAIN_NET_ADDR_S& stAddr = g_stNetServer.stConifg;
    MAIN_StrCopy(stAddr.azHostIP, pszIp);
    MAIN_StrCopy(stAddr.azNetmask, pszMask);
    MAIN_StrCopy(stAddr.azGateway, pszGw);
    // Counted only after all three copies, under the caller's g_NetMutex. A poller that sees the
    // new count and then takes the mutex finds the complete set.
    ++s_u32AddrGeneration;
}

uint32_t MAIN_Net_AddrGeneration(void)
{
    return s_u32AddrGeneration.load();
}

void MAIN_Net_SetRtspMulticastUrl(const char* pszUrl)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_RtspUrlMutex);
    memset(g_azRtspMulticastUrl, 0, sizeof g_azRtspMulticastUrl);
    MAIN_StrCopy(g_azRtspMulticastUrl, pszUrl);
}

int MAIN_Net_Conifg(MAIN_NET_SERVER_S* pstNet)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
    // A refused MAC is only logged: the address is applied all the same, and the function returns
    // 0 whatever happens.
    if (NetSetMac(pstNet->azEth, pstNet->azMac) != 0)
        MAIN_Log_Printf("[%s]: set mac failed!\n");
    const MAIN_NET_ADDR_S& stAddr = pstNet->stConifg;
    MAIN_Net_ApplyAddress(pstNet->azEth, stAddr.azHostIP, stAddr.azNetmask, stAddr.azGateway);
    return 0;
}

int MAIN_Net_ApplyAddress(const char* pszEth, const char* pszIp, const char* pszMask, const char* pszGw)
{
    g_NetMutex.AssertHeld();
    int s32Ret = 0;
    if (NetSetLocalIp(pszEth, pszIp) != 0) {
        MAIN_Log_Printf("[%s]: set ip failed!\n");
        s32Ret = -1;
    }
    if (NetSetNetmask(pszEth, pszMask) != 0)
        MAIN_Log_Printf("[%s]: set mask failed!\n");
    if (NetSetGateWay(pszEth, pszGw) != 0)
        MAIN_Log_Printf("[%s]: set gateway failed!\n");
    // Its result is ignored, so a missing multicast route never changes s32Ret.
    NetAddMulticastRoute(pszEth);
    return s32Ret;
}

void MAIN_Net_UseLinkLocal(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
    // Sized like the record field, so the MAC-derived address fits where MAIN_Net_SetAddr copies
    // it.
    char azIp[sizeof g_stNetServer.stConifg.azHostIP] = {0};
    getDefaultIp(azIp, g_stDeviceInfo.azMac);
    MAIN_Net_SetAddr(azIp, NET_LINK_LOCAL_MASK, NET_LINK_LOCAL_GATEWAY);
    const MAIN_NET_ADDR_S& stAddr = g_stNetServer.stConifg;
    MAIN_Net_ApplyAddress(g_stNetServer.azEth, stAddr.azHostIP, stAddr.azNetmask, stAddr.azGateway);
    std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
    CONFIG_NET_ATTR_S& stNet = g_stConfigAttr.stNetAttr;
    // The configuration gets the record's texts, already cut to their fields, rather than the
    // inputs.
    MAIN_StrCopy(stNet.ip, stAddr.azHostIP);
    MAIN_StrCopy(stNet.submask, stAddr.azNetmask);
    MAIN_StrCopy(stNet.gateway, stAddr.azGateway);
}

int MAIN_Net_IsValidIpv4(const char* pszIp)
{
    struct in_addr addr {};
    // Cleared so that the -1 branch reports inet_pton's own errno. A null text is treated as
    // invalid (0) without a call.
    errno = 0;
    int s32Ret = pszIp != nullptr ? inet_pton(AF_INET, pszIp, &addr) : 0;
    if (s32Ret > 0)
        return 1;
    if (s32Ret == 0) {
        MAIN_Log_Limited("[%s]: \"%s\" is not a valid IPv4 address\n", pszIp ? pszIp : "(null)");
        return 0;
    }
    MAIN_Log_Limited("[%s]: EAFNOSUPPORT: %s\n", strerror(errno));
    return -1;
}

int MAIN_Net_IsValidMask(const char* pszMask)
{
    uint32_t m = host_word(pszMask ? pszMask : "", nullptr);
    MAIN_Log_Limited("[%s]: %x,%x\n", 0U - m, ~m);
    return ((0U - m) & ~m) == 0 ? 1 : 0;
}

int MAIN_Net_CheckIpMaskGw(const char* pszIp, const char* pszMask, const char* pszGw)
{
    if (MAIN_Net_IsValidIpv4(pszIp) != 1)
        return -1;
    if (MAIN_Net_IsValidIpv4(pszMask) != 1) {
        MAIN_Log_Limited("[%s]: mask fail,not valid_ipv4_address\n");
        return -1;
    }
    if (MAIN_Net_IsValidIpv4(pszGw) != 1) {
        MAIN_Log_Limited("[%s]: gw fail,not valid_ipv4_address\n");
        return -1;
    }
    unsigned int u32IpFirst = 0;
    unsigned int u32GwFirst = 0;
    // All three texts passed inet_pton, so each has four numbers and host_word's zero-fill does
    // not apply.
    const uint32_t a = host_word(pszIp, &u32IpFirst);
    const uint32_t b = host_word(pszMask, nullptr);
    const uint32_t c = host_word(pszGw, &u32GwFirst);
    MAIN_Log_Limited("[%s]: l[3]=%d\n", static_cast<int>(u32IpFirst));
    if (!unicast_first(u32IpFirst)) {
        MAIN_Log_Limited("[%s]: IP error,1-126,127-223\n");
        return -1;
    }
    MAIN_Log_Limited("[%s]: n[3]=%d\n", static_cast<int>(u32GwFirst));
    if (!unicast_first(u32GwFirst)) {
        MAIN_Log_Limited("[%s]: gw error,1-126,127-223\n");
        return -1;
    }
    if (((0U - b) & ~b) != 0) {
        MAIN_Log_Limited("[%s]: mask error,not contiue 1\n");
        return -1;
    }
    const uint32_t net = a & b;
    if (net == 0 || net == b) {
        MAIN_Log_Limited("[%s]: IP and mask combination error,a&b=%x,b=%x\n", net, b);
        return -1;
    }
    if (((a ^ c) & b) != 0) {
        MAIN_Log_Limited("[%s]: IP and gateway combination error,(a&b)=%x,(c&b)=%x\n", net, c & b);
        return -1;
    }
    const uint32_t last = net + ~b;
    MAIN_Log_Limited("[%s]: first IP (a&b)=%x,last IP ((a&b)+(~b))=%x\n", net, last);
    // A /32 mask makes net equal to a, and /31 makes the only two addresses net and last, so both
    // masks are always refused here.
    if (a == net) {
        MAIN_Log_Limited("[%s]: IP can not be the first IP of network segment,a=%x,(a&b)=%x\n", a, a);
        return -1;
    }
    if (a == last) {
        MAIN_Log_Limited("[%s]: IP can not be the last IP of network segment,a=%x,((a&b)+(~b))=%x\n", a, a);
        return -1;
    }
    // The gateway's network equals net after the check above, so these repeat the network and
    // broadcast tests for it.
    if (c == (c & b)) {
        MAIN_Log_Limited("[%s]: gw can not be the first IP of network segment,c=%x,(c&b)=%x\n", c, c);
        return -1;
    }
    if (c == (c & b) + ~b) {
        MAIN_Log_Limited("[%s]: gw can not be the last IP of network segment,c=%x,((c&b)+(~b))=%x\n", c, c);
        return -1;
    }
    return 0;
}
