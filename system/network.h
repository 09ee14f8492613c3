// The network record: the running address of the box and the blocks that the
// control protocol, the DHCP client, the web server and the stream playback
// take from it.
#pragma once

#include "Protocol/protocol_net_conf.h"
#include "system/dhcp.h"

#include <cstdint>

struct MAIN_NET_ADDR_S {
    char azHostIP[32];
    char azNetmask[32];
    char azGateway[32];
    char azAddr4[32];
    char azAddr5[32];
};

struct MAIN_NET_WEB_S {
    int32_t bStarted;
    int32_t s32HttpPort;
    char azConfFile[128];
};

struct MAIN_NET_STREAM_S {
    int32_t bInit;
    intptr_t handle;
    char azUrl[128];
};

struct MAIN_NET_SERVER_S {
    char azEth[32];
    char azMac[48];
    MAIN_NET_ADDR_S stConifg;
    MAIN_NET_WEB_S stWeb;
    MAIN_NET_STREAM_S stStream;
    MAIN_DHCP_CLIENT_S stDhcp;
    PROTOCOL_NET_CONF_S stProtoClient;
    PROTOCOL_NET_CONF_S stProtoServer;
};

extern MAIN_NET_SERVER_S g_stNetServer;
inline MAIN_DHCP_CLIENT_S& g_stDhcpClient = g_stNetServer.stDhcp;
inline PROTOCOL_NET_CONF_S& g_stProtoClient = g_stNetServer.stProtoClient;
inline PROTOCOL_NET_CONF_S& g_stProtoServer = g_stNetServer.stProtoServer;

// The web log-in as the web bridge checks it (stored password form).
extern char g_azWebUser[32];
extern char g_azWebPassword[32];

int MAIN_NetServer_DefConfig(MAIN_NET_SERVER_S* pstNet);
int MAIN_Net_Conifg(MAIN_NET_SERVER_S* pstNet);
