// The heartbeat toward the controller that last asked "config get device"
// with "ctrl" in its head, whose address the control-protocol server learns
// (g_azCtrlIp, read whole with Protocol_server_getCtrlIp): the thread
// "ControllerTCPClient" keeps a TCP connection to the controller's port 18888
// and sends {"mac":"<device id>"} on it at once and then every 30 s.
#pragma once

#include <cstdint>

constexpr int CTRL_HEARTBEAT_PORT = 18888;
constexpr uint32_t CTRL_HEARTBEAT_MS = 30000;
// The pause while no controller is known or it cannot be reached.
constexpr uint32_t CTRL_RETRY_MS = 5000;

// Starts the thread (once); 0 or pthread_create's error code.
int MAIN_ContorllerTcpClient_Start(void);
void* Main_ContorllerTCPClient_Thread(void* pArg);

// ---- Test seam ----
// The thread's sleeps (CTRL_RETRY_MS, CTRL_HEARTBEAT_MS) go through this
// function; null restores the real one, which a stop wakes at once. Set it
// while the thread is not running.
typedef void (*MAIN_CTRL_SLEEP_FN)(uint32_t u32Ms);
void MAIN_ContorllerTcpClient_SetSleep(MAIN_CTRL_SLEEP_FN pfnSleep);
// Ends the thread and waits for it (tests; on the box it runs until the
// board resets). 0, also when it was not running.
int MAIN_ContorllerTcpClient_Stop(void);
