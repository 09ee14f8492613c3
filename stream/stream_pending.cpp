// The stream playback is not in this build yet: its records exist with their
// start values and its start functions start no thread.
#include "core/main_log.h"
#include "stream/media_ctrl.h"
#include "stream/osd.h"
#include "stream/snapshot.h"
#include "stream/stream.h"

volatile int32_t g_enStreamState = 0;
volatile int32_t g_bStreamUp = 0;
volatile int32_t g_bStreamOk = 0;
volatile int32_t g_bHdmiConnected = 0;
MAIN_MEDIA_ATTR_S g_stMediaAttr;

int MAIN_Stream_Start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_Media_DefConfig(MAIN_MEDIA_ATTR_S* pstMedia)
{
    *pstMedia = MAIN_MEDIA_ATTR_S{};
    pstMedia->u32MaxWidth = 1920;
    pstMedia->u32MaxHeight = 1200;
    pstMedia->u32SampleRate = 48000;
    return 0;
}

int MAIN_Media_Start(MAIN_MEDIA_ATTR_S* pstMedia)
{
    (void)pstMedia;
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_OSD_Start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_Snapshot_start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}
