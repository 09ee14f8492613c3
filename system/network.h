// The network record: the running address of the box and the blocks that the
// control protocol, the DHCP client, the web server and the stream playback
// take from it.
#pragma once

#include "Protocol/protocol_net_conf.h"
#include "core/lock_order.h"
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

// Held while the record's address texts or its DHCP part are written, and
// while an address is put on the interface (a DHCP lease, the address-change
// thread); a reader that needs the three texts as one takes it too.
extern MAIN_RankedMutex g_NetMutex;

// Writes the three address texts of g_stNetServer (each cut to its field)
// and counts the change. Every writer after the start-up uses it; the caller
// holds g_NetMutex.
void MAIN_Net_SetAddr(const char* pszIp, const char* pszMask, const char* pszGw);
// The count of those changes: a poller that reads the same count as on its
// last look knows the texts are as it copied them and need not take
// g_NetMutex; when it differs, it copies them under the mutex after reading it.
uint32_t MAIN_Net_AddrGeneration(void);

// The multicast group text of the playing source's encoder ("224.100.%d.%d"
// from its address), renewed by the stream playback at each session start;
// the housekeeping thread writes it to "/tmp/rtspip" while the stream feeds
// the display. Read and written under g_RtspUrlMutex, which is taken alone;
// the playback writes it with MAIN_Net_SetRtspMulticastUrl.
extern char g_azRtspMulticastUrl[128];
extern MAIN_RankedMutex g_RtspUrlMutex;
void MAIN_Net_SetRtspMulticastUrl(const char* pszUrl);

int MAIN_NetServer_DefConfig(MAIN_NET_SERVER_S* pstNet);
int MAIN_Net_Conifg(MAIN_NET_SERVER_S* pstNet);

// Puts an address, netmask and gateway on the interface, in this order, and
// renews the multicast route. A step the interface refuses is logged ("set ip
// failed!", "set mask failed!", "set gateway failed!") and the next one taken
// all the same. Returns -1 when the address was refused (the interface keeps
// the one it had), else 0. The caller holds g_NetMutex.
int MAIN_Net_ApplyAddress(const char* pszEth, const char* pszIp, const char* pszMask, const char* pszGw);

// The netmask and gateway of the box's link-local addresses.
constexpr char NET_LINK_LOCAL_MASK[] = "255.255.0.0";
constexpr char NET_LINK_LOCAL_GATEWAY[] = "169.254.100.1";

// Gives the box its factory link-local address (made from the device MAC),
// netmask "255.255.0.0" and gateway "169.254.100.1": into the record's texts,
// onto the interface and into the configuration's network keys (no save).
// Reachable so until a DHCP lease arrives. Takes g_NetMutex, and
// g_ConfigMutex inside it; the caller holds neither.
void MAIN_Net_UseLinkLocal(void);

// 1 for a dotted IPv4 text, 0 for any other text, -1 when the conversion
// itself failed.
int MAIN_Net_IsValidIpv4(const char* pszIp);
// 1 when the ones of the mask are contiguous from the top, else 0.
int MAIN_Net_IsValidMask(const char* pszMask);
// 0 when address, netmask and gateway make a usable static address, -1 (with
// the rule that refused them logged) otherwise.
int MAIN_Net_CheckIpMaskGw(const char* pszIp, const char* pszMask, const char* pszGw);
