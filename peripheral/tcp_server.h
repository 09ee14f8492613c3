// A small TCP server library: the message-framed single server "TcpSrvThread"
// (the upgrade server on port 5888 is built on it) and the routines of a
// server that keeps its own descriptor set and peer table (the RS-232 and IR
// guest servers).
//
// Messages: a 4-byte header ('$', a type byte, the payload length as a 16-bit
// little-endian value of at most 4096) and the payload. Each connection keeps
// its own reading state, so a message may arrive in any number of pieces; a
// header that does not begin with '$', a length above 4096 or a pause of more
// than a second inside a message closes that connection (one log line) and
// nothing else; a length of 0 is an empty message.
//
// Peers: at most one connection per peer IPv4 address; a new connection from
// an address closes the one it had. Descriptors index a peer table of 1024
// entries, so an accepted descriptor of 1024 or more is closed at once (a
// rate-limited log line); waits use poll().
//
// Listening sockets are the box's (HOST_ListenSocket: bound to the box
// interface's address, no second process beside them) and follow a change of
// that address; while the interface has no address a server waits for one.
//
// Lines that begin "[%s,%d]err" are printed straight to standard output with
// the routine's name and a source line, followed by an empty line; those a
// peer can cause are rate-limited.
#pragma once

#include <cstdint>

struct pollfd;

// ---- the message ----

struct TCPSRV_MSG_HEAD_S {
    uint8_t u8Magic; // '$'
    uint8_t u8Type;
    uint8_t au8Len[2];
};
static_assert(sizeof(TCPSRV_MSG_HEAD_S) == 4, "the message header is 4 bytes");
constexpr uint8_t TCPSRV_MAGIC = '$';
constexpr int32_t TCPSRV_HEAD_LEN = 4;
constexpr int32_t TCPSRV_PAYLOAD_MAX = 4096;

// One connection's reading state: the header bytes so far, then the payload.
// A zeroed reader is ready for the first message.
struct TCPSRV_READER_S {
    uint8_t u8State; // TCPSRV_READER_STATE_E
    uint8_t au8Head[TCPSRV_HEAD_LEN];
    int32_t s32HeadGot;
    uint8_t u8Type;
    int32_t s32Len; // the header's length
    int32_t s32Got;
    uint8_t au8Payload[TCPSRV_PAYLOAD_MAX];
};
enum TCPSRV_READER_STATE_E : uint8_t {
    TCPSRV_READER_READING = 0,
    TCPSRV_READER_READY,   // a whole message, handed on
    TCPSRV_READER_REFUSED, // a refused header: nothing more is taken
};

enum TCPSRV_READ_E {
    TCPSRV_READ_MORE = 0,    // every byte taken; the message is not complete
    TCPSRV_READ_MESSAGE,     // a whole message is in the reader
    TCPSRV_READ_BAD_HEAD,    // a header that does not begin with '$'
    TCPSRV_READ_TOO_LONG,    // a length above 4096
};

// Takes bytes into the reader, up to the end of one message: *ps32Used says
// how many it took. After TCPSRV_READ_MESSAGE the message (u8Type, s32Len,
// au8Payload) stays until the next call, which starts the next message. After
// a refusal the reader takes nothing more until TcpServer_ReaderReset.
TCPSRV_READ_E TcpServer_ReadMessage(TCPSRV_READER_S* pstReader, const uint8_t* pu8Data, int32_t s32Len,
                                    int32_t* ps32Used);
void TcpServer_ReaderReset(TCPSRV_READER_S* pstReader);
// Whether a message has begun and is not complete.
bool TcpServer_ReaderPartial(const TCPSRV_READER_S* pstReader);

// ---- descriptor sets and peer tables ----

constexpr int32_t TCPSRV_FDS_MAX = 1024;

// The descriptors a server watches, each below 1024.
struct TCPSRV_SET_S {
    uint8_t abIn[TCPSRV_FDS_MAX];
};
void TCPSRV_SetClear(TCPSRV_SET_S* pstSet);
// false (nothing changed) for a descriptor outside 0..1023.
bool TCPSRV_SetAdd(TCPSRV_SET_S* pstSet, int32_t s32Fd);
void TCPSRV_SetDel(TCPSRV_SET_S* pstSet, int32_t s32Fd);
bool TCPSRV_SetHas(const TCPSRV_SET_S* pstSet, int32_t s32Fd);
// One poll entry (POLLIN) for every descriptor of the set from 0 to
// `s32MaxFd`, at most `s32Max`; the count.
int32_t TCPSRV_SetPoll(const TCPSRV_SET_S* pstSet, int32_t s32MaxFd, struct pollfd* astFds, int32_t s32Max);

// ---- the single server ----

// A message of a client: its descriptor, the type byte, the payload; the
// result is not looked at. Runs on "TcpSrvThread" and may answer with
// do_send_out.
using TCPSRV_PROC_CB = int (*)(int32_t s32Fd, uint8_t u8Type, uint8_t* pu8Data, int32_t s32Len);

// What the server thread owns: the set of the listening socket and all
// clients, the highest descriptor, the listening socket and the peer table.
struct TCPSRV_FDS_S {
    TCPSRV_SET_S stSet;
    int32_t s32MaxFd;
    int32_t s32ListenFd;
    uint32_t au32Peer[TCPSRV_FDS_MAX]; // peer IPv4 address (network order) per descriptor, 0 none
};

// Init: no port, no thread, no callback. Deinit releases nothing. Both 0.
int TcpServer_Init(void);
int TcpServer_Deinit(void);
int TcpServer_RegisterProc(TCPSRV_PROC_CB pfnProc);
// Starts "TcpSrvThread" on `s32Port` (0 at once when it runs); 0, or -1
// after a log line when the thread cannot be made.
int TcpServer_Start(int32_t s32Port);
// Ends the thread and waits for it (within a second); 0.
int TcpServer_Stop(void);
// The port the server listens on (useful when started on port 0, as tests
// do): 0 until it listens.
int32_t TcpServer_Port(void);

// Writes all bytes to a client (write_timedwait). 0; -1 when the write fails,
// after a log line and closing the connection. On "TcpSrvThread" only (from
// the callback).
int do_send_out(int32_t s32Fd, const uint8_t* pu8Data, int32_t s32Len);
// Writes to every client; a client whose write fails is closed. Returns the
// number of clients written. On "TcpSrvThread" only.
int do_broadcast(const uint8_t* pu8Data, int32_t s32Len);
// Closes a client of the single server. On "TcpSrvThread" only.
int remove_connection(int32_t s32Fd);

// ---- a server that keeps its own set ----

// A listening TCP socket of the box on `s32Port` (no-delay, keep-alive idle
// 5 s, interval 5 s, one probe; backlog 1024); or -1 with errno (EADDRNOTAVAIL
// or ENODEV while the box interface has no address).
int host_start_listen(int32_t s32Port);
// Accepts one client on the listening socket: its descriptor (non-blocking),
// with its address in the peer table after every older connection from that
// address was closed; adding it to the set is the caller's. -1 when the
// accept fails or the descriptor is 1024 or more (closed at once).
int new_connection_2(int32_t s32ListenFd, int32_t* ps32MaxFd, TCPSRV_SET_S* pstSet, uint32_t* pu32Peers);
// Writes all bytes to a client: 1 when written; 0 when the write failed, after
// a log line and closing the connection (remove_connection_2).
int do_send_out_2(int32_t s32Len, const uint8_t* pu8Data, int32_t s32Fd, int32_t* ps32MaxFd, TCPSRV_SET_S* pstSet,
                  uint32_t* pu32Peers);
// Takes the client out of the set and the peer table and closes it; the
// highest descriptor stays. 0.
int remove_connection_2(int32_t s32Fd, int32_t* ps32MaxFd, TCPSRV_SET_S* pstSet, uint32_t* pu32Peers);
