// The upgrade TCP server (see upgrade_server.h).
//
// Threads: the callbacks run on the library's "TcpSrvThread", one message at
// a time; start and stop come from the start-up sequence (and tests). The
// transfer state lives in the upgrade receiver, which keeps one transfer per
// connection (the connection of its first piece) against every other channel.
// Owns nothing beyond what the library owns.
#include "system/upgrade_server.h"

#include "config/config_attr.h"
#include "config/main_config.h"
#include "core/lock_order.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "peripheral/mcu.h"
#include "peripheral/tcp_server.h"
#include "peripheral/uart.h"
#include "system/upgrade.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr char kFirmwareFailed[] = "Firmware upgrade failed!";
constexpr char kFirmwareFinished[] = "Firmware upgrade finish!";
constexpr char kPictureFailed[] = "Picture upgrade failed!";
constexpr char kPictureFinished[] = "Picture upgrade finish!";
constexpr char kUploadedPicture[] = "CTRL_Upload.jpg";
constexpr uint8_t kIrData = 0x20;
constexpr uint8_t kIrNotData = 0x10;

// The reply text, without a terminator.
template <size_t N> int reply(int32_t s32Fd, const char (&text)[N])
{
    return do_send_out(s32Fd, reinterpret_cast<const uint8_t*>(text), static_cast<int32_t>(N - 1));
}

UpdatePacket_S piece(uint8_t u8Type, const uint8_t* pu8Data, int32_t s32Len)
{
    UpdatePacket_S stPacket{};
    stPacket.u16Magic = UPDATE_PACKET_MAGIC;
    stPacket.u8Flag = (u8Type & UPGRADE_MSG_FIRST) != 0  ? UPDATE_FLAG_FIRST
                      : (u8Type & UPGRADE_MSG_LAST) != 0 ? UPDATE_FLAG_LAST
                                                         : UPDATE_FLAG_MIDDLE;
    stPacket.u16Seq = 0;
    stPacket.u32Length = static_cast<uint32_t>(s32Len);
    stPacket.pData = pu8Data;
    return stPacket;
}

// The uploaded picture becomes the configured back image.
void use_uploaded_picture()
{
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        memset(g_stConfigAttr.stDevAttr.backimage, 0, sizeof g_stConfigAttr.stDevAttr.backimage);
        MAIN_StrCopy(g_stConfigAttr.stDevAttr.backimage, kUploadedPicture);
    }
    if (MAIN_CONFIG_Update() != 0) {
        printf("MAIN_CONFIG_Update failed!\n");
        fflush(stdout);
    }
}

} // namespace

int MAIN_TcpServer_start(int s32Port)
{
    const int s32Init = TcpServer_Init();
    const int s32Reg = TcpServer_RegisterProc(MAIN_TcpServer_OnRecv);
    const int s32Start = TcpServer_Start(s32Port);
    if (s32Init != 0 || s32Reg != 0 || s32Start != 0) {
        MAIN_Log_Printf("[%s]: TcpServer start failed!\n");
        return -1;
    }
    return 0;
}

int MAIN_TcpServer_stop(void)
{
    const int s32Stop = TcpServer_Stop();
    const int s32Deinit = TcpServer_Deinit();
    if (s32Stop != 0 || s32Deinit != 0) {
        MAIN_Log_Printf("[%s]: TcpServer stop failed!\n");
        return -1;
    }
    return 0;
}

int MAIN_TcpServer_OnRecv(int32_t s32Fd, uint8_t u8Type, uint8_t* pu8Data, int32_t s32Len)
{
    const bool bFirmware = (u8Type & UPGRADE_MSG_FIRMWARE) != 0;
    if (!bFirmware && (u8Type & UPGRADE_MSG_PICTURE) == 0)
        return 0;
    if (s32Len < 0 || (pu8Data == nullptr && s32Len > 0))
        return -1;
    const UpdatePacket_S stPacket = piece(u8Type, pu8Data, s32Len);
    const UPGRADE_CHANNEL_S stChannel = Upgrade_TcpChannel(s32Fd);
    const int ret =
        ImageRecvOn(&stChannel, &stPacket, MAIN_StopAll, bFirmware ? UPDATE_KIND_FIRMWARE : UPDATE_KIND_PICTURE);
    if (ret != 0) {
        // Outside input can make every piece fail: the line is rate-limited.
        if (bFirmware) {
            MAIN_Log_Limited("[%s]: ImageRecv failed with %#x!\n", static_cast<unsigned>(ret));
            reply(s32Fd, kFirmwareFailed);
        } else {
            MAIN_Log_Limited("[%s]: Picture failed with %#x!\n", static_cast<unsigned>(ret));
            reply(s32Fd, kPictureFailed);
        }
        return -1;
    }
    if (stPacket.u8Flag != UPDATE_FLAG_LAST)
        return 0;
    if (bFirmware)
        return reply(s32Fd, kFirmwareFinished) == 0 ? 0 : -1;
    if (reply(s32Fd, kPictureFinished) != 0)
        return -1;
    use_uploaded_picture();
    return 0;
}

int MAIN_TcpServer_OnIrData(int32_t s32Fd, uint8_t u8Type, uint8_t* pu8Data, int32_t s32Len)
{
    (void)s32Fd;
    if ((u8Type & kIrData) != 0 && (u8Type & kIrNotData) == 0) {
        const int ret = MAIN_Ir_SendData(&g_stIr, pu8Data, s32Len);
        if (ret != 0)
            MAIN_Log_Printf("[%s]: MAIN_Ir_SendData failed with %#x!\n", static_cast<unsigned>(ret));
    }
    return 0;
}
