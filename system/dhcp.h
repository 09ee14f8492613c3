// The DHCP client of the box interface.
//
// The box does not speak DHCP itself: the service daemon (daemon_fifo.h) runs
// a DHCP client on request and leaves the lease in "/etc/network.conf". The
// client object watches the carrier of eth0 on its thread "DhcpThread", asks
// for a lease whenever DHCP is on and the link has come up, and reports a
// lease whose address, netmask or gateway differ from the last one to its
// callback. The application glue (MAIN_Dhcpclient_*) works on the DHCP part
// of the network record and puts a reported lease on the interface.
#pragma once

#include "core/lock_order.h"

#include <atomic>
#include <cstdint>
#include <thread>

// The five words of a lease, each an IPv4 address in network byte order.
struct DHCPCLIENT_LEASE_S {
    uint32_t u32Ip;
    uint32_t u32Netmask;
    uint32_t u32Gateway;
    uint32_t u32Dns0;
    uint32_t u32Dns1;
};

// Called on "DhcpThread" with event 1 (a new lease); its result is ignored.
typedef int (*DHCPCLIENT_CALLBACK)(int32_t s32Event, DHCPCLIENT_LEASE_S* pstLease, void* pUser);

enum DHCPCLIENT_STATE_E {
    DHCPCLIENT_STATE_IDLE = 1,
    DHCPCLIENT_STATE_WAITLINK = 2,
    DHCPCLIENT_STATE_REQUEST = 3,
    DHCPCLIENT_STATE_BOUND = 4,
};

// One client object. State, enable and running are written by the thread and
// by the callers of Dhcpclient_Switch and _Stop; every interleaving ends in a
// state the next pass handles. The lease words, the callback and its user
// are compared and stored as a unit under stMutex.
struct DHCPCLIENT_S {
    std::atomic<int32_t> s32State{DHCPCLIENT_STATE_IDLE};
    char azEth[32] = {0};
    std::atomic<int32_t> bEnable{0};
    std::atomic<int32_t> bRunning{0};
    std::thread thread;
    std::atomic<int32_t> s32Result{0};     // number of the daemon's last answer, for inspection
    std::atomic<int64_t> s64AnswerTime{0}; // seconds since the epoch
    MAIN_RankedMutex stMutex{MAIN_LockRank::DHCP_CLIENT, "DHCP client"};
    DHCPCLIENT_LEASE_S stLease{};
    void* pUser = nullptr;
    DHCPCLIENT_CALLBACK pfnCallback = nullptr;
};

// The DHCP part of the network record; written under g_NetMutex.
struct MAIN_DHCP_CLIENT_S {
    int32_t bStarted;
    DHCPCLIENT_S* pstClient;
    int32_t enDHCP; // 1 DHCP, 0 static: the mode last switched successfully
    char azEth[32];
};

// 1 while eth0 has carrier; written only by "DhcpThread".
extern std::atomic<int32_t> g_bLinkUp;
// Set to 1 when a lease changes the address; the stream playback clears it
// and restarts its stream.
extern std::atomic<int32_t> g_bNetChange;
// 0 while a lease is being applied, else 1; the stream playback waits for 1
// before it looks for its source again.
extern std::atomic<int32_t> g_bNetReady;

// The client object.
DHCPCLIENT_S* Dhcpclient_Init(const char* pszEth);
int Dhcpclient_Deinit(DHCPCLIENT_S* pstClient);
int Dhcpclient_Switch(DHCPCLIENT_S* pstClient, int32_t bOn);
int Dhcpclient_Attach(DHCPCLIENT_S* pstClient, DHCPCLIENT_CALLBACK pfnCallback, void* pUser);
int Dhcpclient_Start(DHCPCLIENT_S* pstClient);
int Dhcpclient_Stop(DHCPCLIENT_S* pstClient);
int Dhcpclient_SetIp(DHCPCLIENT_S* pstClient, uint32_t u32Ip);
int Dhcpclient_SetNetmask(DHCPCLIENT_S* pstClient, uint32_t u32Netmask);
int Dhcpclient_SetGateway(DHCPCLIENT_S* pstClient, uint32_t u32Gateway);
// One start request to the service daemon with its answer: 0 when an answer
// came, -1 otherwise (no daemon, no answer in time, or the client stopping).
int Dhcpclient_Run(DHCPCLIENT_S* pstClient);
// Asks the service daemon to stop its DHCP client; 0 (a request that cannot
// be delivered is dropped).
int Dhcpclient_Kill(void);
// Reads "/etc/network.conf": 0 with a consistent lease, -1 otherwise.
int Dhcpclient_ReadLease(DHCPCLIENT_LEASE_S* pstLease);

// The application glue on the DHCP part of the network record.
int MAIN_Dhcpclient_Start(MAIN_DHCP_CLIENT_S* pstDhcp);
int MAIN_Dhcpclient_Stop(MAIN_DHCP_CLIENT_S* pstDhcp);
// Switches DHCP on (1) or off (0); 0, or -1 when the client is not started
// or cannot switch.
int MAIN_Dhcpclient_Switch(MAIN_DHCP_CLIENT_S* pstDhcp, int32_t bOn);
int MAIN_Dhcpclient_OnEvent(int32_t s32Event, DHCPCLIENT_LEASE_S* pstLease, void* pUser);
