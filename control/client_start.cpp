// Start-up of the control-protocol client: made once on the main thread, with
// the box's model text and device id, and kept in the client block for the
// life of the process.
#include "Protocol/protocol_client.h"
#include "config/config_attr.h"
#include "control/protocol_start.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "system/identity.h"

#include <mutex>

int MAIN_Protocolclient_Init(PROTOCOL_NET_CONF_S* pstConf)
{
    char azHostId[sizeof g_stConfigAttr.stDevAttr.deviceid] = {0};
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        MAIN_StrCopy(azHostId, g_stConfigAttr.stDevAttr.deviceid);
    }
    PROTOCOL_CLIENT_S* client = nullptr;
    int ret =
        Protocol_client_init(&client, pstConf->eth, g_stDeviceInfo.azModel, azHostId, pstConf->group, pstConf->port);
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: Protocol_client_init failed with %#x!\n", ret);
        return -1;
    }
    pstConf->handle = reinterpret_cast<intptr_t>(client);
    pstConf->bInit = 1;
    return 0;
}

int MAIN_Protocolclient_DeInit(PROTOCOL_NET_CONF_S* pstConf)
{
    if (pstConf->bInit == 0)
        return 0;
    Protocol_client_deInit(reinterpret_cast<PROTOCOL_CLIENT_S*>(pstConf->handle));
    pstConf->bInit = 0;
    pstConf->handle = -1;
    return 0;
}
