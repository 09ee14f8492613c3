// The heartbeat toward the controller that last asked "config get device".
#pragma once

// Address of that controller (empty until one asked). The server thread
// rewrites it under a lock; other threads read it whole with
// Protocol_server_getCtrlIp.
extern char g_azCtrlIp[32];

int MAIN_ContorllerTcpClient_Start(void);
