// The video-wall callbacks: enter a wall as one of its tiles ("vw set"), set
// the displays' bezel sizes ("vw set bezel") and leave the wall ("vw
// remove"). They only change the wall record of the configuration and arm
// the delayed save; the stream thread reads the record on its own thread and
// follows (source, crop).
//
// Runs on "protocolServer". The record is written holding g_MatrixMutex (the
// stream thread's lock for the selection) and then g_ConfigMutex
// (MAIN_SelectionLock); the save is armed with neither held.
//
// The crop divides by the column and row counts and by the outer sizes and
// counts tiles from 1, so a wall of 1..9 columns and rows, a position inside
// it and outer sizes above 0 are the only values taken: anything else is
// refused (-1, "failure") and changes nothing, so no setting can make the
// playback divide by zero or crop outside the picture. The wall's source id
// is taken only in a form that names a source (Protocol/source_id.h), as
// every other source setter takes it: any other text is refused before it
// could blank the wall and reach the ini file.
#include "Protocol/device_records.h"
#include "Protocol/source_id.h"
#include "config/main_config.h"
#include "control/app_callbacks.h"
#include "control/source_select.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "stream/stream.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int32_t WALL_SIDE_MAX = 9;
// "vw set" starts a wall without bezel compensation: view and outer alike.
constexpr int32_t WALL_NO_BEZEL = 1000;

} // namespace

int Main_Protocolserver_onsetVideoWall(void* pUser, PROTOCOL_VIDEOWALL_S* pstWall)
{
    (void)pUser;
    const int32_t column = pstWall->column;
    const int32_t row = pstWall->row;
    if (column > WALL_SIDE_MAX || row > WALL_SIDE_MAX) {
        MAIN_Log_Printf("[%s]: max [column,row]=[9,9] (%d,%d)", column, row);
        return -1;
    }
    // A count below 1 leaves no place for x or y and fails here too.
    if (pstWall->x < 1 || pstWall->x > column || pstWall->y < 1 || pstWall->y > row) {
        MAIN_Log_Printf("[%s]: param err! [column,row]=[%d,%d] [x,y]=[%d,%d]", column, row, pstWall->x, pstWall->y);
        return -1;
    }
    if (MAIN_Source_IdRefused(__func__, pstWall->txid, sizeof pstWall->txid))
        return -1;
    const int32_t s32TxId = atoi(pstWall->txid);
    {
        MAIN_SelectionLock lock;
        MAIN_VIDEOWALL_S& wall = g_stConfigAttr.stVideoWall;
        wall.width = pstWall->wigth;
        wall.height = pstWall->height;
        wall.horcut = pstWall->horcut;
        wall.vercut = pstWall->vercut;
        wall.row = row;
        wall.column = column;
        wall.x = pstWall->x;
        wall.y = pstWall->y;
        wall.viewwidth = wall.outerwidth = wall.viewheight = wall.outerheight = WALL_NO_BEZEL;
        MAIN_Log_Printf("[%s]: vw->txid %d", s32TxId);
        g_stConfigAttr.stManual.s32ID_TX = s32TxId;
        wall.valid = 1;
        memset(wall.id, 0, sizeof wall.id);
        MAIN_StrCopy(wall.id, pstWall->txid);
        CONFIG_MATRIX_SRC_S& matrix_src = g_stConfigAttr.stVideoMatrix;
        matrix_src.valid = 0;
        memset(matrix_src.id, 0, sizeof matrix_src.id);
        MAIN_StrCopy(matrix_src.id, PROTOCOL_SOURCE_NONE);
    }
    MAIN_CONFIG_Update();
    return 0;
}

int Main_Protocolserver_onsetVideoWallBezel(void* pUser, PROTOCOL_VIDEOWALL_BEZEL_S* pstBezel)
{
    (void)pUser;
    MAIN_Log_Printf("[%s]: view_width %d outer_width %d", pstBezel->view_width, pstBezel->outer_width);
    MAIN_Log_Printf("[%s]: view_height %d outer_height %d", pstBezel->view_height, pstBezel->outer_height);
    MAIN_Log_Printf("[%s]: deviceid %s", pstBezel->deviceid);
    if (pstBezel->outer_width < 1 || pstBezel->outer_height < 1) {
        MAIN_Log_Printf("[%s]: param err! outer_width %d outer_height %d\n", pstBezel->outer_width,
                        pstBezel->outer_height);
        return -1;
    }
    {
        MAIN_SelectionLock lock;
        MAIN_VIDEOWALL_S& wall = g_stConfigAttr.stVideoWall;
        wall.viewwidth = pstBezel->view_width;
        wall.outerwidth = pstBezel->outer_width;
        wall.viewheight = pstBezel->view_height;
        wall.outerheight = pstBezel->outer_height;
    }
    MAIN_CONFIG_Update();
    return 0;
}

int Main_Protocolserver_onremoveVideoWall(void* pUser)
{
    (void)pUser;
    {
        MAIN_SelectionLock lock;
        MAIN_VIDEOWALL_S& wall = g_stConfigAttr.stVideoWall;
        wall.valid = 0;
        memset(wall.id, 0, sizeof wall.id);
        MAIN_StrCopy(wall.id, PROTOCOL_SOURCE_NONE);
    }
    MAIN_CONFIG_Update();
    return 0;
}
