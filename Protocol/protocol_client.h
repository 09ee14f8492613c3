// The client side of the control protocol: the box's own requests to other
// boxes (encoders and other decoders).
//
// One client object per process, made at start-up and kept. Requests go as
// datagrams to the group at the servers' port, from the client's socket on
// port + 1, where the answers come back. The thread "MulticastRecv" reads
// every datagram there and hands the one answer a caller waits for to that
// caller. "ip get" and "stream get" wait for their answer (request and wait);
// every other request is sent and forgotten (the senders below).
//
// Threads: the queries run on the stream playback and the extension-client
// threads, the senders on the RS-232 command, hot-key and on-screen-display
// threads, the receive loop on "MulticastRecv". Waiting requests are served
// one at a time (g_ClientReqMutex, then g_ClientWaitMutex); the senders take
// no lock and share the socket and the atomic sequence counter.
//
// A sender or query given no client (a null handle, or the -1 of a block whose
// client never started) returns -1 and sends nothing.
#pragma once

#include "Protocol/protocol_msg.h"
#include "Protocol/protocol_net_conf.h"
#include "Protocol/protocol_server.h"
#include "core/lock_order.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

struct PROTOCOL_CLIENT_S {
    std::atomic<int32_t> state; // PROTOCOL_STATE_E; the client stays in 2 (created)
    int32_t sockfd;
    char model[128]; // kept, never read
    char eth[32];
    char ip[32]; // the interface address; rewritten by the source senders under `mutex`
    char hostid[32];
    char group[32];
    int32_t port; // the servers' port; the client's socket has port + 1
    MAIN_RankedMutex mutex{MAIN_LockRank::CLIENT_ADDR, "client address"};
    // The receive thread, and what ends it (Protocol_client_deInit only).
    pthread_t thread;
    int32_t wakefd;
    std::atomic<int32_t> bStop;
};

// The sequence number of the next request head (atomic: every requesting
// thread takes one).
extern std::atomic<int32_t> g_s32ClientSeq;

// Waits for "ip get" and "stream get": the seconds of discovery, and the quick
// second query of the source name.
constexpr int32_t PROTOCOL_CLIENT_WAIT_MS = 3000;
constexpr int32_t PROTOCOL_CLIENT_QUICK_WAIT_MS = 100;

// The answer to "stream get".
constexpr int MAIN_STREAM_MAX = 16;
struct MAIN_STREAM_ENTRY_S {
    uint8_t valid; // "status" was exactly "true"
    int32_t width;
    int32_t height;
    int32_t vsync; // the source's interface-sync (timing) code
    int32_t async; // the source's audio sample rate
    char url[128]; // an answer with a longer URL is refused
    int32_t hdcp;  // left as it was when the answer has none
    char alias[128];
};
struct MAIN_STREAM_INFO_S {
    int32_t count; // entries filled; an answer with more streams keeps the first MAIN_STREAM_MAX
    int32_t id;    // "id" of the last stream read: one for the whole record
    MAIN_STREAM_ENTRY_S stream[MAIN_STREAM_MAX];
    char deviceid[32]; // the answering box
};

// Makes the client object, its socket and its receive thread; 0 with the
// object in *ppstClient, or -1 (logged) with nothing left running.
int Protocol_client_init(PROTOCOL_CLIENT_S** ppstClient, const char* pEthName, const char* pszModel,
                         const char* pszHostId, const char* pszGroup, int32_t s32Port);
// Ends the receive thread, closes the socket and frees the object; 0.
int Protocol_client_deInit(PROTOCOL_CLIENT_S* pstClient);

// The interface address; the same routine as the server's.
inline int Protocol_client_GetLocalIp(const char* pEthName, char* pszOut)
{
    return Protocol_GetLocalIp(pEthName, pszOut);
}

// A datagram socket bound to port + 1 (wildcard address), its group datagrams
// leaving on the box interface; the descriptor, or -1 (socket, option) or -2
// (bind).
int Protocol_client_socketCreate(PROTOCOL_CLIENT_S* pstClient);
int Protocol_client_socketClose(PROTOCOL_CLIENT_S* pstClient, int32_t s32Sock);

// Sends one request text to the group at the servers' port; 0, or -1 when the
// send fails or the text is longer than a request datagram carries
// (PROTOCOL_GROUP_TEXT_MAX: refused before it is encoded).
int Protocol_client_sendPacket(PROTOCOL_CLIENT_S* pstClient, int32_t s32Sock, const char* pszText);

// The request's root object {"request": {"cmd", "hostid", "seq", "device":
// [{"id"}...]}}; assigns the head's seq from g_s32ClientSeq. Null when it
// cannot be made. The client fills `count` device entries of one id each.
cJSON* Protocol_client_requestHeadCreate(PROTOCOL_REQUEST_HEAD_S* pstHead);

// Reads an answer's "ack" into the zero-filled head: 0, or -1 (logged, rate-
// limited) when the text is not JSON, has no "ack", or "cmd", "status",
// "hostid" or "deviceid" is missing or not a string. Texts are cut to their
// fields; "seq" is 0 when absent.
int Protocol_client_ackHeadParse(PROTOCOL_ACK_HEAD_S* pstAck, const char* pszText);

int Protocol_client_joinGroup(PROTOCOL_CLIENT_S* pstClient, int32_t s32Sock);
int Protocol_client_leaveGroup(PROTOCOL_CLIENT_S* pstClient, int32_t s32Sock);

// Body of "MulticastRecv"; returns when Protocol_client_deInit ends it.
void* Protocol_client_recvThread(void* pArg);

// "ip get" to the target, waiting up to s32WaitMs: the answering box's
// address (32 bytes) and id. Only an answer from a box the target names is
// taken. 0 with the outputs filled; 0 with them untouched when the answer
// reports another command, a failure or another asker; -1 on time-out or an
// unreadable answer.
int Protocol_client_getIp(PROTOCOL_CLIENT_S* pstClient, const char* pszTarget, int32_t s32WaitMs, char* pszIp,
                          int32_t* ps32Id);
// "stream get" to the target, waiting up to s32WaitMs. 0 when the answer
// repeats the command, reports "success" to this box and its streams were
// read into the record; -1 otherwise (the record then holds what was read).
int Protocol_client_getstream(PROTOCOL_CLIENT_S* pstClient, const char* pszTarget, int32_t s32WaitMs,
                              MAIN_STREAM_INFO_S* pstInfo);

// The bodies of the two answers; 0, or -1 (logged). A text too long for its
// field (an address, the answering device id, a stream's URL) is refused,
// never cut.
int reponse_ipinfo_parse(const char* pszText, char* pszIp, int32_t* ps32Id);
int reponse_streaminfo_parse(const char* pszText, MAIN_STREAM_INFO_S* pstInfo);

// Requests sent without waiting. Each returns 0 when sent (or, in state 3,
// when nothing was done) and -1 otherwise. The target is a box number sent as
// decimal text, or an id text given as it is.
int Protocol_client_setMatrix(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32TxId);
int Protocol_client_setMatrixV2(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32TxId);
int Protocol_client_setMatrixV3(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32TxId);
int Protocol_client_setSerialMatrix(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32TxId);
int Protocol_client_setSerialMatrixV2(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32TxId);
int Protocol_client_setIrMatrix(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32TxId);
int Protocol_client_setIrMatrixV2(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32TxId);
int Protocol_client_setUsbMatrix(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32TxId);
int Protocol_client_setUsbMatrixV2(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32TxId);
int Protocol_client_copyEdid(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32RxId);
int Protocol_client_setEdidIndex(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32Index);
int Protocol_client_setRxPermission(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32Permission);
int Protocol_client_setRxScale(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32Scale);
int Protocol_client_setRxId(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32Id);
int Protocol_client_setTxId(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32Id);
int Protocol_client_getIframe(PROTOCOL_CLIENT_S* pstClient, const char* pszTarget);
// "data" is the base64 text of the bytes; a payload whose request would not
// fit a datagram is refused (-1, nothing sent).
int Protocol_client_sendData(PROTOCOL_CLIENT_S* pstClient, const char* pszTarget, const char* pszCmd,
                             const uint8_t* pu8Data, int32_t s32Len);
int Protocol_client_sendSerialData(PROTOCOL_CLIENT_S* pstClient, const char* pszTarget, const uint8_t* pu8Data,
                                   int32_t s32Len);
int Protocol_client_sendIrData(PROTOCOL_CLIENT_S* pstClient, const char* pszTarget, const uint8_t* pu8Data,
                               int32_t s32Len);

// The client of a protocol block: its object, or null while the block has
// none (bInit 0, handle -1).
PROTOCOL_CLIENT_S* Protocol_client_of(const PROTOCOL_NET_CONF_S* pstConf);
