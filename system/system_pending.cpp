// System services that this build does not have yet: the web bridge and the
// upgrade TCP server. The start functions start no thread.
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


