// The controller heartbeat is not in this build yet.
#include "control/controller_client.h"

#include "core/main_log.h"

char g_azCtrlIp[32];

int MAIN_ContorllerTcpClient_Start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}
