// The controller heartbeat (see controller_client.h).
//
// Thread "ControllerTCPClient", started once by main and running until the
// board resets. It only sends: idle (no controller known; looks again every
// 5 s) -> connecting (every 5 s until connect_to_host succeeds) -> connected
// (one heartbeat at once, then one every 30 s) -> back to connecting when a
// send fails, or at once to the new controller when the address changes. A
// lost connection shows as a failed send (the socket's keep-alive makes a
// dead peer fail the next one); a controller that closes its end makes a send
// fail, never the process end (Tcp_Send raises no SIGPIPE). The run flag
// ends the thread from the idle and connecting states only.
//
// Shared state: the controller address, written by "protocolServer" and read
// here whole under the server's lock (Protocol_server_getCtrlIp); the device
// id, read under the configuration lock; the sleep seam and the stop request
// (tests) below.
#include "control/controller_client.h"

#include "Protocol/protocol_msg.h"
#include "Protocol/protocol_server.h"
#include "config/config_attr.h"
#include "core/lock_order.h"
#include "core/main_common.h"
#include "peripheral/soip2.h"
#include "platform/host_root.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/prctl.h>

namespace {

const char s_azThreadFn[] = "Main_ContorllerTCPClient_Thread";

std::atomic<MAIN_CTRL_SLEEP_FN> s_pfnSleep{nullptr};

// The stop request of the tests: the real sleep waits on it.
MAIN_RankedMutex s_StopMutex{MAIN_LockRank::CONTROLLER_STOP, "s_StopMutex"};
std::condition_variable_any s_StopCond;
std::atomic<bool> s_bStop{false};
MAIN_RankedMutex s_ThreadMutex{MAIN_LockRank::THREAD_CONTROL, "controller heartbeat start"}; // start and stop
pthread_t s_thread;
bool s_bStarted = false; // under s_ThreadMutex

bool stopping()
{
    return s_bStop.load();
}

void pause_ms(uint32_t u32Ms)
{
    MAIN_CTRL_SLEEP_FN pfn = s_pfnSleep.load();
    if (pfn != nullptr) {
        pfn(u32Ms);
        return;
    }
    std::unique_lock<MAIN_RankedMutex> lock(s_StopMutex);
    s_StopCond.wait_for(lock, std::chrono::milliseconds(u32Ms), [] { return s_bStop.load(); });
}

void console(const char* pszFormat, const char* pszName)
{
    printf(pszFormat, pszName);
    fflush(stdout);
}

// The heartbeat text: {"mac":"<device id>"} without white space.
json_text heartbeat_text()
{
    char azDevId[sizeof g_stConfigAttr.stDevAttr.deviceid] = {0};
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        MAIN_StrCopy(azDevId, g_stConfigAttr.stDevAttr.deviceid);
    }
    json_ptr root(cJSON_CreateObject());
    if (!root || cJSON_AddStringToObject(root.get(), "mac", azDevId) == nullptr)
        return nullptr;
    return json_text(cJSON_PrintUnformatted(root.get()));
}

// Sends heartbeats on a connected socket until the address changes (true) or
// a send fails (false); the socket is closed either way.
bool run_connected(HOST_Fd sock, char (&azIp)[32])
{
    for (;;) {
        if (stopping())
            return false;
        char azNow[32] = {0};
        Protocol_server_getCtrlIp(azNow, sizeof azNow);
        if (azNow[0] != '\0' && strcmp(azNow, azIp) != 0) {
            MAIN_StrCopy(azIp, azNow);
            console("[%s]control ip change 2\n", s_azThreadFn);
            return true;
        }
        json_text text = heartbeat_text();
        int ret = -1;
        if (text)
            ret = Tcp_Send(sock.get(), reinterpret_cast<const uint8_t*>(text.get()),
                           static_cast<int>(strlen(text.get())));
        if (ret < 0) {
            printf("[%s]tcp write socket_fd %d fail!%d\n", s_azThreadFn, sock.get(), ret);
            fflush(stdout);
            return false;
        }
        pause_ms(CTRL_HEARTBEAT_MS);
    }
}

} // namespace

void* Main_ContorllerTCPClient_Thread(void* pArg)
{
    (void)pArg;
    prctl(PR_SET_NAME, "ControllerTCPClient");
    char azIp[32] = {0};
    Protocol_server_getCtrlIp(azIp, sizeof azIp);
    while (g_bRunning != 0 && !stopping()) {
        char azNow[32] = {0};
        Protocol_server_getCtrlIp(azNow, sizeof azNow);
        if (azNow[0] == '\0') {
            pause_ms(CTRL_RETRY_MS);
            continue;
        }
        if (strcmp(azNow, azIp) != 0) {
            MAIN_StrCopy(azIp, azNow);
            console("[%s]control ip change 1\n", s_azThreadFn);
        }
        HOST_Fd sock(connect_to_host(azIp, CTRL_HEARTBEAT_PORT));
        if (!sock) {
            pause_ms(CTRL_RETRY_MS);
            continue;
        }
        // A send failure or a new controller: connect again at once.
        run_connected(std::move(sock), azIp);
    }
    return nullptr;
}

int MAIN_ContorllerTcpClient_Start(void)
{
    static const char s_azFn[] = "MAIN_ContorllerTcpClient_Start";
    console("%s: start\n", s_azFn);
    std::lock_guard<MAIN_RankedMutex> lock(s_ThreadMutex);
    if (s_bStarted)
        return 0;
    s_bStop = false;
    int ret = pthread_create(&s_thread, nullptr, Main_ContorllerTCPClient_Thread, nullptr);
    if (ret != 0) {
        printf("%s: pthread_create err! s32Ret=%#x\n", s_azFn, static_cast<unsigned>(ret));
        fflush(stdout);
        return ret;
    }
    s_bStarted = true;
    return 0;
}

int MAIN_ContorllerTcpClient_Stop(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_ThreadMutex);
    if (!s_bStarted)
        return 0;
    {
        std::lock_guard<MAIN_RankedMutex> stop(s_StopMutex);
        s_bStop = true;
    }
    s_StopCond.notify_all();
    pthread_join(s_thread, nullptr);
    s_bStarted = false;
    s_bStop = false;
    return 0;
}

void MAIN_ContorllerTcpClient_SetSleep(MAIN_CTRL_SLEEP_FN pfnSleep)
{
    s_pfnSleep = pfnSleep;
}
