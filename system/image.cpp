// The image record, the image store and the image check (see image.h).
//
// Threads: ImageInit runs once on the main thread during start-up. The check
// runs on the thread of the upgrade channel ("TcpSrvThread", "protocolServer"
// or "Pipe_Thread"), one check and one upgrade at a time, so g_pazHeadBuffer
// and g_u32RecvLength belong to the upgrade under way; the parameter record
// and the flash store are only touched under g_ParamMutex.
// Owns: the flash store (opened by ImageInit), the two upgrade buffers.
//
// An upgrade file comes from outside, so the check never reads past the file
// or the record: the record is read into a cleared buffer of its own size,
// every text of it is bounded to its 32 bytes, and a partition's data range is
// checked against the file before its CRC is taken. The CRC table is built
// at compile time.
//
// Every check reads this box's names from the parameter record, so an image
// that rewrites "param" with anything but a record whose names pass there
// would lock the box out of every later upgrade, even of one that writes the
// old bytes back: such an image is refused like a broken one.
#include "system/image.h"

#include "config/config_attr.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "platform/host_root.h"
#include "system/flash.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>

uint32_t g_u32ImageParamAddr = IMAGE_PARAM_NONE;
std::unique_ptr<uint8_t[]> g_pazHeadBuffer;
std::unique_ptr<uint8_t[]> g_pazJpgBuffer;
MAIN_RankedMutex g_ParamMutex{MAIN_LockRank::PARAM, "g_ParamMutex"};
MAIN_RankedMutex g_JpgMutex{MAIN_LockRank::JPG, "g_JpgMutex"};
std::atomic<int32_t> g_bNoSignalPicReload{0};
std::atomic<uint32_t> g_u32RecvLength{0};
char g_azModel[32];

void MAIN_Model_Get(char* pszOut, size_t uSize)
{
    if (uSize == 0)
        return;
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    const size_t n = std::min(strnlen(g_azModel, sizeof g_azModel), uSize - 1);
    memcpy(pszOut, g_azModel, n);
    pszOut[n] = '\0';
}

void MAIN_Model_Set(const char* pszModel)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    memset(g_azModel, 0, sizeof g_azModel);
    MAIN_StrCopy(g_azModel, pszModel);
}

namespace {

constexpr uint32_t kFileBlock = 65536;

constexpr uint32_t byte_swap(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

// Entry i is the byte-reversed entry i of the ordinary MSB-first table of the
// polynomial 0x04C11DB7; run LSB-first, it yields the MSB-first CRC with its
// bytes reversed, which is the stored big-endian CRC read as little-endian.
constexpr std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
        table[i] = byte_swap(c);
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();
static_assert(kCrcTable[1] == 0xB71DC104, "byte-reversed MSB-first table");

bool one_of(const char* pszText, std::initializer_list<const char*> list)
{
    for (const char* item : list) {
        if (strcmp(pszText, item) == 0)
            return true;
    }
    return false;
}

// The first line of a box file, at most 15 characters, line break kept.
int read_first_line(const char* pszBoxPath, char* pszOut, int s32Size)
{
    HOST_FILE_PTR fp(HOST_FOpen(pszBoxPath, "r"));
    if (fp == nullptr) {
        MAIN_Log_Printf("[%s]: fopen %s err!\n", pszBoxPath);
        return -1;
    }
    char azLine[16] = {0};
    if (fgets(azLine, sizeof azLine, fp.get()) == nullptr)
        return -1;
    if (s32Size > 0)
        MAIN_StrCopy(pszOut, static_cast<size_t>(s32Size), azLine);
    return 0;
}

void copy_text(char* pszOut, int s32Size, const char* pszText)
{
    if (s32Size > 0)
        MAIN_StrCopy(pszOut, std::min<size_t>(static_cast<size_t>(s32Size), IMAGE_TEXT_LEN), pszText);
}

// Step 9 of the check for one enabled entry.
int check_part(int s32Index, const PartInfo_S& stPart, uint32_t u32FileSize, int fd)
{
    IMAGE_TEXT_S name = ImageText(stPart.pi_mtdname);
    MAIN_Log_Printf("[%s]: start check part %d %s\n", s32Index, name.az);
    // Data that lies beyond the end of the file cannot have the stored CRC;
    // it is refused without reading.
    if (uint64_t{stPart.pi_offset} + stPart.pi_datasize > u32FileSize) {
        MAIN_Log_Printf("[%s]: Image %s crc err!\n", name.az);
        return -1;
    }
    uint32_t u32Crc = getFdCrc32(IMAGE_CRC_SEED, stPart.pi_offset, stPart.pi_datasize, fd);
    MAIN_Log_Printf("[%s]: u32Crc %x pi_crc %x\n", u32Crc, stPart.pi_crc);
    if (u32Crc != stPart.pi_crc) {
        MAIN_Log_Printf("[%s]: Image %s crc err!\n", name.az);
        return -1;
    }
    MAIN_Log_Printf("[%s]: check update part %d %s\n", s32Index, name.az);
    uint32_t u32Start = 0;
    uint32_t u32Size = 0;
    bool bFound = FlashGetStartAddrByName(name.az, &u32Start, &u32Size) == 0;
    MAIN_Log_Printf("[%s]: mtd name %s, start addr %x, mtdsize %x, pi_datasize %x\n", name.az, u32Start, u32Size,
                    stPart.pi_datasize);
    if (!bFound || stPart.pi_datasize > u32Size) {
        MAIN_Log_Printf("[%s]: %s: buflen %x over mtd size %x\n", "check_upgrade_file", stPart.pi_datasize, u32Size);
        return -1;
    }
    return 0;
}

// The step after the partitions' for one enabled entry: a "param" part must
// begin with a record that keeps the box upgradable, since every later check
// reads the box's names from it.
int check_param_part(int s32Index, const PartInfo_S& stPart, int fd)
{
    IMAGE_TEXT_S name = ImageText(stPart.pi_mtdname);
    if (strcmp(name.az, IMAGE_PARAM_PART) != 0)
        return 0;
    uint8_t au8Rec[IMAGE_INFO_SIZE] = {0};
    // Within the file: the partition's step checked its range.
    const long got =
        MAIN_PreadUpTo(fd, au8Rec, std::min<size_t>(stPart.pi_datasize, IMAGE_INFO_SIZE), stPart.pi_offset);
    ImageInfo_S info{};
    const IMAGE_PARAM_RECORD_E enRet = ImageParamRecord_Check(au8Rec, got > 0 ? static_cast<size_t>(got) : 0, &info);
    if (enRet == IMAGE_PARAM_RECORD_NAMES) {
        MAIN_Log_Printf("[%s]: Image part %d %s parm name err ii_name = %s, ii_name_hybrid = %s!\n", s32Index, name.az,
                        ImageText(info.ii_name).az, ImageText(info.ii_name_hybrid).az);
        return -1;
    }
    if (enRet != IMAGE_PARAM_RECORD_OK) {
        MAIN_Log_Printf("[%s]: Image part %d %s parm magic err!\n", s32Index, name.az);
        return -1;
    }
    return 0;
}

} // namespace

int ImageBoxTakesHybrid(const char* pszName, const char* pszHybrid)
{
    return strcmp(pszHybrid, IMAGE_HYBRID_NAME) == 0 ||
           one_of(pszName, {"VKX-K7400MRX", "VKX-K7400MSRX", "VKX-K7400CRX", "VKX-K7400CSRX"});
}

IMAGE_PARAM_RECORD_E ImageParamRecord_Check(const uint8_t* pu8Data, size_t len, ImageInfo_S* pstInfo)
{
    if (pu8Data == nullptr || len < IMAGE_INFO_SIZE)
        return IMAGE_PARAM_RECORD_SHORT;
    ImageInfo_S info{};
    ImageInfo_Decode(pu8Data, &info);
    if (pstInfo != nullptr)
        *pstInfo = info;
    if (info.ii_magic != IMAGE_MAGIC)
        return IMAGE_PARAM_RECORD_MAGIC;
    if (ImageBoxTakesHybrid(ImageText(info.ii_name).az, ImageText(info.ii_name_hybrid).az) == 0)
        return IMAGE_PARAM_RECORD_NAMES;
    return IMAGE_PARAM_RECORD_OK;
}

IMAGE_TEXT_S ImageText(const char (&field)[IMAGE_TEXT_LEN])
{
    IMAGE_TEXT_S text{};
    memcpy(text.az, field, IMAGE_TEXT_LEN);
    return text;
}

void ImageSetText(char (&field)[IMAGE_TEXT_LEN], const char* pszText)
{
    memset(field, 0, sizeof field);
    memcpy(field, pszText, strnlen(pszText, sizeof field));
}

uint32_t ImageGetU32(const uint8_t* pu8At)
{
    return uint32_t{pu8At[0]} | uint32_t{pu8At[1]} << 8 | uint32_t{pu8At[2]} << 16 | uint32_t{pu8At[3]} << 24;
}

void ImagePutU32(uint8_t* pu8At, uint32_t u32Value)
{
    for (int i = 0; i < 4; ++i)
        pu8At[i] = static_cast<uint8_t>(u32Value >> (8 * i));
}

void ImageInfo_Decode(const uint8_t* pu8Rec, ImageInfo_S* pstInfo)
{
    ImageInfo_S& info = *pstInfo;
    info.ii_magic = ImageGetU32(pu8Rec + II_MAGIC);
    info.ii_version = ImageGetU32(pu8Rec + II_VERSION);
    memcpy(info.ii_sn, pu8Rec + II_SN, IMAGE_TEXT_LEN);
    memcpy(info.ii_name, pu8Rec + II_NAME, IMAGE_TEXT_LEN);
    memcpy(info.ii_mac, pu8Rec + II_MAC, IMAGE_TEXT_LEN);
    info.ii_size = ImageGetU32(pu8Rec + II_SIZE);
    for (int i = 0; i < IMAGE_PARTS; ++i) {
        const uint8_t* pu8Part = pu8Rec + II_PART + IMAGE_PART_SIZE * i;
        PartInfo_S& part = info.ii_part[i];
        part.pi_enable = ImageGetU32(pu8Part + PI_ENABLE);
        memcpy(part.pi_mtdname, pu8Part + PI_MTDNAME, IMAGE_TEXT_LEN);
        part.pi_offset = ImageGetU32(pu8Part + PI_OFFSET);
        part.pi_size = ImageGetU32(pu8Part + PI_SIZE);
        part.pi_datasize = ImageGetU32(pu8Part + PI_DATASIZE);
        part.pi_addr = ImageGetU32(pu8Part + PI_ADDR);
        part.pi_crc = ImageGetU32(pu8Part + PI_CRC);
    }
    info.ii_crc = ImageGetU32(pu8Rec + II_CRC);
    memcpy(info.ii_name_hybrid, pu8Rec + II_NAME_HYBRID, IMAGE_TEXT_LEN);
    info.ii_crc_hybrid = ImageGetU32(pu8Rec + II_CRC_HYBRID);
    memcpy(info.ii_name_model, pu8Rec + II_NAME_MODEL, IMAGE_TEXT_LEN);
    info.ii_crc_model = ImageGetU32(pu8Rec + II_CRC_MODEL);
}

void ImageInfo_Encode(const ImageInfo_S& info, uint8_t* pu8Rec)
{
    memset(pu8Rec, 0, IMAGE_INFO_SIZE);
    ImagePutU32(pu8Rec + II_MAGIC, info.ii_magic);
    ImagePutU32(pu8Rec + II_VERSION, info.ii_version);
    memcpy(pu8Rec + II_SN, info.ii_sn, IMAGE_TEXT_LEN);
    memcpy(pu8Rec + II_NAME, info.ii_name, IMAGE_TEXT_LEN);
    memcpy(pu8Rec + II_MAC, info.ii_mac, IMAGE_TEXT_LEN);
    ImagePutU32(pu8Rec + II_SIZE, info.ii_size);
    for (int i = 0; i < IMAGE_PARTS; ++i) {
        uint8_t* pu8Part = pu8Rec + II_PART + IMAGE_PART_SIZE * i;
        const PartInfo_S& part = info.ii_part[i];
        ImagePutU32(pu8Part + PI_ENABLE, part.pi_enable);
        memcpy(pu8Part + PI_MTDNAME, part.pi_mtdname, IMAGE_TEXT_LEN);
        ImagePutU32(pu8Part + PI_OFFSET, part.pi_offset);
        ImagePutU32(pu8Part + PI_SIZE, part.pi_size);
        ImagePutU32(pu8Part + PI_DATASIZE, part.pi_datasize);
        ImagePutU32(pu8Part + PI_ADDR, part.pi_addr);
        ImagePutU32(pu8Part + PI_CRC, part.pi_crc);
    }
    ImagePutU32(pu8Rec + II_CRC, info.ii_crc);
    memcpy(pu8Rec + II_NAME_HYBRID, info.ii_name_hybrid, IMAGE_TEXT_LEN);
    ImagePutU32(pu8Rec + II_CRC_HYBRID, info.ii_crc_hybrid);
    memcpy(pu8Rec + II_NAME_MODEL, info.ii_name_model, IMAGE_TEXT_LEN);
    ImagePutU32(pu8Rec + II_CRC_MODEL, info.ii_crc_model);
}

int ImageInit(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_ParamMutex);
    if (FlashInit() != 0) {
        MAIN_Log_Printf("[%s]: FlashInit failed!\n");
        return -1;
    }
    uint32_t u32Start = 0;
    uint32_t u32Size = 0;
    // Without "param" every operation on the parameter record fails without
    // touching the flash.
    g_u32ImageParamAddr = FlashGetStartAddrByName("param", &u32Start, &u32Size) == 0 ? u32Start : IMAGE_PARAM_NONE;
    MAIN_Log_Printf("[%s]: param g_u32ImageParamAddr %x\n", g_u32ImageParamAddr);
    MAIN_Log_Printf("[%s]: sizeof(ImageInfo_S) %d\n", static_cast<int>(IMAGE_INFO_SIZE));
    g_pazHeadBuffer.reset(new (std::nothrow) uint8_t[IMAGE_INFO_SIZE]());
    if (g_pazHeadBuffer == nullptr) {
        MAIN_Log_Printf("[%s]: g_pazHeadBuffer malloc failed!\n");
        return -1;
    }
    g_pazJpgBuffer.reset(new (std::nothrow) uint8_t[IMAGE_JPG_BUF_SIZE]());
    if (g_pazJpgBuffer == nullptr) {
        MAIN_Log_Printf("[%s]: g_pazJpgBuffer malloc failed!\n");
        return -1;
    }
    return 0;
}

int ImageDeinit(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_ParamMutex);
    g_pazHeadBuffer.reset();
    g_pazJpgBuffer.reset();
    if (FlashDestroy() != 0) {
        MAIN_Log_Printf("[%s]: FlashDestroy failed!\n");
        return -1;
    }
    return 0;
}

int MAIN_Image_Init(void)
{
    if (ImageInit() == -1) {
        MAIN_Log_Printf("[%s]: ImageInit failed!\n");
        return -1;
    }
    return 0;
}

int MAIN_Image_DeInit(void)
{
    if (ImageDeinit() == -1) {
        MAIN_Log_Printf("[%s]: ImageDeinit failed!\n");
        return -1;
    }
    return 0;
}

uint32_t getCrc32(uint32_t u32Seed, const uint8_t* pu8Data, size_t len)
{
    uint32_t u32Reg = u32Seed;
    for (size_t i = 0; i < len; ++i)
        u32Reg = kCrcTable[(u32Reg ^ pu8Data[i]) & 0xFF] ^ (u32Reg >> 8);
    return u32Reg;
}

uint32_t getFileCrc32(uint32_t u32Seed, uint32_t u32Offset, uint32_t u32Len, const char* pszPath)
{
    HOST_Fd fd(pszPath != nullptr ? HOST_OpenFile(pszPath, O_RDONLY) : -1);
    if (!fd) {
        MAIN_Log_Printf("[%s]: getFileCrc32 fopen failed!\n");
        return u32Seed;
    }
    return getFdCrc32(u32Seed, u32Offset, u32Len, fd.get());
}

uint32_t getFdCrc32(uint32_t u32Seed, uint32_t u32Offset, uint32_t u32Len, int fd)
{
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kFileBlock]);
    if (block == nullptr) {
        MAIN_Log_Printf("[%s]: malloc Failed!\n");
        return u32Seed;
    }
    uint32_t u32Reg = u32Seed;
    uint32_t u32Left = u32Len;
    off_t at = u32Offset;
    while (u32Left > 0) {
        uint32_t n = std::min(u32Left, kFileBlock);
        long got = MAIN_PreadUpTo(fd, block.get(), n, at);
        if (got < static_cast<long>(n)) {
            MAIN_Log_Printf("[%s]: File Read Error\n");
            MAIN_Log_Printf("[%s]: ret %d length %d\n", static_cast<int>(got), static_cast<int>(n));
            perror("read File");
            break;
        }
        u32Reg = getCrc32(u32Reg, block.get(), n);
        u32Left -= n;
        at += n;
    }
    return u32Reg;
}

uint32_t getFileSize(const char* pszPath)
{
    struct stat st {};
    // As uint64_t: with a 32-bit off_t (classic armhf) a signed compare with
    // 0xFFFFFFFF could never hold, with a 64-bit one it must.
    if (pszPath == nullptr || HOST_Stat(pszPath, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) >= 0xFFFFFFFFULL)
        return 0xFFFFFFFF;
    return static_cast<uint32_t>(st.st_size);
}

int freadAll(FILE* fp, void* pBuf, size_t count)
{
    uint8_t* pu8Buf = static_cast<uint8_t*>(pBuf);
    size_t done = 0;
    while (done < count) {
        size_t n = fread(pu8Buf + done, 1, count - done, fp);
        if (n == 0)
            break;
        done += n;
    }
    return 0;
}

int getVersion(char* pszOut, int s32Size)
{
    return read_first_line("/mnt/mtd/version", pszOut, s32Size);
}

int getModel(char* pszOut, int s32Size)
{
    return read_first_line("/mnt/mtd/model", pszOut, s32Size);
}

int ImageParamRead(uint8_t* pu8Buf, uint32_t u32Len)
{
    g_ParamMutex.AssertHeld();
    if (g_u32ImageParamAddr == IMAGE_PARAM_NONE)
        return -1;
    return FlashRead(pu8Buf, g_u32ImageParamAddr, u32Len) == static_cast<int>(u32Len) ? 0 : -1;
}

int ImageParamWrite(const uint8_t* pu8Buf, uint32_t u32Len)
{
    g_ParamMutex.AssertHeld();
    if (g_u32ImageParamAddr == IMAGE_PARAM_NONE)
        return -1;
    return FlashWrite(pu8Buf, g_u32ImageParamAddr, u32Len);
}

int getFlashImageName(char* pszName, char* pszHybrid, int s32Size)
{
    uint8_t au8Rec[IMAGE_INFO_SIZE] = {0};
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ParamMutex);
        if (ImageParamRead(au8Rec, sizeof au8Rec) != 0)
            memset(au8Rec, 0, sizeof au8Rec);
    }
    ImageInfo_S info{};
    ImageInfo_Decode(au8Rec, &info);
    IMAGE_TEXT_S name = ImageText(info.ii_name);
    IMAGE_TEXT_S hybrid = ImageText(info.ii_name_hybrid);
    MAIN_Log_Printf("[%s]: Image name: [ %s ]\n", name.az);
    MAIN_Log_Printf("[%s]: Image ii_name_hybrid: [ %s ]\n", hybrid.az);
    copy_text(pszName, s32Size, name.az);
    copy_text(pszHybrid, s32Size, hybrid.az);
    return 0;
}

int check_upgrade_file(const char* pszPath)
{
    if (getFileSize(pszPath) == 0xFFFFFFFF) {
        MAIN_Log_Printf("[%s]: can't get size\n");
        return -1;
    }
    HOST_Fd fd(HOST_OpenFile(pszPath, O_RDONLY));
    if (!fd)
        return -1;
    return check_upgrade_fd(fd.get());
}

int check_upgrade_fd(int fd)
{
    struct stat st {};
    // As uint64_t, as in getFileSize: a signed compare never holds with a 32-bit off_t.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) >= 0xFFFFFFFFULL) {
        MAIN_Log_Printf("[%s]: can't get size\n");
        return -1;
    }
    const uint32_t u32Size = static_cast<uint32_t>(st.st_size);
    if (u32Size < IMAGE_INFO_SIZE) {
        MAIN_Log_Printf("[%s]: too small\n");
        return -1;
    }
    uint8_t* pu8Head = g_pazHeadBuffer.get();
    if (pu8Head == nullptr)
        return -1;
    memset(pu8Head, 0, IMAGE_INFO_SIZE);
    // A file shorter than the tail holds its record at its start.
    const uint32_t u32At = u32Size >= IMAGE_TAIL_SIZE ? u32Size - IMAGE_TAIL_SIZE : 0;
    if (MAIN_PreadUpTo(fd, pu8Head, IMAGE_INFO_SIZE, u32At) < 0)
        memset(pu8Head, 0, IMAGE_INFO_SIZE);
    g_u32RecvLength = u32Size;

    ImageInfo_S info{};
    ImageInfo_Decode(pu8Head, &info);
    if (info.ii_magic != IMAGE_MAGIC) {
        MAIN_Log_Printf("[%s]: Image parm magic err!\n");
        return -1;
    }

    char azBoxModel[sizeof g_azModel + 1] = {0};
    MAIN_Model_Get(azBoxModel, sizeof azBoxModel);
    IMAGE_TEXT_S model = ImageText(info.ii_name_model);
    uint32_t u32Crc = getCrc32(IMAGE_CRC_SEED, pu8Head + II_NAME_MODEL, IMAGE_TEXT_LEN);
    if (u32Crc == info.ii_crc_model) {
        if (strcmp(model.az, azBoxModel) != 0) {
            MAIN_Log_Printf("[%s]: Image parm model name err ii_name_model = %s, g_azModel = %s!\n", model.az,
                            azBoxModel);
            return -1;
        }
    } else {
        MAIN_Log_Printf("[%s]: u32Crc %x,ii_crc_model %x\n", u32Crc, info.ii_crc_model);
        // On these models a model field that fails its CRC does not refuse the image.
        if (!one_of(azBoxModel, {"K7500M", "K7500MS", "K7500C", "K7500CS", "K7500HY"})) {
            MAIN_Log_Printf("[%s]: Image parm model name crc err!\n");
            return -1;
        }
    }

    IMAGE_TEXT_S name = ImageText(info.ii_name);
    IMAGE_TEXT_S hybrid = ImageText(info.ii_name_hybrid);
    MAIN_Log_Printf("[%s]: ### Update Image Info:\n");
    MAIN_Log_Printf("[%s]: name: %s\n", name.az);
    MAIN_Log_Printf("[%s]: name_hybrid: %s\n", hybrid.az);
    MAIN_Log_Printf("[%s]: version: %d.%d\n", static_cast<int>(info.ii_version >> 8 & 0xFF),
                    static_cast<int>(info.ii_version & 0xFF));
    MAIN_Log_Printf("[%s]: size:%d\n", static_cast<int>(info.ii_size));

    MAIN_Log_Printf("[%s]: ii_name_hybrid strcmp with VKX-K7500HYRX\n");
    char azName[IMAGE_TEXT_LEN] = {0};
    char azName_Hybrid[IMAGE_TEXT_LEN] = {0};
    getFlashImageName(azName, azName_Hybrid, sizeof azName);
    printf("flash azName [ %s ],azName_Hybrid [ %s ]\n", azName, azName_Hybrid);
    if (strcmp(hybrid.az, IMAGE_HYBRID_NAME) != 0 || ImageBoxTakesHybrid(azName, azName_Hybrid) == 0) {
        printf("flash parm name err!\n");
        fflush(stdout);
        return -1;
    }
    fflush(stdout);

    u32Crc = getCrc32(IMAGE_CRC_SEED, pu8Head, II_CRC_HYBRID);
    MAIN_Log_Printf("[%s]: u32Crc %x,ii_crc_hybrid %x\n", u32Crc, info.ii_crc_hybrid);
    if (u32Crc != info.ii_crc_hybrid) {
        MAIN_Log_Printf("[%s]: Image ii_crc_hybrid err!\n");
        return -1;
    }
    u32Crc = getCrc32(IMAGE_CRC_SEED, pu8Head, II_CRC);
    MAIN_Log_Printf("[%s]: u32Crc %x,ii_crc %x\n", u32Crc, info.ii_crc);
    if (u32Crc != info.ii_crc) {
        MAIN_Log_Printf("[%s]: Image parm crc err!\n");
        return -1;
    }

    for (int i = 0; i < IMAGE_PARTS; ++i) {
        if (info.ii_part[i].pi_enable != 0 && check_part(i, info.ii_part[i], u32Size, fd) != 0)
            return -1;
    }
    for (int i = 0; i < IMAGE_PARTS; ++i) {
        if (info.ii_part[i].pi_enable != 0 && check_param_part(i, info.ii_part[i], fd) != 0)
            return -1;
    }
    return 0;
}
