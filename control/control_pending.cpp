// The control-protocol client is not in this build yet: its start-up entry
// point logs that and leaves its block uninitialised.
#include "control/protocol_start.h"

#include "core/main_log.h"

int MAIN_Protocolclient_Init(PROTOCOL_NET_CONF_S* pstConf)
{
    (void)pstConf;
    MAIN_Log_NotBuilt();
    return 0;
}
