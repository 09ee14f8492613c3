// The firmware image format, the image store and the image check; and what
// the flash tells of the box: firmware version, model text and the product
// names of the parameter record.
//
// An upgrade file carries the raw data of up to ten flash partitions and, as
// the first 848 bytes of its last 64 KiB, the image record ImageInfo_S that
// lists them. The same record begins the flash partition "param", where it
// holds this box's serial number, MAC text and product names.
#pragma once

#include "core/lock_order.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

constexpr uint32_t IMAGE_MAGIC = 0x27051956;
constexpr int IMAGE_PARTS = 10;
constexpr size_t IMAGE_INFO_SIZE = 848;
constexpr size_t IMAGE_PART_SIZE = 60;
constexpr size_t IMAGE_TEXT_LEN = 32;
// The record begins this far before the end of an upgrade file.
constexpr uint32_t IMAGE_TAIL_SIZE = 65536;
constexpr uint32_t IMAGE_JPG_BUF_SIZE = 524288;
// Seed of every CRC of the format.
constexpr uint32_t IMAGE_CRC_SEED = 0xFFFFFFFF;

// Byte offsets of the record; every integer is little-endian, every text
// NUL-terminated inside its 32 bytes (or 32 characters without a NUL).
enum IMAGE_OFFSET_E : size_t {
    II_MAGIC = 0,
    II_VERSION = 4, // bits 15..8 major, 7..0 minor
    II_SN = 8,
    II_NAME = 40,
    II_MAC = 72,
    II_SIZE = 104,
    II_PART = 112, // IMAGE_PARTS entries of IMAGE_PART_SIZE bytes
    II_CRC = 772,  // over bytes 0..771
    II_NAME_HYBRID = 776,
    II_CRC_HYBRID = 808, // over bytes 0..807
    II_NAME_MODEL = 812,
    II_CRC_MODEL = 844, // over bytes 812..843
};

// Byte offsets within a partition entry.
enum PART_OFFSET_E : size_t {
    PI_ENABLE = 0,
    PI_MTDNAME = 8,
    PI_OFFSET = 40,
    PI_SIZE = 44,
    PI_DATASIZE = 48,
    PI_ADDR = 52,
    PI_CRC = 56,
};

static_assert(II_PART + IMAGE_PARTS * IMAGE_PART_SIZE + 60 == II_CRC, "ten entries, then 60 reserved bytes");
static_assert(II_CRC_MODEL + 4 == IMAGE_INFO_SIZE && PI_CRC + 4 == IMAGE_PART_SIZE, "the record's size");

struct PartInfo_S {
    uint32_t pi_enable; // 0: the entry is skipped by every loop
    char pi_mtdname[IMAGE_TEXT_LEN];
    uint32_t pi_offset; // file offset of the data
    uint32_t pi_size;   // only logged
    uint32_t pi_datasize;
    uint32_t pi_addr; // only logged
    uint32_t pi_crc;
};

// The decoded record. Texts may fill all 32 bytes without a NUL: read them
// with ImageText.
struct ImageInfo_S {
    uint32_t ii_magic;
    uint32_t ii_version;
    char ii_sn[IMAGE_TEXT_LEN];
    char ii_name[IMAGE_TEXT_LEN];
    char ii_mac[IMAGE_TEXT_LEN];
    uint32_t ii_size; // only logged
    PartInfo_S ii_part[IMAGE_PARTS];
    uint32_t ii_crc;
    char ii_name_hybrid[IMAGE_TEXT_LEN];
    uint32_t ii_crc_hybrid;
    char ii_name_model[IMAGE_TEXT_LEN];
    uint32_t ii_crc_model;
};

// A record text as a C string: up to its first NUL, at most 32 characters.
struct IMAGE_TEXT_S {
    char az[IMAGE_TEXT_LEN + 1];
};
IMAGE_TEXT_S ImageText(const char (&field)[IMAGE_TEXT_LEN]);
// Puts a text into a record field: at most 32 bytes of it, the rest zero.
void ImageSetText(char (&field)[IMAGE_TEXT_LEN], const char* pszText);

// Decodes the 848 bytes at `pu8Rec` (the caller has them all).
void ImageInfo_Decode(const uint8_t* pu8Rec, ImageInfo_S* pstInfo);
// Encodes a record into 848 bytes; the reserved bytes are zero and the CRC
// fields are written as the record holds them.
void ImageInfo_Encode(const ImageInfo_S& stInfo, uint8_t* pu8Rec);
uint32_t ImageGetU32(const uint8_t* pu8At);
void ImagePutU32(uint8_t* pu8At, uint32_t u32Value);

// The image store, made once by ImageInit.
extern uint32_t g_u32ImageParamAddr; // flat address of "param"; IMAGE_PARAM_NONE when there is none
constexpr uint32_t IMAGE_PARAM_NONE = 0xFFFFFFFF;
extern std::unique_ptr<uint8_t[]> g_pazHeadBuffer; // the record of the file checked last
extern std::unique_ptr<uint8_t[]> g_pazJpgBuffer;  // the boot-picture receive buffer
// Held around every read or rewrite of the parameter record and around each
// partition write of a firmware upgrade; keeps the flash store to one caller.
extern MAIN_RankedMutex g_ParamMutex;
// Held while the boot picture is replaced and while it is read for display.
extern MAIN_RankedMutex g_JpgMutex;
// Set to 1 after the boot picture was replaced: the no-signal picture reads
// the file again the next time it is shown (and clears the flag).
extern std::atomic<int32_t> g_bNoSignalPicReload;

// The size of the file checked last (the upgrade receiver also counts in it).
extern std::atomic<uint32_t> g_u32RecvLength;
// This box's model text, from "/mnt/mtd/model"; compared with every upgrade.
// The control protocol's "config set model" replaces it while an upgrade
// check on another thread reads it: once other threads run, it is read and
// written only through the two routines below, under g_ConfigMutex.
extern char g_azModel[32];
// A copy of g_azModel, cut to `uSize` - 1 characters and terminated.
void MAIN_Model_Get(char* pszOut, size_t uSize);
// Replaces g_azModel by `pszModel` (at most 31 characters).
void MAIN_Model_Set(const char* pszModel);

int ImageInit(void);
int ImageDeinit(void);
int MAIN_Image_Init(void);
int MAIN_Image_DeInit(void);

// One CRC pass: CRC-32/MPEG-2 (polynomial 0x04C11DB7, MSB first, no final
// XOR) run on a byte-reversed table, so that the register equals the stored
// big-endian CRC read as a little-endian u32. Callers pass IMAGE_CRC_SEED.
uint32_t getCrc32(uint32_t u32Seed, const uint8_t* pu8Data, size_t len);
// The CRC of `u32Len` bytes of a box file from `u32Offset` on; the seed when
// the file cannot be opened, a partial register after a short read.
uint32_t getFileCrc32(uint32_t u32Seed, uint32_t u32Offset, uint32_t u32Len, const char* pszPath);
// The same over a file the caller holds open (positioned reads).
uint32_t getFdCrc32(uint32_t u32Seed, uint32_t u32Offset, uint32_t u32Len, int fd);
// Size of a box file; 0xFFFFFFFF when it cannot be examined (or is 4 GiB or more).
uint32_t getFileSize(const char* pszPath);
int freadAll(FILE* fp, void* pBuf, size_t count);

// First line of "/mnt/mtd/version" or "/mnt/mtd/model", at most 15
// characters, a line break kept; -1 (output unchanged) when missing or empty.
int getVersion(char* pszOut, int s32Size);
int getModel(char* pszOut, int s32Size);
// ii_name and ii_name_hybrid of the parameter record, at most 31 characters
// each; empty when the record cannot be read. Returns 0.
int getFlashImageName(char* pszName, char* pszHybrid, int s32Size);

// The partition that begins with the box's own parameter record.
constexpr char IMAGE_PARAM_PART[] = "param";
// The only hybrid name an image may carry.
constexpr char IMAGE_HYBRID_NAME[] = "VKX-K7500HYRX";

// Whether a box whose parameter record holds these product and hybrid names
// takes a hybrid image: 1 or 0. Every upgrade check asks it of the record the
// flash holds.
int ImageBoxTakesHybrid(const char* pszName, const char* pszHybrid);

// What the data meant for "param" begins with. Anything but a record whose
// names a box takes hybrid images with would, once written, make the box
// refuse every later image.
enum IMAGE_PARAM_RECORD_E {
    IMAGE_PARAM_RECORD_OK = 0,
    IMAGE_PARAM_RECORD_SHORT, // fewer bytes than a record
    IMAGE_PARAM_RECORD_MAGIC, // no record magic
    IMAGE_PARAM_RECORD_NAMES, // names with which the box takes no hybrid image
};
// Looks at the first `len` bytes of such data; `pstInfo` (may be null) gets
// the record when there are enough bytes for one.
IMAGE_PARAM_RECORD_E ImageParamRecord_Check(const uint8_t* pu8Data, size_t len, ImageInfo_S* pstInfo);

// 0 when the upgrade file may be written to this box, else -1 (the log says
// why). Fills g_pazHeadBuffer and g_u32RecvLength.
int check_upgrade_file(const char* pszPath);
// The same check on a file the caller holds open, so that the file checked is
// the file then written (no second open by name).
int check_upgrade_fd(int fd);

// The parameter record's bytes from the start of "param"; the caller holds
// g_ParamMutex. -1 when there is no such partition or the flash fails.
int ImageParamRead(uint8_t* pu8Buf, uint32_t u32Len);
int ImageParamWrite(const uint8_t* pu8Buf, uint32_t u32Len);
