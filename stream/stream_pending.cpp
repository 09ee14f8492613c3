// The stream playback is not in this build yet: its records exist with their
// start values and its start functions start no thread. The output rebuild
// records each call in "$RX_ROOT/.host/calls.log" and keeps the new timing in
// the context, as the real one does.
#include "core/main_log.h"
#include "platform/host_root.h"
#include "stream/media_ctrl.h"
#include "stream/osd.h"
#include "stream/snapshot.h"
#include "stream/stream.h"

#include <string>

std::atomic<int32_t> g_enStreamState{0};
std::atomic<int32_t> g_bStreamUp{0};
std::atomic<int32_t> g_bStreamOk{0};
std::atomic<int32_t> g_bHdmiConnected{0};
std::atomic<int32_t> g_bNoSignalPic{0};
std::atomic<int32_t> g_bShowIpInfo{0};
MAIN_MEDIA_ATTR_S g_stMediaAttr;
MAIN_SRC_INFO_S g_stSrcInfo;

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

int32_t MAIN_Media_ScaleToVoSync(int32_t s32Index)
{
    static const int32_t s_as32Codes[20] = {12, 12, 11, 6, 5, 4, 8, 7, 13, 14, 15, 16, 17, 21, 18, 19, 20, 24, 22, 25};
    return (s32Index >= 1 && s32Index <= 19) ? s_as32Codes[s32Index] : 12;
}

int MAIN_Media_VO_Rebuild(MAIN_MEDIA_ATTR_S* pstMedia, int32_t s32IntfSync)
{
    HOST_Record("calls.log", "MAIN_Media_VO_Rebuild " + std::to_string(s32IntfSync));
    pstMedia->enVoIntfSync = s32IntfSync;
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
