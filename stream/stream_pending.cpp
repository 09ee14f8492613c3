// The stream state machine, the on-screen display and the snapshots are not
// in this build yet: their records exist with their start values and their
// start functions start no thread.
#include "core/main_log.h"
#include "stream/osd.h"
#include "stream/snapshot.h"
#include "stream/stream.h"

std::atomic<int32_t> g_enStreamState{0};
std::atomic<int32_t> g_bStreamUp{0};
std::atomic<int32_t> g_bStreamOk{0};
std::atomic<int32_t> g_bHdmiConnected{0};
std::atomic<int32_t> g_bNoSignalPic{0};
std::atomic<int32_t> g_bShowIpInfo{0};
MAIN_SRC_INFO_S g_stSrcInfo;

int MAIN_Stream_Start(void)
{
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
