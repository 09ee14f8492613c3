// System services that this build does not have yet: the DHCP client, the
// service threads and the upgrade receiver. The start functions start no
// thread; the receiver records each packet it is handed in the host layer's
// record of calls into missing neighbours and writes nothing.
#include "core/main_log.h"
#include "platform/host_root.h"
#include "system/dhcp.h"
#include "system/network.h"
#include "system/threads.h"
#include "system/upgrade.h"

#include <cstdio>

int MAIN_UpgradeThread_start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_Pipe_Start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_TcpServer_start(int s32Port)
{
    (void)s32Port;
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_Misc_Start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_StopAll(void)
{
    return 0;
}

int ImageRecv(const UpdatePacket_S* pstPacket, UPDATE_STOP_FN pfnStop, int32_t enFlag)
{
    (void)pfnStop;
    if (pstPacket->u16Magic != UPDATE_PACKET_MAGIC) {
        MAIN_Log_Printf("[%s]: UpdatePacket_S head err!\n");
        return -1;
    }
    char azLine[96];
    snprintf(azLine, sizeof azLine, "ImageRecv kind %d flag 0x%02x seq %u length %u", static_cast<int>(enFlag),
             static_cast<unsigned>(pstPacket->u8Flag), static_cast<unsigned>(pstPacket->u16Seq),
             static_cast<unsigned>(pstPacket->u32Length));
    HOST_Record("calls.log", azLine);
    return 0;
}
