// The network record and its start-up (see network.h). Filled and applied once
// on the main thread; afterwards the address texts are written by the DHCP,
// address-change, web and control-protocol paths and read without a lock.
#include "system/network.h"

#include "config/config_attr.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "system/identity.h"
#include "system/net_if.h"

#include <cstdio>
#include <cstring>

MAIN_NET_SERVER_S g_stNetServer;
char g_azWebUser[32];
char g_azWebPassword[32];

namespace {

void default_proto(PROTOCOL_NET_CONF_S& conf)
{
    conf.bInit = 0;
    conf.handle = -1;
    conf.port = 8002;
    MAIN_StrCopy(conf.eth, "eth0");
    MAIN_StrCopy(conf.group, "239.255.255.250");
}

} // namespace

int MAIN_NetServer_DefConfig(MAIN_NET_SERVER_S* pstNet)
{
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
    pstNet->stDhcp.enDHCP = g_stConfigAttr.stNetAttr.enDHCP;
    MAIN_StrCopy(pstNet->stDhcp.azEth, "eth0");

    MAIN_Log_Printf("[%s]: g_stConfigAttr.stManual.s32ID_RX=%d\n", g_stConfigAttr.stManual.s32ID_RX);
    MAIN_Log_Printf("[%s]: g_stConfigAttr.stNetAttr.enDHCP=%d\n", g_stConfigAttr.stNetAttr.enDHCP);
    if (g_stConfigAttr.stManual.s32ID_RX > 762)
        g_stConfigAttr.stManual.s32ID_RX = 0;

    MAIN_StrCopy(pstNet->stConifg.azHostIP, g_stConfigAttr.stNetAttr.ip);
    MAIN_StrCopy(pstNet->stConifg.azNetmask, g_stConfigAttr.stNetAttr.submask);
    MAIN_StrCopy(pstNet->stConifg.azGateway, g_stConfigAttr.stNetAttr.gateway);
    MAIN_StrCopy(pstNet->stConifg.azAddr4, g_stConfigAttr.stNetAttr.gateway);
    MAIN_StrCopy(pstNet->stConifg.azAddr5, g_stConfigAttr.stNetAttr.gateway);
    MAIN_Log_Printf("[%s]: pstNetServer->stConifg.azHostIP=%s\n", pstNet->stConifg.azHostIP);

    pstNet->stWeb.s32HttpPort = g_stConfigAttr.stNetAttr.httpport;
    MAIN_StrCopy(g_azWebUser, g_stConfigAttr.stMisc.webuser);
    MAIN_StrCopy(g_azWebPassword, g_stConfigAttr.stMisc.webpsw);
    return 0;
}

int MAIN_Net_Conifg(MAIN_NET_SERVER_S* pstNet)
{
    if (NetSetMac(pstNet->azEth, pstNet->azMac) != 0)
        MAIN_Log_Printf("[%s]: set mac failed!\n");
    if (NetSetLocalIp(pstNet->azEth, pstNet->stConifg.azHostIP) != 0)
        MAIN_Log_Printf("[%s]: set ip failed!\n");
    if (NetSetNetmask(pstNet->azEth, pstNet->stConifg.azNetmask) != 0)
        MAIN_Log_Printf("[%s]: set mask failed!\n");
    if (NetSetGateWay(pstNet->azEth, pstNet->stConifg.azGateway) != 0)
        MAIN_Log_Printf("[%s]: set gateway failed!\n");
    NetAddMulticastRoute(pstNet->azEth);
    return 0;
}
