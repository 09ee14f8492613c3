// Start-up of the control-protocol server: create it on the block's interface,
// group and port, attach the application callbacks, start it and publish the
// group in "/tmp/searchip" for the other programs of the box. Runs once on the
// main thread before the server thread exists; the block owns the server.
#include "control/protocol_start.h"

#include "Protocol/protocol_server.h"
#include "control/app_callbacks.h"
#include "core/main_common.h"
#include "core/main_log.h"

#include <cstdio>

int MAIN_Protocolserver_start(PROTOCOL_NET_CONF_S* pstConf)
{
    PROTOCOL_SERVER_S* server = nullptr;
    int ret = protocol_server_init(&server, pstConf->eth, pstConf->group, pstConf->port);
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: protocol_server_init failed with %#x!\n", ret);
        return -1;
    }
    PROTOCOL_SERVER_CALLBACK_S stTable{};
    MAIN_Protocolserver_Callbacks(&stTable);
    ret = protocol_server_attach(server, stTable);
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: protocol_server_attach failed with %#x!\n", ret);
        protocol_server_deinit(server);
        return -1;
    }
    ret = protocol_server_start(server);
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: protocol_server_start failed with %#x!\n", ret);
        protocol_server_detach(server);
        protocol_server_deinit(server);
        return -1;
    }
    pstConf->bInit = 1;
    pstConf->handle = reinterpret_cast<intptr_t>(server);

    FILE* fp = MAIN_OpenFixedFile("/tmp/searchip", "w+");
    if (fp == nullptr) {
        MAIN_Log_Printf("[%s]: fopen /tmp/searchip err!");
        return 0;
    }
    fputs(pstConf->group, fp);
    fclose(fp);
    return 0;
}

int MAIN_Protocolserver_stop(PROTOCOL_NET_CONF_S* pstConf)
{
    PROTOCOL_SERVER_S* server = Protocol_server_of(pstConf);
    if (server == nullptr)
        return 0;
    int ret = protocol_server_stop(server) | protocol_server_detach(server);
    if (ret == 0)
        ret = protocol_server_deinit(server);
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: MAIN_Protocolserver_stop failed with %#x!\n", ret);
        return -1;
    }
    pstConf->bInit = 0;
    pstConf->handle = -1;
    return 0;
}

int MAIN_Devsearchserver_Start(PROTOCOL_NET_CONF_S* pstConf)
{
    if (pstConf->bInit)
        return 0;
    return MAIN_Protocolserver_start(pstConf);
}
