// The upgrade receiver and writer (see upgrade.h).
//
// Threads: packets arrive on "TcpSrvThread", "protocolServer" and the web
// bridge; "Pipe_Thread" scans the upload folder and reads the progress; the
// thread "Upgrade" writes what the scan accepted. The transfer record below
// says who may work on the receive state: a caller claims it under
// s_TransferMutex, works without the lock (receiving, checking, writing the
// flash may take long, and nobody must wait for that), and hands it back
// under the lock. Whoever holds the claim alone touches the receive state:
// the firmware file's descriptor, its path, the picture buffer and the
// counters (checked against s_stReceiveOwner, which goes with the claim). A
// claim refused is answered at once with the caller's failure.
// Owns: the firmware file while a transfer or a write has it open, the
// "Upgrade" thread.
//
// A firmware image is checked whole before anything stops (record, model,
// sizes, every partition's CRC) on the descriptor that is then written, so
// the file written is the file checked. Each partition written is read back
// from the flash and its CRC compared with what was meant to be written: the
// file's data, except that "param" keeps the box's own serial number and MAC
// in its record (the image's are taken for no box). Once the services are stopped there is
// no way back into a running box: success and failure alike end in a reset,
// after the file systems are flushed; a failure leaves the update marker, so
// that the next start refuses to run on a half-written flash.
//
// Nothing cuts that road short: the record's bResetting (and its copy
// s_bWriting, which the doors that stay open and the stop signals' handler
// read) is set before the stop, and from then on every other reset and every
// setting is refused (core/firmware_write.h), while a stop signal waits for
// the write's own reset. The other way round, a process that has begun to end
// by a stop signal (bEnding) begins no write.
//
// A picture goes to a temporary file beside the boot picture and is renamed
// over it under g_JpgMutex, so neither a reader nor a power cut ever finds it
// torn. It must decode as a JPEG the no-signal channel takes (jpeg_check.h):
// anything else would leave the screen black after the next start, so it is
// answered as a failed upgrade and the old picture stays.
#include "system/upgrade.h"

#include "Media/hi_media.h"
#include "config/main_config.h"
#include "core/box_end.h"
#include "core/firmware_write.h"
#include "core/lock_order.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "core/main_wake.h"
#include "hdmichip/gsv.h"
#include "peripheral/watchdog.h"
#include "platform/host_root.h"
#include "system/flash.h"
#include "system/image.h"
#include "system/jpeg_check.h"
#include "system/startup_services.h"
#include "system/threads.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <new>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

std::atomic<int32_t> g_s32UpgradeState{MAIN_UPGRADE_IDLE};

namespace {

constexpr uint32_t kProgressStep = 1048576;
constexpr uint32_t kReadBackBlock = 65536;
constexpr int kHdmiUnplug = 17;

// Who may work on the receive state.
struct Transfer {
    bool bOwned = false;         // a transfer lives
    UPGRADE_CHANNEL_S stOwner{}; // its channel
    int32_t enKind = 0;          // UPDATE_KIND_E of the transfer
    bool bBusy = false;          // a caller holds the claim
    int64_t s64LastMs = 0;       // when the claim was last handed back
    bool bResetting = false;     // a firmware write stopped the services: the box resets
    bool bEnding = false;        // the process ends (a stop signal): no write begins
};

MAIN_RankedMutex s_TransferMutex{MAIN_LockRank::UPGRADE, "s_TransferMutex"};
Transfer s_stTransfer;
// bResetting for whoever may not take the mutex (a signal handler, every door).
std::atomic<int32_t> s_bWriting{0};
static_assert(std::atomic<int32_t>::is_always_lock_free, "a signal handler reads it");
// The holder of the claim, the one thread that may touch the receive state.
MAIN_ThreadOwner s_stReceiveOwner("the upgrade receive state");

// The receive state: the holder of the claim alone.
HOST_Fd s_fwFd; // the firmware file being received or written
char g_azUpgradeFilepath[512];
uint32_t g_u32JpgRecvLength = 0;
uint32_t s_u32Mark = 0;
std::atomic<uint32_t> g_u32UpgradeMtdAllsize{0};

// The "Upgrade" thread.
MAIN_RankedMutex s_ThreadMutex{MAIN_LockRank::THREAD_CONTROL, "Upgrade start"};
std::thread s_Thread;
std::atomic<int32_t> g_bUpgradeThreadRun{0};
// Woken when a file is accepted for the thread and by its stop. The thread
// serves for the life of the process (it runs the write after the stop-all
// step), so the run flag does not end its wait. Kept for the life of the
// process.
MAIN_Wake& s_Wake = *new MAIN_Wake(false);
// How long the thread waits for an accepted file before it looks again (an
// accepted file and the stop end the wait at once).
constexpr uint32_t kIdleWaitMs = 10000;

int64_t monotonic_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void flush_disks()
{
    sync();
}

std::atomic<int64_t (*)(void)> s_pfnNowMs{monotonic_ms};
std::atomic<void (*)(void)> s_pfnSync{flush_disks};

bool same_channel(const UPGRADE_CHANNEL_S& a, const UPGRADE_CHANNEL_S& b)
{
    return a.enKind == b.enKind && a.u64Id == b.u64Id;
}

// A TCP connection that is closed (its descriptor closed or another
// connection's now) can bring no further packet: its transfer is over.
bool channel_gone(const UPGRADE_CHANNEL_S& stChannel)
{
    return stChannel.enKind == UPGRADE_CHANNEL_TCP &&
           !same_channel(Upgrade_TcpChannel(static_cast<int>(stChannel.u64Id >> 48)), stChannel);
}

// Takes the claim for a packet (or the folder's work) of `enKind` from
// `stChannel`; a first packet starts a transfer of its own, taking over one
// that has been idle long enough. False when the packet must be refused:
// somebody works on the state, the box resets, a written file waits, or the
// transfer under way belongs to another channel.
bool claim(const UPGRADE_CHANNEL_S& stChannel, int32_t enKind, bool bFirst)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_TransferMutex);
    Transfer& t = s_stTransfer;
    const bool bFolder = stChannel.enKind == UPGRADE_CHANNEL_FOLDER;
    if (t.bBusy || t.bResetting || (!bFolder && g_s32UpgradeState.load() != MAIN_UPGRADE_IDLE))
        return false;
    const bool bMine = t.bOwned && same_channel(t.stOwner, stChannel);
    if (t.bOwned && !bMine && s_pfnNowMs.load()() - t.s64LastMs < UPGRADE_IDLE_MS && !channel_gone(t.stOwner))
        return false;
    if (!bFirst && !(bMine && t.enKind == enKind))
        return false;
    if (bFirst) {
        t.bOwned = true;
        t.stOwner = stChannel;
        t.enKind = enKind;
    }
    t.bBusy = true;
    s_stReceiveOwner.Claim();
    return true;
}

// Hands the claim back; `bEnded`: the transfer is over (finished, refused or
// failed) and the next one must begin with a first packet.
void release(bool bEnded)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_TransferMutex);
    s_stReceiveOwner.Release();
    s_stTransfer.bBusy = false;
    s_stTransfer.s64LastMs = s_pfnNowMs.load()();
    if (bEnded)
        s_stTransfer.bOwned = false;
}

// From here on the write goes on to its reset: the doors refuse settings
// and resets, and a stop signal waits for that reset. False when the process
// is ending: a write must not begin that its end would cut short.
bool mark_resetting()
{
    std::lock_guard<MAIN_RankedMutex> lock(s_TransferMutex);
    if (s_stTransfer.bEnding)
        return false;
    s_stTransfer.bResetting = true;
    s_bWriting = 1;
    return true;
}

// Closes the firmware file; `bRemove` deletes it too.
void close_firmware(bool bRemove)
{
    s_stReceiveOwner.Check();
    if (!s_fwFd)
        return;
    s_fwFd.reset();
    if (bRemove && g_azUpgradeFilepath[0] != '\0')
        HOST_RemoveFile(g_azUpgradeFilepath);
}

void log_progress(uint32_t u32Received)
{
    s_stReceiveOwner.Check();
    if (u32Received - s_u32Mark >= kProgressStep) {
        MAIN_Log_Printf("[%s]: #");
        fflush(stdout);
        s_u32Mark = u32Received;
    }
}

// The upload folder may only be one that nobody else can write into: a real
// folder (no link), this process's own, writable by nobody else. Otherwise
// another user could plant or swap the files that get written to the flash.
bool upload_dir_ok(int dirFd)
{
    struct stat st {};
    if (fstat(dirFd, &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return false;
    }
    return true;
}

HOST_Fd open_upload_dir()
{
    HOST_Fd dir(HOST_OpenFile(UPGRADE_DIR, O_RDONLY | O_DIRECTORY));
    if (dir && !upload_dir_ok(dir.get()))
        dir.reset();
    return dir;
}

// A fresh packet file: a stale one (file or link) is removed, the new one made
// exclusively, readable by this process alone.
bool open_packet_file()
{
    s_stReceiveOwner.Check();
    MAIN_StrCopy(g_azUpgradeFilepath, UPGRADE_PACKET_FILE);
    const int err = [] {
        if (!open_upload_dir())
            return errno;
        if (HOST_RemoveFile(UPGRADE_PACKET_FILE) != 0 && errno != ENOENT)
            return errno;
        s_fwFd = HOST_Fd(HOST_OpenFile(UPGRADE_PACKET_FILE, O_RDWR | O_CREAT | O_EXCL, 0600));
        return s_fwFd && fchmod(s_fwFd.get(), 0600) == 0 ? 0 : errno;
    }();
    if (err == 0)
        return true;
    s_fwFd.reset();
    MAIN_Log_Printf("[%s]: fopen %s err! (%s)\n", g_azUpgradeFilepath, strerror(err));
    return false;
}

// Appends one packet's data to the firmware file.
bool append_firmware(const UpdatePacket_S& stPacket)
{
    if (g_u32RecvLength.load() + uint64_t{stPacket.u32Length} > UPGRADE_FILE_MAX) {
        MAIN_Log_Printf("[%s]: Update Length %d err!\n", static_cast<int>(UPGRADE_FILE_MAX));
        return false;
    }
    if (MAIN_WriteAll(s_fwFd.get(), stPacket.pData, stPacket.u32Length) != 0) {
        MAIN_Log_Printf("[%s]: write %s err! (%s)\n", g_azUpgradeFilepath, strerror(errno));
        return false;
    }
    g_u32RecvLength += stPacket.u32Length;
    return true;
}

// One firmware packet under the claim; `*pbEnded` says the transfer is over.
int recv_firmware(const UpdatePacket_S& stPacket, bool bFirst, UPDATE_STOP_FN pfnStop, bool* pbEnded)
{
    log_progress(g_u32RecvLength.load());
    if (bFirst) {
        ImageRecvStart();
        s_u32Mark = 0;
        MAIN_Log_Printf("[%s]: #");
        fflush(stdout);
        if (!open_packet_file() || !append_firmware(stPacket)) {
            close_firmware(true);
            return -1;
        }
        MAIN_Log_Printf("[%s]: %s: fclose\n", "ImageRecv");
        *pbEnded = false;
        return 0;
    }
    if (!append_firmware(stPacket)) {
        close_firmware(true);
        return -1;
    }
    if (stPacket.u8Flag != UPDATE_FLAG_LAST) {
        *pbEnded = false;
        return 0;
    }
    MAIN_Log_Printf("[%s]: \n");
    if (check_upgrade_fd(s_fwFd.get()) != 0) {
        MAIN_Log_Printf("[%s]: check_upgrade_file err!\n");
        close_firmware(true);
        return -1;
    }
    if (ImageUpdate(g_u32RecvLength.load(), pfnStop, UPDATE_KIND_FIRMWARE) != 0) {
        MAIN_Log_Printf("[%s]: Update ImageUpdate err!\n");
        return -1;
    }
    return 0;
}

// One picture packet under the claim.
int recv_picture(const UpdatePacket_S& stPacket, bool bFirst, UPDATE_STOP_FN pfnStop, bool* pbEnded)
{
    uint8_t* pu8Buf = g_pazJpgBuffer.get();
    if (pu8Buf == nullptr)
        return -1;
    log_progress(g_u32JpgRecvLength);
    if (bFirst) {
        JpgRecvStart();
        s_u32Mark = 0;
        MAIN_Log_Printf("[%s]: #");
        fflush(stdout);
    }
    if (uint64_t{g_u32JpgRecvLength} + stPacket.u32Length > IMAGE_JPG_BUF_SIZE) {
        MAIN_Log_Printf("[%s]: Update Length %d err!\n", static_cast<int>(IMAGE_JPG_BUF_SIZE));
        return -1;
    }
    if (stPacket.u32Length > 0)
        memcpy(pu8Buf + g_u32JpgRecvLength, stPacket.pData, stPacket.u32Length);
    g_u32JpgRecvLength += stPacket.u32Length;
    if (bFirst || stPacket.u8Flag != UPDATE_FLAG_LAST) {
        *pbEnded = false;
        return 0;
    }
    MAIN_Log_Printf("[%s]: \n");
    if (ImageUpdate(g_u32JpgRecvLength, pfnStop, UPDATE_KIND_PICTURE) != 0) {
        MAIN_Log_Printf("[%s]: Update ImageUpdate err!\n");
        return -1;
    }
    return 0;
}

int install_picture(uint32_t u32Length)
{
    s_stReceiveOwner.Check();
    MAIN_Log_Printf("[%s]: g_u32JpgRecvLength=%d\n", static_cast<int>(u32Length));
    if (g_pazJpgBuffer == nullptr || u32Length > IMAGE_JPG_BUF_SIZE)
        return -1;
    // A picture the box cannot show is a failed upgrade: the old one stays.
    if (MAIN_BootPicture_Check(g_pazJpgBuffer.get(), u32Length, nullptr, nullptr) != 0)
        return -1;
    if (MAIN_ReplaceFile(UPGRADE_PICTURE, g_pazJpgBuffer.get(), u32Length, 0644, &g_JpgMutex) != 0) {
        const int err = errno;
        MAIN_Log_Printf("[%s]: open %s fail\n", (std::string(UPGRADE_PICTURE) + ".tmp").c_str());
        errno = err;
        perror("open jpg:");
        return -1;
    }
    g_bNoSignalPicReload = 1;
    return 0;
}

// The CRC of the first `u32Len` bytes of a partition as the flash holds them;
// the caller holds g_ParamMutex. False when they cannot be read.
bool flash_crc(const char* pszName, uint32_t u32Len, uint32_t* pu32Crc)
{
    g_ParamMutex.AssertHeld();
    uint32_t u32Start = 0;
    uint32_t u32Size = 0;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kReadBackBlock]);
    if (block == nullptr || FlashGetStartAddrByName(pszName, &u32Start, &u32Size) != 0 || u32Len > u32Size)
        return false;
    uint32_t u32Crc = IMAGE_CRC_SEED;
    for (uint32_t u32Done = 0; u32Done < u32Len;) {
        const uint32_t n = std::min(kReadBackBlock, u32Len - u32Done);
        if (FlashRead(block.get(), u32Start + u32Done, n) != static_cast<int>(n))
            return false;
        u32Crc = getCrc32(u32Crc, block.get(), n);
        u32Done += n;
    }
    *pu32Crc = u32Crc;
    return true;
}

// The record a "param" part's data begins with, with this box's own serial
// number and MAC in place of the image's: they belong to the box, not to the
// image. The caller holds g_ParamMutex. False when either record cannot be
// read (the check made sure the data holds one).
bool param_head(const PartInfo_S& stPart, uint8_t* pu8Head)
{
    g_ParamMutex.AssertHeld();
    uint8_t au8Box[IMAGE_INFO_SIZE];
    if (stPart.pi_datasize < IMAGE_INFO_SIZE ||
        MAIN_PreadUpTo(s_fwFd.get(), pu8Head, IMAGE_INFO_SIZE, stPart.pi_offset) !=
            static_cast<long>(IMAGE_INFO_SIZE) ||
        ImageParamRead(au8Box, sizeof au8Box) != 0) {
        MAIN_Log_Printf("[%s]: read parm record err!\n");
        return false;
    }
    memcpy(pu8Head + II_SN, au8Box + II_SN, IMAGE_TEXT_LEN);
    memcpy(pu8Head + II_MAC, au8Box + II_MAC, IMAGE_TEXT_LEN);
    return true;
}

// Writes one enabled entry's data to its partition and reads it back.
bool write_part(int s32Index, const PartInfo_S& stPart)
{
    const IMAGE_TEXT_S name = ImageText(stPart.pi_mtdname);
    MAIN_Log_Printf("[%s]: start update part %d %s\n", s32Index, name.az);
    const uint32_t u32Crc = getFdCrc32(IMAGE_CRC_SEED, stPart.pi_offset, stPart.pi_datasize, s_fwFd.get());
    MAIN_Log_Printf("[%s]: u32Crc %x pi_crc %x\n", u32Crc, stPart.pi_crc);
    if (u32Crc != stPart.pi_crc) {
        MAIN_Log_Printf("[%s]: Image %s crc err!\n", name.az);
        return false;
    }
    MAIN_Log_Printf("[%s]: flash write offset %x addr %x size %x datasize %x\n", stPart.pi_offset, stPart.pi_addr,
                    stPart.pi_size, stPart.pi_datasize);
    std::lock_guard<MAIN_RankedMutex> lock(g_ParamMutex);
    // What the partition must read back as: the file's data, or for "param"
    // the data with the box's own record head, whose CRC is no longer pi_crc.
    uint8_t au8Head[IMAGE_INFO_SIZE];
    uint32_t u32HeadLen = 0;
    uint32_t u32Want = stPart.pi_crc;
    if (strcmp(name.az, IMAGE_PARAM_PART) == 0) {
        if (!param_head(stPart, au8Head))
            return false;
        u32HeadLen = IMAGE_INFO_SIZE;
        u32Want = getFdCrc32(getCrc32(IMAGE_CRC_SEED, au8Head, u32HeadLen), stPart.pi_offset + u32HeadLen,
                             stPart.pi_datasize - u32HeadLen, s_fwFd.get());
    }
    if (FlashEraseAndWriteByFdHead(name.az, stPart.pi_offset, stPart.pi_datasize, s_fwFd.get(), au8Head, u32HeadLen) !=
        0)
        return false;
    uint32_t u32Back = 0;
    const bool bRead = flash_crc(name.az, stPart.pi_datasize, &u32Back);
    if (!bRead || u32Back != u32Want) {
        MAIN_Log_Printf("[%s]: read back %s crc %x want %x err!\n", name.az, u32Back, u32Want);
        return false;
    }
    return true;
}

// The end of every firmware write that got past the stop: the box cannot go
// back to running, so it resets once the file systems are flushed. The
// settings were written before the first partition (MAIN_CONFIG_FlushLast),
// and nothing writes them since: the reboot's own flush finds saving closed.
void reset_box(bool bByWatchdog)
{
    s_pfnSync.load()();
    if (bByWatchdog) {
        // The main loop stops feeding; the watchdog resets the box.
        WdtSetTimeout(3);
        g_bWdtStopFeed = 1;
    } else {
        WdtReboot();
    }
}

int write_firmware(UPDATE_STOP_FN pfnStop)
{
    s_stReceiveOwner.Check();
    MAIN_Log_Printf("[%s]: g_u32RecvLength=%d\n", static_cast<int>(g_u32RecvLength.load()));
    if (g_pazHeadBuffer == nullptr || !s_fwFd) {
        MAIN_Log_Printf("[%s]: Image parm magic err!\n");
        return -1;
    }
    ImageInfo_S info{};
    ImageInfo_Decode(g_pazHeadBuffer.get(), &info);
    if (info.ii_magic != IMAGE_MAGIC) {
        MAIN_Log_Printf("[%s]: Image parm magic err!\n");
        return -1;
    }
    MAIN_Log_Printf("[%s]: ### Update Image Info:\n");
    MAIN_Log_Printf("[%s]: name: %s\n", ImageText(info.ii_name).az);
    MAIN_Log_Printf("[%s]: version: %d.%d\n", static_cast<int>(info.ii_version >> 8 & 0xFF),
                    static_cast<int>(info.ii_version & 0xFF));
    MAIN_Log_Printf("[%s]: size:%d\n", static_cast<int>(info.ii_size));
    MAIN_Log_Printf("[%s]: UpgradeFilepath %s\n", g_azUpgradeFilepath);
    if (getCrc32(IMAGE_CRC_SEED, g_pazHeadBuffer.get(), II_CRC) != info.ii_crc) {
        MAIN_Log_Printf("[%s]: Image parm crc err!\n");
        return -1;
    }

    // Marked before the stop: a door that stays open refuses from the moment
    // the services begin to go.
    if (!mark_resetting()) {
        MAIN_Log_Printf("[%s]: the decoder stops or the box resets: the image is not written\n");
        // Nor left for a scan after the reset to take in place of a later
        // upload.
        close_firmware(true);
        return -1;
    }
    if (pfnStop != nullptr)
        pfnStop();
    WdtSetTimeout(150);
    // A setting made just before the upload is still waiting for its save,
    // which the stop holds back; written now, with nothing left to change it,
    // and never again: the partitions may lie under the file's file system.
    MAIN_CONFIG_FlushLast();
    char azModel[32] = {0};
    getModel(azModel, sizeof azModel);
    char azBoxModel[sizeof g_azModel] = {0};
    MAIN_Model_Get(azBoxModel, sizeof azBoxModel);
    if (strncmp(azModel, azBoxModel, sizeof azModel) == 0)
        MAIN_Save_bootlogo();
    if (MAIN_Update_Mark(1) != 0)
        MAIN_Log_Printf("[%s]: MAIN_Update_Mark failed! (%s)\n", strerror(errno));

    FlashResetWriteCount();
    g_u32UpgradeMtdAllsize = 0;
    for (int i = 0; i < IMAGE_PARTS; ++i) {
        const PartInfo_S& part = info.ii_part[i];
        if (part.pi_enable == 0)
            continue;
        const IMAGE_TEXT_S name = ImageText(part.pi_mtdname);
        MAIN_Log_Printf("[%s]: cal update part %d %s\n", i, name.az);
        uint32_t u32Start = 0;
        uint32_t u32Size = 0;
        FlashGetStartAddrByName(name.az, &u32Start, &u32Size);
        g_u32UpgradeMtdAllsize += u32Size;
        MAIN_Log_Printf("[%s]: s32MtdSize %x,g_u32UpgradeMtdAllsize %x\n", u32Size, g_u32UpgradeMtdAllsize.load());
    }
    for (int i = 0; i < IMAGE_PARTS; ++i) {
        if (info.ii_part[i].pi_enable != 0 && !write_part(i, info.ii_part[i])) {
            // The marker stays: the next start refuses a half-written flash.
            MAIN_Log_Printf("[%s]: update failed: the box resets\n");
            close_firmware(true);
            reset_box(false);
            return -1;
        }
    }
    MAIN_Update_Mark(0);
    MAIN_Log_Printf("[%s]: ### update end!\n");
    reset_box(g_s32UpgradeState.load() != MAIN_UPGRADE_IDLE);
    close_firmware(true);
    return 0;
}

// The "Upgrade" thread's write of the file the folder scan accepted.
void write_waiting_file()
{
    if (!claim(UPGRADE_CHANNEL_S{UPGRADE_CHANNEL_FOLDER, 0}, UPDATE_KIND_FIRMWARE, false))
        return;
    const int ret = ImageUpdateStart(MAIN_StopAll, UPDATE_KIND_FIRMWARE);
    g_s32UpgradeState = ret == 0 ? MAIN_UPGRADE_WRITTEN : MAIN_UPGRADE_IDLE;
    release(true);
}

void UpgradeThreadProc()
{
    prctl(PR_SET_NAME, "Upgrade");
    while (g_bUpgradeThreadRun.load() != 0) {
        const int32_t s32State = g_s32UpgradeState.load();
        if (s32State != MAIN_UPGRADE_IDLE && s32State != MAIN_UPGRADE_WRITTEN)
            write_waiting_file();
        // A file accepted after this look has woken the wait already.
        s_Wake.Wait(kIdleWaitMs);
    }
}

// Whether a folder entry may be an upload: only regular files (or entries
// whose type the folder does not tell); the packet transfers' own file never.
bool upload_candidate(const dirent& stEntry)
{
    if (strcmp(stEntry.d_name, ".") == 0 || strcmp(stEntry.d_name, "..") == 0)
        return false;
    if (strcmp(stEntry.d_name, strrchr(UPGRADE_PACKET_FILE, '/') + 1) == 0)
        return false;
    return stEntry.d_type == DT_REG || stEntry.d_type == DT_UNKNOWN;
}

// Looks through the folder; true with the accepted file open in s_fwFd.
bool scan_folder(int dirFd)
{
    s_stReceiveOwner.Check();
    // The listing gets a descriptor of its own: closedir closes it.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(dup(dirFd)), closedir);
    if (dir == nullptr)
        return false;
    for (const dirent* e = readdir(dir.get()); e != nullptr; e = readdir(dir.get())) {
        if (!upload_candidate(*e))
            continue;
        // The name comes from whoever uploaded: opened only as a regular
        // file below the folder, without following a link, without waiting.
        snprintf(g_azUpgradeFilepath, sizeof g_azUpgradeFilepath, "%s/%s", UPGRADE_DIR, e->d_name);
        HOST_Fd fd(HOST_OpenFile(g_azUpgradeFilepath, O_RDONLY | O_NONBLOCK));
        if (!fd)
            continue;
        MAIN_Log_Printf("[%s]: filepath:%s\n", g_azUpgradeFilepath);
        if (check_upgrade_fd(fd.get()) == 0) {
            s_fwFd = std::move(fd);
            return true;
        }
        fd.reset();
        HOST_RemoveFile(g_azUpgradeFilepath);
    }
    return false;
}

} // namespace

UPGRADE_CHANNEL_S Upgrade_TcpChannel(int fd)
{
    sockaddr_in stPeer{};
    socklen_t len = sizeof stPeer;
    uint64_t u64Peer = 0;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&stPeer), &len) == 0 && stPeer.sin_family == AF_INET)
        u64Peer = uint64_t{ntohl(stPeer.sin_addr.s_addr)} << 16 | ntohs(stPeer.sin_port);
    return UPGRADE_CHANNEL_S{UPGRADE_CHANNEL_TCP, uint64_t{static_cast<uint16_t>(fd)} << 48 | u64Peer};
}

UPGRADE_CHANNEL_S Upgrade_SenderChannel(uint32_t u32Ip, uint16_t u16Port)
{
    return UPGRADE_CHANNEL_S{UPGRADE_CHANNEL_PROTOCOL, uint64_t{u32Ip} << 16 | u16Port};
}

int ImageRecv(const UpdatePacket_S* pstPacket, UPDATE_STOP_FN pfnStop, int32_t enFlag)
{
    const UPGRADE_CHANNEL_S stWeb{UPGRADE_CHANNEL_WEB, 0};
    return ImageRecvOn(&stWeb, pstPacket, pfnStop, enFlag);
}

int ImageRecvOn(const UPGRADE_CHANNEL_S* pstChannel, const UpdatePacket_S* pstPacket, UPDATE_STOP_FN pfnStop,
                int32_t enFlag)
{
    if (pstPacket == nullptr || pstPacket->u16Magic != UPDATE_PACKET_MAGIC) {
        MAIN_Log_Limited("[%s]: UpdatePacket_S head err!\n");
        return -1;
    }
    if (enFlag != UPDATE_KIND_FIRMWARE && enFlag != UPDATE_KIND_PICTURE)
        return 0;
    if (pstChannel == nullptr || pstChannel->enKind == UPGRADE_CHANNEL_FOLDER ||
        (pstPacket->pData == nullptr && pstPacket->u32Length > 0))
        return -1;
    const bool bFirst = pstPacket->u8Flag == UPDATE_FLAG_FIRST && pstPacket->u16Seq == 0;
    if (!claim(*pstChannel, enFlag, bFirst)) {
        if (MAIN_FirmwareWrite_Refuse("ImageRecv") != 0)
            return -1;
        if (bFirst)
            MAIN_Log_Limited("[%s]: %s: another upload is under way\n", "ImageRecv");
        else
            MAIN_Log_Limited("[%s]: %s: no upload of this sender under way\n", "ImageRecv");
        return -1;
    }
    // The box goes down: neither an image nor a picture would outlive it.
    // The transfer ends here, its file with it.
    if (MAIN_Changes_Refuse("ImageRecv") != 0) {
        close_firmware(true);
        release(true);
        return -1;
    }
    // A first packet starts over: the file of what went before is dropped.
    if (bFirst)
        close_firmware(true);
    bool bEnded = true;
    const int ret = enFlag == UPDATE_KIND_FIRMWARE ? recv_firmware(*pstPacket, bFirst, pfnStop, &bEnded)
                                                   : recv_picture(*pstPacket, bFirst, pfnStop, &bEnded);
    release(bEnded || ret != 0);
    return ret;
}

int ImageRecvStart(void)
{
    MAIN_Log_Printf("[%s]: ### Start recv update image\n");
    g_u32RecvLength = 0;
    return 0;
}

int JpgRecvStart(void)
{
    s_stReceiveOwner.Check();
    MAIN_Log_Printf("[%s]: ### Start recv update jpg\n");
    if (g_pazJpgBuffer != nullptr)
        memset(g_pazJpgBuffer.get(), 0, IMAGE_JPG_BUF_SIZE);
    g_u32JpgRecvLength = 0;
    return 0;
}

int ImageUpdate(uint32_t u32Length, UPDATE_STOP_FN pfnStop, int32_t enFlag)
{
    if (enFlag == UPDATE_KIND_PICTURE)
        return install_picture(u32Length);
    if (enFlag == UPDATE_KIND_FIRMWARE)
        return write_firmware(pfnStop);
    MAIN_Log_Printf("[%s]: enFlag=%d err!\n", static_cast<int>(enFlag));
    return -1;
}

int ImageUpdateStart(UPDATE_STOP_FN pfnStop, int32_t enFlag)
{
    return ImageUpdate(g_u32RecvLength.load(), pfnStop, enFlag);
}

int ImageGetProgress(uint32_t* pu32Percent)
{
    uint32_t u32Written = 0;
    FlashGetWriteCount(&u32Written);
    const uint32_t u32All = g_u32UpgradeMtdAllsize.load();
    MAIN_Log_Printf("[%s]: g_u32RecvLength=%d,u32WriteSize=%d\n", static_cast<int>(u32All),
                    static_cast<int>(u32Written));
    // At most 32 MiB are written, so the product stays within 32 bits.
    *pu32Percent = MAIN_MulDiv(u32Written, 100, u32All);
    return 0;
}

int MAIN_StopAll(void)
{
    Media_Hdmi_Event(kHdmiUnplug, nullptr);
    MAIN_Running_Clear();
    GSV_StopThread();
    std::this_thread::sleep_for(100ms);
    return 0;
}

int UpgradeThread_start(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_ThreadMutex);
    if (s_Thread.joinable())
        return 0;
    g_bUpgradeThreadRun = 1;
    try {
        s_Thread = std::thread(UpgradeThreadProc);
    } catch (const std::system_error& e) {
        g_bUpgradeThreadRun = 0;
        MAIN_Log_Printf("[%s]: pthread_create err! s32Ret=%#x\n", e.code().value());
        return e.code().value();
    }
    return 0;
}

int UpgradeThread_stop(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_ThreadMutex);
    g_bUpgradeThreadRun = 0;
    s_Wake.Wake();
    if (s_Thread.joinable())
        s_Thread.join();
    return 0;
}

int MAIN_UpgradeThread_start(void)
{
    const int ret = UpgradeThread_start();
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: UpgradeThread_start failed with %#x!\n", ret);
        return -1;
    }
    return 0;
}

int MAIN_UpgradeThread_stop(void)
{
    UpgradeThread_stop();
    return 0;
}

int MAIN_Upgrade_CheckDir(void)
{
    if (g_s32UpgradeState.load() != MAIN_UPGRADE_IDLE)
        return 0;
    // A packet transfer under way keeps its file: the folder waits for it.
    if (!claim(UPGRADE_CHANNEL_S{UPGRADE_CHANNEL_FOLDER, 0}, UPDATE_KIND_FIRMWARE, true)) {
        if (MAIN_FirmwareWrite_Refuse("MAIN_Upgrade_CheckDir") == 0)
            MAIN_Log_Printf("[%s]: %s: an upload is under way\n", "MAIN_Upgrade_CheckDir");
        return 1;
    }
    close_firmware(true);
    memset(g_azUpgradeFilepath, 0, sizeof g_azUpgradeFilepath);
    HOST_Fd dir = open_upload_dir();
    if (!dir) {
        const int err = errno;
        MAIN_Log_Printf("[%s]: Open dir error... (%d)(%s)", err, strerror(err));
        release(true);
        return 1;
    }
    if (!scan_folder(dir.get())) {
        MAIN_Log_Printf("[%s]: firmware error\n");
        release(true);
        return 1;
    }
    g_s32UpgradeState = MAIN_UPGRADE_WAITING;
    release(false);
    s_Wake.Wake();
    return 0;
}

void MAIN_Upgrade_DropUploads(void)
{
    if (g_s32UpgradeState.load() != MAIN_UPGRADE_IDLE)
        return;
    if (!claim(UPGRADE_CHANNEL_S{UPGRADE_CHANNEL_FOLDER, 0}, UPDATE_KIND_FIRMWARE, true))
        return;
    // A transfer idle long enough to be taken over is over as well.
    close_firmware(true);
    memset(g_azUpgradeFilepath, 0, sizeof g_azUpgradeFilepath);
    HOST_Fd dir = open_upload_dir();
    std::unique_ptr<DIR, int (*)(DIR*)> list(dir ? fdopendir(dup(dir.get())) : nullptr, closedir);
    for (const dirent* e = list ? readdir(list.get()) : nullptr; e != nullptr; e = readdir(list.get())) {
        if (!upload_candidate(*e))
            continue;
        char azPath[sizeof g_azUpgradeFilepath];
        snprintf(azPath, sizeof azPath, "%s/%s", UPGRADE_DIR, e->d_name);
        if (HOST_RemoveFile(azPath) == 0)
            MAIN_Log_Printf("[%s]: %s removed: it is not written\n", azPath);
    }
    release(true);
}

int MAIN_Upgrade_Writing(void)
{
    return s_bWriting.load();
}

int MAIN_Upgrade_EndProcess(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_TransferMutex);
    if (s_stTransfer.bResetting)
        return -1;
    s_stTransfer.bEnding = true;
    return 0;
}

void Upgrade_SetSeam(const UPGRADE_SEAM_S* pstSeam)
{
    s_pfnNowMs = pstSeam != nullptr && pstSeam->pfnNowMs != nullptr ? pstSeam->pfnNowMs : monotonic_ms;
    s_pfnSync = pstSeam != nullptr && pstSeam->pfnSync != nullptr ? pstSeam->pfnSync : flush_disks;
}
