// The HDMI transceiver supervision is not in this build yet: initialising only
// marks the layer, and no "gsvstart" thread is started.
#include "hdmichip/gsv.h"

#include "core/main_log.h"

namespace {
int s_bGsvInit = 0;
}

int GSV_Init(void)
{
    MAIN_Log_NotBuilt();
    s_bGsvInit = 1;
    return 0;
}

int GSV_StartThread(void)
{
    if (!s_bGsvInit)
        return -1;
    MAIN_Log_NotBuilt();
    return 0;
}
