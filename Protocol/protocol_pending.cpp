// The control-protocol server and client are not in this build yet: their
// start-up entry points log that and leave their blocks uninitialised.
#include "Protocol/protocol_start.h"

#include "core/main_log.h"

int MAIN_Devsearchserver_Start(PROTOCOL_NET_CONF_S* pstConf)
{
    (void)pstConf;
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_Protocolclient_Init(PROTOCOL_NET_CONF_S* pstConf)
{
    (void)pstConf;
    MAIN_Log_NotBuilt();
    return 0;
}
