// The controller heartbeat and the control-protocol client are not in this
// build yet: their start-up entry points log that; the client's leaves its
// block uninitialised.
#include "control/controller_client.h"
#include "control/protocol_start.h"

#include "core/main_log.h"

int MAIN_ContorllerTcpClient_Start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_Protocolclient_Init(PROTOCOL_NET_CONF_S* pstConf)
{
    (void)pstConf;
    MAIN_Log_NotBuilt();
    return 0;
}
