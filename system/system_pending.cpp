// System services that this build does not have yet: the web bridge. Its
// start function starts no thread.
#include "core/main_log.h"
#include "system/threads.h"

int MAIN_Pipe_Start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}
