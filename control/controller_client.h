// The heartbeat toward the controller that last asked "config get device",
// whose address the control-protocol server learns (g_azCtrlIp, read whole
// with Protocol_server_getCtrlIp).
#pragma once

int MAIN_ContorllerTcpClient_Start(void);
