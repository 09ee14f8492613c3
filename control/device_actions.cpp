// Device actions of the control protocol: show the box ("device showme"),
// return to the factory settings and restart ("device factory"), one packet
// of a firmware upload ("update rx" / "update tx"), the display's EDID ("edid
// get", also the web bridge) and RS-232 bytes from the network to the user
// port ("serial data").
//
// Runs on "protocolServer" (the EDID also on the web bridge's thread). Show-me
// and factory reset hand their work to the LED and display threads through
// their own requests; the upload blocks the server thread for the whole
// check and flash write after the last packet. The default EDID is a
// constant built at compile time with its checksums.
#include "Media/hi_media.h"
#include "Protocol/device_records.h"
#include "config/main_config.h"
#include "control/app_callbacks.h"
#include "core/main_log.h"
#include "peripheral/gpio.h"
#include "peripheral/key_menu.h"
#include "peripheral/lcd.h"
#include "peripheral/led.h"
#include "peripheral/uart.h"
#include "peripheral/watchdog.h"
#include "system/threads.h"
#include "system/upgrade.h"

#include <array>
#include <cstring>

namespace {

constexpr int SHOWME_BLINKS = 75;
// What the media layer may deliver: up to four EDID blocks.
constexpr uint32_t EDID_READ_LEN = 512;
constexpr size_t EDID_BLOCK = 128;

using Block = std::array<uint8_t, EDID_BLOCK>;

// One detailed timing descriptor (18 bytes) from the timing's figures:
// pixel clock in 10 kHz, active and blanking pixels and lines, sync offset and
// width, image size in mm; progressive, digital separate sync, both
// polarities positive (the CEA-861 values of the formats used here).
struct Timing {
    uint16_t clock;
    uint16_t hActive, hBlank, vActive, vBlank;
    uint16_t hSyncOffset, hSyncWidth, vSyncOffset, vSyncWidth;
    uint16_t hMm, vMm;
};

constexpr void put_timing(Block& b, size_t at, const Timing& t)
{
    b[at + 0] = static_cast<uint8_t>(t.clock & 0xFF);
    b[at + 1] = static_cast<uint8_t>(t.clock >> 8);
    b[at + 2] = static_cast<uint8_t>(t.hActive & 0xFF);
    b[at + 3] = static_cast<uint8_t>(t.hBlank & 0xFF);
    b[at + 4] = static_cast<uint8_t>(((t.hActive >> 8) << 4) | (t.hBlank >> 8));
    b[at + 5] = static_cast<uint8_t>(t.vActive & 0xFF);
    b[at + 6] = static_cast<uint8_t>(t.vBlank & 0xFF);
    b[at + 7] = static_cast<uint8_t>(((t.vActive >> 8) << 4) | (t.vBlank >> 8));
    b[at + 8] = static_cast<uint8_t>(t.hSyncOffset & 0xFF);
    b[at + 9] = static_cast<uint8_t>(t.hSyncWidth & 0xFF);
    b[at + 10] = static_cast<uint8_t>(((t.vSyncOffset & 0xF) << 4) | (t.vSyncWidth & 0xF));
    b[at + 11] = static_cast<uint8_t>(((t.hSyncOffset >> 8) << 6) | ((t.hSyncWidth >> 8) << 4) |
                                      ((t.vSyncOffset >> 4) << 2) | (t.vSyncWidth >> 4));
    b[at + 12] = static_cast<uint8_t>(t.hMm & 0xFF);
    b[at + 13] = static_cast<uint8_t>(t.vMm & 0xFF);
    b[at + 14] = static_cast<uint8_t>(((t.hMm >> 8) << 4) | (t.vMm >> 8));
    b[at + 15] = 0; // no borders
    b[at + 16] = 0;
    b[at + 17] = 0x1E; // progressive, digital separate sync, +hsync, +vsync
}

constexpr Timing k1080p60{14850, 1920, 280, 1080, 45, 88, 44, 4, 5, 890, 500};
constexpr Timing k1080p50{14850, 1920, 720, 1080, 45, 528, 44, 4, 5, 890, 500};
constexpr Timing k720p60{7425, 1280, 370, 720, 30, 110, 40, 5, 5, 890, 500};
constexpr Timing k720p50{7425, 1280, 700, 720, 30, 440, 40, 5, 5, 890, 500};

constexpr void put_bytes(Block& b, size_t at, std::initializer_list<uint8_t> bytes)
{
    for (uint8_t v : bytes)
        b[at++] = v;
}

// The last byte makes the block sum to 0 modulo 256.
constexpr void put_checksum(Block& b)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < EDID_BLOCK; ++i)
        sum += b[i];
    b[EDID_BLOCK - 1] = static_cast<uint8_t>((256 - sum % 256) % 256);
}

// Manufacturer letters: three 5-bit codes ('A' = 1), big-endian.
constexpr uint16_t pnp_id(char a, char b, char c)
{
    return static_cast<uint16_t>(((a - '@') << 10) | ((b - '@') << 5) | (c - '@'));
}

// Standard timing at 60 Hz: horizontal pixels / 8 - 31, then the aspect in
// the top two bits (00 16:10, 01 4:3, 10 5:4, 11 16:9) and refresh - 60.
enum Aspect : uint8_t { A16_10 = 0x00, A4_3 = 0x40, A5_4 = 0x80, A16_9 = 0xC0 };
constexpr void put_standard(Block& b, size_t at, uint16_t hActive, Aspect aspect)
{
    b[at] = static_cast<uint8_t>(hActive / 8 - 31);
    b[at + 1] = aspect; // 60 Hz
}

constexpr Block make_base_block()
{
    Block b{};
    put_bytes(b, 0, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00});
    constexpr uint16_t id = pnp_id('J', 'Q', 'M');
    put_bytes(b, 8, {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)});
    put_bytes(b, 10, {0x01, 0x00});             // product code 1
    put_bytes(b, 12, {0x01, 0x00, 0x00, 0x00}); // serial number 1
    put_bytes(b, 16, {32, 2018 - 1990});        // week, year
    put_bytes(b, 18, {0x01, 0x03});             // EDID 1.3
    b[20] = 0x80;                               // digital input
    put_bytes(b, 21, {89, 50});                 // maximum image size, cm
    b[23] = 220 - 100;                          // gamma 2.2
    b[24] = 0x0A;                               // RGB colour, preferred timing in the first descriptor
    // Chromaticity of sRGB primaries and D65 white, 10-bit fractions.
    put_bytes(b, 25, {0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54});
    put_bytes(b, 35, {0x21, 0x08, 0x00}); // 640x480, 800x600, 1024x768 at 60 Hz
    put_standard(b, 38, 1920, A16_9);
    put_standard(b, 40, 1600, A4_3);
    put_standard(b, 42, 1280, A16_9);
    put_standard(b, 44, 1280, A16_10);
    put_standard(b, 46, 1280, A5_4);
    put_standard(b, 48, 1280, A4_3);
    put_bytes(b, 50, {0x01, 0x01, 0x01, 0x01}); // unused
    put_timing(b, 54, k1080p60);
    put_timing(b, 72, k1080p50);
    put_bytes(b, 90, {0x00, 0x00, 0x00, 0xFC, 0x00, 'R', 'O', ' ', 'R', 'a', 'd', 'a', 'r', 'a', 'z', 'e', 0x0A, 0x20});
    // Range limits: 49-71 Hz vertical, 30-68 kHz horizontal, 150 MHz.
    put_bytes(b, 108,
              {0x00, 0x00, 0x00, 0xFD, 0x00, 49, 71, 30, 68, 150 / 10, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20});
    b[126] = 1; // one extension block
    put_checksum(b);
    return b;
}

constexpr Block make_cea_block()
{
    Block b{};
    // Tag, revision 3; byte 2 (where the detailed timings start) is set below;
    // underscan, basic audio, YCbCr 4:4:4 and 4:2:2, four native timings.
    put_bytes(b, 0, {0x02, 0x03, 0x00, 0xF4});
    size_t at = 4;
    // Video data block: VIC 16 native, then 31, 34, 33, 32, 4, 19, 18, 17, 3, 2, 1.
    put_bytes(b, at, {0x40 | 12, 0x80 | 16, 31, 34, 33, 32, 4, 19, 18, 17, 3, 2, 1});
    at += 13;
    // Audio data block: linear PCM, 2 channels, 48 kHz, 16, 20 and 24 bits.
    put_bytes(b, at, {0x20 | 3, (1 << 3) | (2 - 1), 0x04, 0x07});
    at += 4;
    // Speaker allocation: front left and right.
    put_bytes(b, at, {0x80 | 3, 0x01, 0x00, 0x00});
    at += 4;
    // HDMI vendor-specific block: physical address 1.0.0.0; AI, 36-bit and
    // 30-bit deep colour, deep colour in YCbCr 4:4:4; TMDS clock 150 MHz.
    put_bytes(b, at, {0x60 | 7, 0x03, 0x0C, 0x00, 0x10, 0x00, 0x80 | 0x20 | 0x10 | 0x08, 150 / 5});
    at += 8;
    b[2] = static_cast<uint8_t>(at);
    put_timing(b, at, k1080p60);
    put_timing(b, at + 18, k1080p50);
    put_timing(b, at + 36, k720p60);
    put_timing(b, at + 54, k720p50);
    put_checksum(b);
    return b;
}

constexpr Block kDefaultBase = make_base_block();
constexpr Block kDefaultCea = make_cea_block();
static_assert(kDefaultBase[8] == 0x2A && kDefaultBase[9] == 0x2D, "JQM");
static_assert(kDefaultCea[2] == 33, "the timings follow the four data blocks");

} // namespace

int Main_Protocolserver_onshowme(void* pUser)
{
    (void)pUser;
    LedBlink(SHOWME_BLINKS);
    g_bKeyActive = 1;
    LcdShow(LCD_EVENT_BLINKTXID, 0);
    return 0;
}

// The one factory reset of the box, as the front key's long press does it.
int Main_Protocolserver_onreset(void* pUser)
{
    (void)pUser;
    return MAIN_FactoryReset();
}

int Main_Protocolserver_onImageRecv(void* pUser, PROTOCOL_IMAGE_PACKET_S* pstPacket)
{
    (void)pUser;
    UpdatePacket_S stPacket{};
    stPacket.u16Magic = UPDATE_PACKET_MAGIC;
    if (pstPacket->count == PROTOCOL_IMAGE_FIRST)
        stPacket.u8Flag = UPDATE_FLAG_FIRST;
    else if (pstPacket->count == PROTOCOL_IMAGE_LAST)
        stPacket.u8Flag = UPDATE_FLAG_LAST;
    else
        stPacket.u8Flag = UPDATE_FLAG_MIDDLE;
    // count - 1 cut to 16 bits, in unsigned arithmetic (any count is allowed).
    stPacket.u16Seq = static_cast<uint16_t>(static_cast<uint32_t>(pstPacket->count) - 1u);
    stPacket.u32Length = static_cast<uint32_t>(pstPacket->length);
    stPacket.pData = pstPacket->data;
    // Each sender's upload is a transfer of its own.
    const UPGRADE_CHANNEL_S stChannel = Upgrade_SenderChannel(pstPacket->u32SenderIp, pstPacket->u16SenderPort);
    int ret = ImageRecvOn(&stChannel, &stPacket, MAIN_StopAll, UPDATE_KIND_FIRMWARE);
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: ImageRecv failed with %#x!\n", static_cast<unsigned>(ret));
        return -1;
    }
    if (stPacket.u8Flag == UPDATE_FLAG_LAST)
        MAIN_Gpio_ResetPulse();
    return 0;
}

// The callers' buffers hold at least 256 bytes ("edid get" exactly that):
// the first 256 bytes of the display's EDID are handed over, never more.
int Main_Protocolserver_ongetEdid(void* pUser, uint8_t* pu8Edid)
{
    (void)pUser;
    MAIN_Log_Printf("[%s]: %s\n", "Main_Protocolserver_ongetEdid");
    uint32_t u32Len = 0;
    uint8_t au8Edid[EDID_READ_LEN] = {0};
    if (HI_Media_Vo_GetEdid(0, &u32Len, au8Edid) != 0 || static_cast<int32_t>(u32Len) < 1) {
        MAIN_Log_Printf("[%s]: HI_Media_Vo_GetEdid failed,use default\n");
        memcpy(au8Edid, kDefaultBase.data(), EDID_BLOCK);
        memcpy(au8Edid + EDID_BLOCK, kDefaultCea.data(), EDID_BLOCK);
        u32Len = PROTOCOL_EDID_LEN;
    }
    // Bytes past a shorter EDID are the zeros of the read buffer.
    memcpy(pu8Edid, au8Edid, PROTOCOL_EDID_LEN);
    return 0;
}

int Main_Protocolserver_onsetSerialData(void* pUser, uint8_t* pu8Data, uint8_t u8Len)
{
    (void)pUser;
    int ret = MAIN_Uart_SendData(&g_stUartUser, pu8Data, u8Len);
    if (ret != 0)
        MAIN_Log_Printf("[%s]: MAIN_Uart_SendData failed with %#x!\n", static_cast<unsigned>(ret));
    return 0;
}
