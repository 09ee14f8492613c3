// System services that this build does not have yet: the web bridge, the
// upgrade TCP server and the housekeeping thread. The start functions start
// no thread.
#include "core/main_log.h"
#include "system/threads.h"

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

