// RS-232, IR and USB keyboard/mouse extension links toward the source
// encoder, their local fallbacks, the guest servers for local peers and the
// KVM and IR data paths.
//
// Links: one TCP connection per signal from the decoder to the encoder it
// follows, on the encoder's ports 7888 (RS-232, raw bytes), 7889 (IR, 0xFFFF
// frames both ways) and 7890 (KVM: 0xFEFE report frames to the encoder, the
// host's keyboard LED state back). The frames are in soip2_frame.h. Guests:
// local peers on the decoder's 6752 (the user RS-232 port) and 6753 (learned
// IR codes for the IR transmitter); they use the TCP server library
// (tcp_server.h).
//
// Threads: "UartClient", "IrClient" and "KvmClient" (one per link, each with
// its record below), "UartLocal" and "UsbLocal" (the RS-232 and KVM local
// readers while their link is down), "UsbNetSend" (drains the KVM send list),
// "GuestHostUart" and "GuestHostIR". All of them end when g_bRunning is
// cleared; tests stop each with its Stop routine.
//
// The user RS-232 port has one reader at a time: the RS-232 client's side
// ("UartClient" in its link loop, or "UartLocal") or the RS-232 guest server.
// A guest that connects raises g_bUartGuest; the client's side stops reading
// and says so, and only then does the guest server read the port; the server
// lets go of the port before it clears the flag.
#pragma once

#include "Protocol/protocol_net_conf.h"

#include <atomic>
#include <cstdint>
#include <linux/input.h>
#include <pthread.h>

// ---- the client record ----

enum SOIP2_TYPE_E : int32_t {
    SOIP2_TYPE_UART = 0,
    SOIP2_TYPE_IR = 1,
    SOIP2_TYPE_KVM = 2,
};

constexpr int32_t SOIP2_UART_PORT = 7888;
constexpr int32_t SOIP2_IR_PORT = 7889;
constexpr int32_t SOIP2_KVM_PORT = 7890;

// The local-data callback of each kind:
// RS-232: the bytes read from the user port and the port's descriptor, for
// the RS-232 text-command receiver, which may answer on that descriptor.
using SOIP2_UART_DATA_CB = int (*)(uint8_t* pu8Data, int32_t s32Len, int32_t s32Fd);
// IR: the bytes read from the MCU port, to be framed and sent on the link
// socket.
using SOIP2_IR_DATA_CB = int (*)(int32_t s32Sock, uint8_t* pu8Data, int32_t s32Len);
// KVM: one input event of device slot `s32Dev` turned into a report
// (*ps32Len 0 when it makes none).
using SOIP2_KVM_DATA_CB = int (*)(int32_t s32Dev, const struct input_event* pstEvent, uint8_t* pu8Report,
                                  int32_t* ps32Len);
union SOIP2_LOCAL_CB_U {
    SOIP2_UART_DATA_CB pfnUart;
    SOIP2_IR_DATA_CB pfnIr;
    SOIP2_KVM_DATA_CB pfnKvm;
};
// Bytes read from the link (IR and KVM).
using SOIP2_LINK_DATA_CB = int (*)(uint8_t* pu8Data, int32_t s32Len);
// Reopens the local port (RS-232: MAIN_Uart_Restart; the argument is unused).
using SOIP2_REINIT_CB = int (*)(void* pArg);
// Queues one KVM report for the link socket (USB_SendList).
using SOIP2_SEND_CB = int (*)(int s32Sock, uint8_t* pu8Report, int32_t s32Len);
// The hot-key matcher: -1 when the report is no hot key and goes on.
using SOIP2_FILTER_CB = int (*)(const uint8_t* pu8Report, int32_t s32Len);

// One extension client: its target and the words other threads use to steer
// it. `azId` and the clearing of `bValid` that goes with a new target are
// written under `mutex` (MAIN_Soip2Target_Set); `bValid` alone (reconnect)
// and `bReinit` (reopen the local port) are atomic words the client's thread
// polls. The callbacks are filled by the start routine before the thread
// runs and not changed afterwards; `pfnFilter` is registered by main before
// the KVM client starts (it lives above this folder).
struct SOIP2_CLIENT_S {
    int32_t s32Type;       // SOIP2_TYPE_E
    int32_t* ps32LocalFd;  // the local port's descriptor field (RS-232, IR); read anew on every pass
    char azId[32];         // the target; "000000000000" or "0": none
    int32_t s32Port;       // the encoder's port
    std::atomic<int32_t> bValid;
    std::atomic<int32_t> bReinit;
    SOIP2_REINIT_CB pfnReinit;
    SOIP2_LOCAL_CB_U pfnLocalData;
    SOIP2_LINK_DATA_CB pfnLinkData;
    SOIP2_SEND_CB pfnSend;
    SOIP2_FILTER_CB pfnFilter;
    pthread_mutex_t mutex;
};

extern SOIP2_CLIENT_S g_stUartClient;
extern SOIP2_CLIENT_S g_stIrClient;
extern SOIP2_CLIENT_S g_stKvmClient;

// 1 while an RS-232 guest holds the user port; 1 while an IR guest is
// connected. Written by the guest servers only.
extern std::atomic<int32_t> g_bUartGuest;
extern std::atomic<int32_t> g_bIrGuestMode;
// Run words of "UartLocal" and "UsbLocal", written by their client's thread
// only.
extern std::atomic<int32_t> g_bUartLocalRun;
extern std::atomic<int32_t> g_bUsbLocalRun;

// ---- the clients ----

// What the clients need from above this folder, handed in by main before
// the starts: the control-protocol client block (the clients ask it for
// their encoder's address with "ip get") and whether the stream playback has
// found the video source's stream (a client whose source is not fixed
// connects only then). Returns 0.
int MAIN_Soip2Client_Attach(const PROTOCOL_NET_CONF_S* pstProtoClient, int32_t (*pfnStreamUp)(void));

// The three starts: each fills its record, sets its target from the
// configured serial, IR or USB source and starts its thread ("UartClient",
// "IrClient", "KvmClient"); 0, or the thread-creation code after a log line.
// A second start while the thread runs does nothing.
int MAIN_UartTcpClient_start(int32_t* ps32Fd, SOIP2_UART_DATA_CB pfnData, SOIP2_REINIT_CB pfnReinit);
int MAIN_IrTcpClient_start(int32_t* ps32Fd);
int MAIN_KvmTcpClient_start(void);
// Ends a client's thread and its local reader and waits for them (tests;
// the box ends them with g_bRunning). 0.
int MAIN_Soip2Client_Stop(SOIP2_CLIENT_S* pstClient);

// One pass of "UartLocal" (up to a second): the user port's bytes go to the
// local-data callback, nothing to an encoder. 0.
int soip2_Uart_Local_Process(SOIP2_CLIENT_S* pstClient);
// One pass of "UsbLocal" (up to a second): each report of the local
// keyboards and mice goes to the filter, nothing to an encoder. 0.
int soip2_Usb_Local_Process(SOIP2_CLIENT_S* pstClient);

// Points a client at the target `pszId` (a decimal encoder id or a device id;
// a target that names no source, "000000000000" or "0", makes it idle) and
// clears its run word, so that it drops its link and connects to the new
// target. An id of more than 31 characters is refused (it would be cut, and a
// cut id names another box). With `bOnlyNew` a client already pointed there
// is left alone. Returns 1 when the target was replaced, 0 when not, -1 when
// refused.
int MAIN_Soip2Target_Set(SOIP2_CLIENT_S* pstClient, const char* pszId, int32_t bOnlyNew);
// 1 when the client's target is `pszId`, else 0.
int MAIN_Soip2Target_Is(SOIP2_CLIENT_S* pstClient, const char* pszId);
// The client's target as it stands (a terminated text).
void MAIN_Soip2Target_Get(SOIP2_CLIENT_S* pstClient, char (&azId)[32]);
// The same for g_stUartClient, g_stIrClient and g_stKvmClient, always
// replacing the target; 0, or -1 when the id is refused.
int MAIN_SerialTarget_Set(const char* pszId);
int MAIN_IrTarget_Set(const char* pszId);
int MAIN_UsbTarget_Set(const char* pszId);

// ---- the transport ----

// The TCP routines of every client link (the controller heartbeat's too).
// connect_to_host: a socket connected to the dotted IPv4 address and port
// within 2 s, with no-delay and keep-alive (idle 5 s, interval 5 s, one probe),
// left non-blocking; or a negative value: the failed socket() result, -1 (a
// failure, a text that is no address among them), -2 (no answer within 2 s)
// or the negated socket error (for example -ECONNREFUSED). Each failure is
// logged.
int connect_to_host(const char* pszHost, int s32Port);
// Writes all `s32Len` bytes, waiting up to 1000 ms for writability before each
// write and retrying an interrupted wait or write at most 5 times. Returns
// s32Len (also when it is 0 or below, without touching the descriptor), or -1.
// A peer that has gone makes it fail; it never raises SIGPIPE.
int write_timedwait(int s32Fd, const uint8_t* pu8Data, int s32Len);
// The same under the name its socket users call.
int Tcp_Send(int s32Fd, const uint8_t* pu8Data, int s32Len);
// The same under the name of the guest servers and of the user port's
// readers: the RS-232 text-command receiver answers on the descriptor it was
// handed with it (a socket or the user port).
int soip2_write(int32_t s32Fd, const uint8_t* pu8Data, int32_t s32Len);

// The forwarding loop of one connected client (on its thread): moves bytes
// between the link socket `s32Sock` and the local side until *pbValid or
// g_bRunning is 0 (0), or the link or the local port fails (-1). The caller
// closes the socket.
int soip2_client_loop(SOIP2_CLIENT_S* pstClient, int s32Sock, std::atomic<int32_t>* pbValid);

// ---- the KVM and IR data paths ----

// The KVM send list: reports framed for the encoder (00 00 FE FE, the frame
// length, the report) wait here until "UsbNetSend" sends them, up to 20 in
// one write to the link they were made for. A frame carries its link: the
// socket and the link's generation, counted up at each connect; frames of a
// link that has ended are dropped and never reach a socket that reuses its
// number. At most USB_SEND_LIST_MAX frames wait; beyond that the oldest is
// dropped and counted.
constexpr int32_t USB_SEND_LIST_MAX = 1024;
constexpr int32_t USB_SEND_BATCH_FRAMES = 20;
constexpr int32_t USB_SEND_BATCH_LEN = 1024;
// Appends one report for link socket `s32Sock` (the KVM client's pfnSend): 0,
// or -1 when `s32Sock` is no link that is up, the report is too long for a
// frame, or memory ran out.
int USB_SendList(int s32Sock, uint8_t* pu8Report, int32_t s32Len);
// Drops every frame still queued (the USB source changed, so they were meant
// for another encoder); 0.
int MAIN_UsbNetSend_ClearList(void);
// Starts "UsbNetSend" once per process; 0, or -1 after a log line.
int MAIN_UsbNetSend_start(void);
// Ends "UsbNetSend" and waits for it (tests); 0.
int MAIN_UsbNetSend_Stop(void);
// Once started (and not since deinitialised): ends "UsbNetSend" and empties
// the list, whose frames are then gone uncounted; a later start begins
// afresh. Otherwise nothing. 0. Nothing in the program calls it.
int MAIN_UsbNetSend_Deinit(void);
// One pass of the send thread: takes one batch off the list and sends it.
// Returns the number of frames sent (the thread runs it every 8 ms; tests
// run it themselves).
int MAIN_UsbNetSend_Pass(void);
// The KVM link's life, told by the KVM client: a connected socket becomes
// the link (the generation is counted up), and it ends before the socket is
// closed; once MAIN_UsbNetSend_LinkDown returns, nothing is written to it
// any more and its frames are gone.
void MAIN_UsbNetSend_LinkUp(int s32Sock);
void MAIN_UsbNetSend_LinkDown(void);
// Frames dropped so far: the list was full, or their link had ended.
uint64_t MAIN_UsbNetSend_Dropped(void);

// Converts one input event and queues its report for `s32Sock` (no hot-key
// filter); 0.
int Main_Kvm_Process_UsbData(int s32Sock, int32_t s32Dev, const struct input_event* pstEvent, uint8_t* pu8Report,
                             int32_t* ps32Len);
// The encoder's bytes on the KVM link (the KVM client's pfnLinkData): each
// 0xFEFE frame's first payload byte is the host's keyboard LED state, shown
// on the local keyboards. 0.
int Main_WriteToUSBKVM(uint8_t* pu8Data, int32_t s32Len);
// Forgets a partial frame of the last KVM link (a new link starts).
void Main_WriteToUSBKVM_Reset(void);
// The MCU's bytes (the IR client's pfnLocalData): each 0xFFFF packet goes
// unchanged to the encoder on `s32Sock`, unless the IR mode ("manualattr:ir")
// is 1. 0.
int MAIN_Ir_ProcessData(int32_t s32Sock, uint8_t* pu8Data, int32_t s32Len);

struct SOIP2_REASM_S;
// One IR guest's bytes, reassembled in that guest's own buffer: each 0xFEFE
// frame holds a learned code (CCF words), converted and sent to the MCU as
// one packet, or as two when it is longer than 240 bytes. 0.
int Main_GuestIrSend_Func(SOIP2_REASM_S* pstGuestBuf, uint8_t* pu8Data, int32_t s32Len);

// ---- the guest servers ----

using SOIP2_GUEST_DATA_CB = int (*)(SOIP2_REASM_S* pstGuestBuf, uint8_t* pu8Data, int32_t s32Len);

struct SOIP2_GUEST_S {
    int32_t s32Type; // SOIP2_TYPE_UART or SOIP2_TYPE_IR
    int32_t* ps32LocalFd;
    int32_t s32Port;
    SOIP2_UART_DATA_CB pfnLocalData;
    SOIP2_REINIT_CB pfnReinit; // kept, not called by the server
    SOIP2_GUEST_DATA_CB pfnGuestData;
};
extern SOIP2_GUEST_S g_stUartGuest;
extern SOIP2_GUEST_S g_stIrGuest;

constexpr int32_t SOIP2_GUEST_UART_PORT = 6752;
constexpr int32_t SOIP2_GUEST_IR_PORT = 6753;

// Starts "GuestHostUart" (port 6752) and "GuestHostIR" (6753); 0, or the
// thread-creation code after a log line. A second start while the thread
// runs does nothing.
int MAIN_UartGuestTcpServer_Start(int32_t* ps32Fd, SOIP2_UART_DATA_CB pfnData, SOIP2_REINIT_CB pfnReinit);
int MAIN_IrGuestTcpServer_Start(int32_t* ps32Fd);
// Ends a guest server's thread and waits for it (tests); 0.
int MAIN_Soip2Guest_Stop(SOIP2_GUEST_S* pstGuest);
