// The start glue of the embedded web server: registers the application's web
// data procedure and its after-reply step, and starts or stops the server on the caller's thread. The
// HTTPS switch the server reads is the housekeeping thread's copy of the
// configuration value, brought up to date here before the start.
#include "web/webserver_start.h"

#include "config/config_attr.h"
#include "config/main_config.h"
#include "core/main_log.h"
#include "system/housekeeping.h"
#include "web/web_bridge.h"
#include "webserver/webd.h"

int MAIN_Webserver_Start(MAIN_WEBSERVER_S* pstWeb)
{
    if (pstWeb == nullptr)
        return -1;
    if (pstWeb->started)
        return 0;
    int s32Ret = Webserver_Init();
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: Webserver_Init failed with %#x!\n", s32Ret);
        return -1;
    }
    s32Ret = Webserver_RegisterProc(MAIN_Webserver_DataProc);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: Webserver_RegisterProc failed with %#x!\n", s32Ret);
        return -1;
    }
    // A reboot or factory reset a command armed runs once its reply is out.
    HI_WEBD_RegisterAfterReply(MAIN_Webserver_AfterReply);
    CONFIG_ATTR_S stConfig;
    MAIN_CONFIG_Snapshot(&stConfig);
    g_webHttpsOn = stConfig.stMisc.https;
    s32Ret = Webserver_Start(pstWeb->azConfig, pstWeb->port, &g_webHttpsOn, pstWeb->azDir, pstWeb->azCgiPattern);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: Webserver_Start failed with %#x!\n", s32Ret);
        return -1;
    }
    pstWeb->started = 1;
    return 0;
}

int MAIN_Webserver_Stop(MAIN_WEBSERVER_S* pstWeb)
{
    if (pstWeb == nullptr)
        return -1;
    if (!pstWeb->started)
        return 0;
    int s32Ret = Webserver_stop();
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: Webserver_stop failed with %#x!\n", s32Ret);
        return -1;
    }
    s32Ret = Webserver_DeInit();
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: Webserver_DeInit failed with %#x!\n", s32Ret);
        return -1;
    }
    pstWeb->started = 0;
    return 0;
}
