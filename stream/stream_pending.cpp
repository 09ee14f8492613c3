// The stream state machine, the no-signal picture and the snapshots are not
// in this build yet: their records exist with their start values and their
// start functions start no thread.
#include "core/main_log.h"
#include "stream/osd.h"
#include "stream/snapshot.h"
#include "stream/stream.h"

std::atomic<int32_t> g_enStreamState{0};
std::atomic<int32_t> g_bStreamUp{0};
std::atomic<int32_t> g_bStreamOk{0};
std::atomic<int32_t> g_enOsdStream{0};
std::atomic<int32_t> g_bPlaying{0};
std::atomic<int32_t> g_bNewDevId{0};
std::mutex g_MatrixMutex;
std::atomic<int32_t> g_bNoSignalPic{0};
std::atomic<int32_t> g_bShowIpInfo{0};
MAIN_SRC_INFO_S g_stSrcInfo;
MAIN_STREAM_REQ_S g_stStreamReq;
std::mutex g_StreamReqMutex;

int MAIN_Stream_Start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_Snapshot_start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}
