// The upgrade receiver and writer: takes a firmware image or a boot picture
// as a sequence of packets from whichever channel carries it (the upgrade TCP
// server, the control protocol's "update rx" / "update tx", the web upload),
// assembles a firmware image in "/tmp/upgrade/webupdate.bin" and a picture in
// memory, checks a firmware file and writes it to the flash partitions its
// record lists, or installs the picture as the boot picture. A file the web
// front end leaves in "/tmp/upgrade/" is scanned by MAIN_Upgrade_CheckDir and
// written by the thread "Upgrade".
//
// One transfer at a time: a transfer belongs to the channel of its first
// packet (a TCP connection, a control-protocol sender, the web, the upload
// folder). A packet of any other channel is refused while the transfer lives,
// unless it has been idle for UPGRADE_IDLE_MS or its TCP connection is
// closed; the folder scan leaves "webupdate.bin" alone and finds nothing
// while a packet transfer runs.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint16_t UPDATE_PACKET_MAGIC = 0xEFFE;
// u8Flag: the packet's place in the transfer.
constexpr uint8_t UPDATE_FLAG_FIRST = 0x00;
constexpr uint8_t UPDATE_FLAG_MIDDLE = 0x20;
constexpr uint8_t UPDATE_FLAG_LAST = 0x80;

enum UPDATE_KIND_E {
    UPDATE_KIND_FIRMWARE = 0,
    UPDATE_KIND_PICTURE = 1,
};

// One piece of a transfer, built by the caller and valid for the duration of
// the call; the receiver copies the `u32Length` bytes at `pData` before it
// returns. A packet is a first packet when u8Flag is 0 and u16Seq is 0.
struct UpdatePacket_S {
    uint16_t u16Magic;
    uint8_t u8Flag;
    uint16_t u16Seq;
    uint32_t u32Length;
    const uint8_t* pData;
};

// The stop-all callback a firmware write calls before it writes the flash.
using UPDATE_STOP_FN = int (*)(void);

enum MAIN_UPGRADE_STATE_E {
    MAIN_UPGRADE_IDLE = 0,
    MAIN_UPGRADE_WAITING = 1, // an accepted file in "/tmp/upgrade/" waits for "Upgrade"
    MAIN_UPGRADE_WRITTEN = 2, // that file has been written; the box resets
};
extern std::atomic<int32_t> g_s32UpgradeState;

// The upload folder, the packet transfers' file in it, and the picture files.
constexpr const char* UPGRADE_DIR = "/tmp/upgrade";
constexpr const char* UPGRADE_PACKET_FILE = "/tmp/upgrade/webupdate.bin";
constexpr const char* UPGRADE_PICTURE = "/mnt/mtd/Video-over-IP.jpg";
// A firmware upload never exceeds the flash's flat address space and the
// image record's tail: more cannot be an image, and the folder lives in RAM.
constexpr uint32_t UPGRADE_FILE_MAX = 0x2000000 + 0x10000;
// A transfer idle this long may be taken over by another channel.
constexpr int64_t UPGRADE_IDLE_MS = 60000;

// Who carries a transfer.
enum UPGRADE_CHANNEL_E {
    UPGRADE_CHANNEL_WEB = 0,  // the web upload (ImageRecv without a channel)
    UPGRADE_CHANNEL_TCP,      // one connection to the upgrade TCP server
    UPGRADE_CHANNEL_PROTOCOL, // one sender of "update rx" / "update tx"
    UPGRADE_CHANNEL_FOLDER,   // the upload folder's scan and the "Upgrade" thread
};
struct UPGRADE_CHANNEL_S {
    int32_t enKind;
    uint64_t u64Id; // tells connections or senders of one kind apart
};
// The channel of a TCP connection: its descriptor and its peer's address and
// port, so that a new connection on a reused descriptor is another channel.
UPGRADE_CHANNEL_S Upgrade_TcpChannel(int fd);
// The channel of a control-protocol sender (host byte order).
UPGRADE_CHANNEL_S Upgrade_SenderChannel(uint32_t u32Ip, uint16_t u16Port);

// Takes one packet of kind `enFlag` (UPDATE_KIND_E) from the web channel.
// Returns 0 when the packet is taken, -1 when it is refused or the transfer
// failed; a packet whose magic is not UPDATE_PACKET_MAGIC is refused
// ("UpdatePacket_S head err!"); any other kind: 0 and nothing done.
int ImageRecv(const UpdatePacket_S* pstPacket, UPDATE_STOP_FN pfnStop, int32_t enFlag);
// The same from the channel `pstChannel`.
int ImageRecvOn(const UPGRADE_CHANNEL_S* pstChannel, const UpdatePacket_S* pstPacket, UPDATE_STOP_FN pfnStop,
                int32_t enFlag);
int ImageRecvStart(void);
int JpgRecvStart(void);
// Writes what the transfer under way holds: a picture of `u32Length` bytes of
// the receive buffer, or the firmware file checked last. 0 when written, -1
// when refused or failed. A firmware write ends in a reset of the box, also
// when it fails once the services were stopped (the update marker stays).
int ImageUpdate(uint32_t u32Length, UPDATE_STOP_FN pfnStop, int32_t enFlag);
int ImageUpdateStart(UPDATE_STOP_FN pfnStop, int32_t enFlag);
// The written share of the firmware write under way, 0 to 100. 0.
int ImageGetProgress(uint32_t* pu32Percent);

// Stops the services before a firmware write: the HDMI output, every service
// loop (g_bRunning), the HDMI transceiver thread. 0.
int MAIN_StopAll(void);

// The "Upgrade" thread, which writes the file MAIN_Upgrade_CheckDir accepted.
int UpgradeThread_start(void);
int UpgradeThread_stop(void);
int MAIN_UpgradeThread_start(void);
int MAIN_UpgradeThread_stop(void);
// Scans "/tmp/upgrade/" for a file this box takes; deletes the refused ones.
// 0 when an accepted file waits for the "Upgrade" thread (or already waited),
// 1 when none was found.
int MAIN_Upgrade_CheckDir(void);
// Removes what waits in "/tmp/upgrade/" for a scan, when "SetUpgradeFW" is
// refused: the box goes down, and a file left there would be taken by a later
// scan in place of the front end's next upload. Nothing while a file is
// accepted, a transfer has the folder or a firmware write is under way.
void MAIN_Upgrade_DropUploads(void);

// 1 from the moment a firmware write begins to stop the services: from then
// on it goes on to the reset that ends it, and nothing else may change a
// setting or reset the box (the query of core/firmware_write.h). Reads one
// lock-free atomic, so a signal handler may ask.
int MAIN_Upgrade_Writing(void);
// For the end of the process (a stop signal) or of the box (a reboot or a
// factory reset asked for, through core/firmware_write.h): 0 when no firmware
// write has begun, and from now on none begins (it is refused before anything
// stops); -1 when one is under way: the process must wait for its reset,
// which ends it.
int MAIN_Upgrade_EndProcess(void);

// Seams for tests: the millisecond clock of the idle rule and the flush of the
// file systems before a reset. Null members keep the defaults (monotonic
// clock, sync()); a null record restores both.
struct UPGRADE_SEAM_S {
    int64_t (*pfnNowMs)(void);
    void (*pfnSync)(void);
};
void Upgrade_SetSeam(const UPGRADE_SEAM_S* pstSeam);
