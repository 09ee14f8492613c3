// System services that this build does not have yet: the DHCP client and the
// service threads. The start functions start no thread.
#include "core/main_log.h"
#include "system/dhcp.h"
#include "system/network.h"
#include "system/threads.h"

int MAIN_UpgradeThread_start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_Pipe_Start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_TcpServer_start(int s32Port)
{
    (void)s32Port;
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_Misc_Start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_StopAll(void)
{
    return 0;
}
