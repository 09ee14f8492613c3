// The web data procedure: one entry for the web front end's inputs.
#include "system/web/web_bridge.h"

int MAIN_Webserver_DataProc(int s32Code, const char* pData, int s32Length, char* pReply)
{
    (void)s32Code;
    (void)pData;
    (void)s32Length;
    (void)pReply;
    return 0;
}
