// RS-232, IR and USB keyboard/mouse extension links toward the source encoder,
// and the guest servers for local peers.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

using SOIP2_DATA_CB = int (*)(uint8_t* pu8Data, int32_t s32Len);
using SOIP2_REINIT_CB = int (*)(void* pArg);

// One extension client: its target and the words other threads use to steer
// it. `azId` and the clearing of `bValid` that goes with a new target are
// written under `mutex`; `bValid` alone (reconnect) and `bReinit` (reopen the
// local port) are atomic words the client's thread polls.
struct SOIP2_CLIENT_S {
    int32_t s32Type;  // 0 RS-232, 1 IR, 2 KVM
    int32_t* ps32LocalFd;
    char azId[32];
    int32_t s32Port;
    std::atomic<int32_t> bValid;
    std::atomic<int32_t> bReinit;
    SOIP2_REINIT_CB pfnReinit;
    void* pfnLocalData;  // its arguments differ by kind
    SOIP2_DATA_CB pfnLinkData;
    int (*pfnSend)(int s32Sock, uint8_t* pu8Report, int32_t s32Len);
    // KVM client: the hot-key matcher, registered by the application before
    // the start; a report is sent only when it returns -1.
    int (*pfnFilter)(const uint8_t* pu8Report, int32_t s32Len);
    pthread_mutex_t mutex;
};

extern SOIP2_CLIENT_S g_stUartClient;
extern SOIP2_CLIENT_S g_stIrClient;
extern SOIP2_CLIENT_S g_stKvmClient;

int MAIN_UartGuestTcpServer_Start(int32_t* ps32Fd, SOIP2_DATA_CB pfnData, SOIP2_REINIT_CB pfnReinit);
int MAIN_UartTcpClient_start(int32_t* ps32Fd, SOIP2_DATA_CB pfnData, SOIP2_REINIT_CB pfnReinit);
int MAIN_IrGuestTcpServer_Start(int32_t* ps32Fd);
int MAIN_IrTcpClient_start(int32_t* ps32Fd);
int MAIN_UsbNetSend_start(void);
// Starts the KVM client; in this build only its local reader "UsbLocal",
// which hands every report of the local keyboards and mice to the filter and
// sends nothing. 0, or the thread-creation code after a log line.
int MAIN_KvmTcpClient_start(void);
// Ends the reader and closes the input devices; 0.
int MAIN_KvmTcpClient_Stop(void);
// One pass of "UsbLocal" (up to a second); 0.
int soip2_Usb_Local_Process(SOIP2_CLIENT_S* pstClient);
// Points a client at the target `pszId` (a decimal encoder id or a device id;
// a target that names no source, "000000000000" or "0", makes it idle:
// Protocol_SourceId_IsNone of Protocol/source_id.h; at most 31 characters
// are kept) and
// clears its run word, so that it drops its link and connects to the new
// target. With `bOnlyNew` a client already pointed there is left alone.
// Returns 1 when the target was replaced, else 0.
int MAIN_Soip2Target_Set(SOIP2_CLIENT_S* pstClient, const char* pszId, int32_t bOnlyNew);
// 1 when the client's target is `pszId`, else 0.
int MAIN_Soip2Target_Is(SOIP2_CLIENT_S* pstClient, const char* pszId);
// The client's target as it stands (a terminated text).
void MAIN_Soip2Target_Get(SOIP2_CLIENT_S* pstClient, char (&azId)[32]);
// The same for g_stUartClient, g_stIrClient and g_stKvmClient, always
// replacing the target; each returns 0.
int MAIN_SerialTarget_Set(const char* pszId);
int MAIN_IrTarget_Set(const char* pszId);
int MAIN_UsbTarget_Set(const char* pszId);

// The KVM send list: reports framed for the encoder wait here until the send
// thread takes them. USB_SendList appends one report (0, or -1 out of memory);
// MAIN_UsbNetSend_ClearList drops every frame still queued (the USB source
// changed, so they were meant for another encoder); returns 0.
int USB_SendList(int s32Sock, uint8_t* pu8Report, int32_t s32Len);
int MAIN_UsbNetSend_ClearList(void);
int MAIN_UsbNetSend_Stop(void);
int MAIN_UsbNetSend_Deinit(void);

// The TCP routines of every client link (the controller heartbeat's too).
// connect_to_host: a socket connected to the dotted IPv4 address and port
// within 2 s, with no-delay and keep-alive (idle 5 s, interval 5 s, one probe),
// left non-blocking; or a negative value: the failed socket() result, -1 (a
// failure), -2 (no answer within 2 s) or the negated socket error (for example
// -ECONNREFUSED). Each failure is logged.
int connect_to_host(const char* pszHost, int s32Port);
// Writes all `s32Len` bytes, waiting up to 1000 ms for writability before each
// write and retrying an interrupted wait or write at most 5 times. Returns
// s32Len (also when it is 0 or below, without touching the descriptor), or -1.
// A peer that has gone makes it fail; it never raises SIGPIPE.
int write_timedwait(int s32Fd, const uint8_t* pu8Data, int s32Len);
// The same under the name its socket users call.
int Tcp_Send(int s32Fd, const uint8_t* pu8Data, int s32Len);
