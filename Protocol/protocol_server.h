// The control-protocol server: two UDP sockets on port 8002, one on the box
// interface's address that no other process can share, one bound to the group
// "239.255.255.250" and joined to it, which the same user's other boxes and
// tools on one host may share; and the thread "protocolServer" that receives
// requests on both, hands them to the dispatcher and sends the answered ones
// back (to the sender, or to the group at port 8003 for the commands that say
// so). Everything leaves from the group socket: its binding does not name the
// box's address, so a reply still leaves when a request has just changed it.
//
// Life cycle: init (state 2), attach, start (3), stop (4), detach, deinit.
// Start and stop run on the caller's thread; every handler and callback runs
// on "protocolServer", one request at a time. Protocol_server_setMSG runs on
// the hot-key thread and sends from the same socket.
//
// `state` is atomic: the server thread reads it at every round. `sendMutex`
// is held by start and stop while they change the state and the descriptors,
// and by Protocol_server_setMSG from its last look at the state through its
// send, so a message never leaves on a socket that stop has closed (or on
// whatever the descriptor number names next).
#pragma once

#include "Protocol/protocol_callbacks.h"
#include "Protocol/protocol_net_conf.h"
#include "core/lock_order.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

enum PROTOCOL_STATE_E {
    PROTOCOL_STATE_CREATED = 2,
    PROTOCOL_STATE_RUNNING = 3,
    PROTOCOL_STATE_STOPPED = 4,
};

struct PROTOCOL_SERVER_S {
    std::atomic<int32_t> state;
    int32_t sockfd;   // the box address's socket: receives
    int32_t groupfd;  // the group's socket: receives and sends
    char eth[32];
    char ip[32];
    char group[32];
    int32_t port;
    PROTOCOL_SERVER_CALLBACK_S callbacks;  // the slots; its own user word is not used
    void* user;
    pthread_t thread;
    int32_t wakefd;  // written by stop so that the thread need not wait out its select
    // The sender of the request being dispatched (host byte order; 0 when not
    // IPv4); "protocolServer" alone writes and reads it.
    uint32_t u32SenderIp;
    uint16_t u16SenderPort;
    MAIN_RankedMutex sendMutex{MAIN_LockRank::SERVER_SEND, "server send"};
};

// Where an answered command's reply goes.
enum PROTOCOL_REPLY_E {
    PROTOCOL_REPLY_NONE = 0,
    PROTOCOL_REPLY_SENDER = 1,
    PROTOCOL_REPLY_GROUP = 2,  // group:port+1
};

int protocol_server_init(PROTOCOL_SERVER_S** ppstServer, const char* pEthName, const char* group, int32_t port);
int protocol_server_deinit(PROTOCOL_SERVER_S* pstServer);
int protocol_server_attach(PROTOCOL_SERVER_S* pstServer, PROTOCOL_SERVER_CALLBACK_S stTable);
int protocol_server_detach(PROTOCOL_SERVER_S* pstServer);
int protocol_server_start(PROTOCOL_SERVER_S* pstServer);
int protocol_server_stop(PROTOCOL_SERVER_S* pstServer);
void* Protocol_server_thread(void* pArg);
int Protocol_server_sendToGroup(PROTOCOL_SERVER_S* pstServer, int32_t s32Sockfd, const char* pszText);
int Protocol_server_setMSG(PROTOCOL_SERVER_S* pstServer, int32_t s32Msg);
// The server of a protocol block: its object, or null while the block has
// none (bInit 0, handle -1).
PROTOCOL_SERVER_S* Protocol_server_of(const PROTOCOL_NET_CONF_S* pstConf);
int Protocol_GetLocalIp(const char* pEthName, char* pszOut);
// The server's and the client's own socket: an IPv4 datagram socket on the
// address of the interface `pEthName` at the port, which no other process can
// share (HOST_ListenSocket). The descriptor, or -1 after the system's error
// text under `pszBindLabel`.
int32_t Protocol_UdpSocket(const char* pEthName, int32_t s32Port, const char* pszBindLabel);

// The controller's address (learnt from "config get device" requests that
// carry "ctrl"; empty until one asked; the heartbeat of control/ follows it)
// and the last "config get hotkeys" requester, each read and written whole
// under one lock so that no reader sees half a text.
extern char g_azCtrlIp[32];
extern char g_azHotkeyHostId[32];
extern std::atomic<int32_t> g_s32MsgSeq;
void Protocol_server_getCtrlIp(char* pszOut, int32_t s32Size);
// Learns a controller's address (replaced only when it differs; "" forgets).
void Protocol_server_setCtrlIp(const char* pszIp);
void Protocol_server_setHotkeyHostId(const char* pszHostId);
