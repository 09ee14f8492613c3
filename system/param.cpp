// Serial number and MAC (see param.h).
//
// Threads: the main thread at start (the device identity) and the RS-232
// command thread. g_ParamMutex is held around every flash read and every
// read-modify-write of the record, never around the file operations.
// Rewriting the record with what it already holds costs no erase cycle, since
// the flash store leaves unchanged blocks alone; so storing the record's own
// MAC back on every start without "/etc/mac" is cheap.
#include "system/param.h"

#include "core/main_common.h"
#include "core/main_log.h"
#include "platform/host_root.h"
#include "system/image.h"
#include "system/net_if.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

constexpr size_t kSeparators[] = {2, 5, 8, 11, 14};
constexpr size_t kFileRead = 128;

bool is_no_mac(const char* pszText)
{
    return strncmp(pszText, "00:00:00:00:00:00", PARAM_MAC_LEN) == 0 ||
           strncmp(pszText, "00-00-00-00-00-00", PARAM_MAC_LEN) == 0;
}

// At most `maxChars` characters of the text into the caller's output.
void copy_out(char* pszOut, int s32Size, const char* pszText, size_t maxChars)
{
    if (s32Size > 0)
        MAIN_StrCopy(pszOut, std::min(static_cast<size_t>(s32Size), maxChars + 1), pszText);
}

bool read_record(ImageInfo_S* pstInfo)
{
    uint8_t au8Rec[IMAGE_INFO_SIZE] = {0};
    std::lock_guard<MAIN_RankedMutex> lock(g_ParamMutex);
    if (ImageParamRead(au8Rec, sizeof au8Rec) != 0)
        return false;
    ImageInfo_Decode(au8Rec, pstInfo);
    return true;
}

// Puts the text (at most 31 characters) into a text field of the record and
// writes the record back; `bClear` empties the field first.
int store_in_record(size_t field, const char* pszText, bool bClear)
{
    uint8_t au8Rec[IMAGE_INFO_SIZE];
    std::lock_guard<MAIN_RankedMutex> lock(g_ParamMutex);
    if (ImageParamRead(au8Rec, sizeof au8Rec) != 0)
        return -1;
    if (bClear)
        memset(au8Rec + field, 0, IMAGE_TEXT_LEN);
    size_t n = std::min(strlen(pszText), IMAGE_TEXT_LEN - 1);
    memcpy(au8Rec + field, pszText, n);
    au8Rec[field + n] = '\0';
    return ImageParamWrite(au8Rec, sizeof au8Rec);
}

// Makes the text, whole, the only content of a box file, on the disk before
// it returns.
int store_in_file(const char* pszBoxPath, const char* pszText)
{
    HOST_FILE_PTR fp(MAIN_OpenFixedFile(pszBoxPath, "w+"));
    if (fp == nullptr)
        return -1;
    size_t len = strlen(pszText);
    if (fwrite(pszText, 1, len, fp.get()) != len || fflush(fp.get()) != 0 || fsync(fileno(fp.get())) != 0)
        return -1;
    return 0;
}

// Up to 128 bytes of a box file; false when it cannot be opened.
bool read_file(const char* pszBoxPath, char (&azText)[kFileRead + 1])
{
    HOST_FILE_PTR fp(HOST_FOpen(pszBoxPath, "r"));
    if (fp == nullptr)
        return false;
    memset(azText, 0, sizeof azText);
    size_t n = fread(azText, 1, kFileRead, fp.get());
    (void)n;
    return true;
}

// The record, then the file; -1 when either failed.
int set_text(const char* pszFunc, size_t field, bool bClear, const char* pszText, const char* pszBoxPath,
             const char* pszFailLine)
{
    int s32Flash = store_in_record(field, pszText, bClear);
    MAIN_Log_Printf("[%s]: %s: set %s\n", pszFunc, pszText);
    if (store_in_file(pszBoxPath, pszText) != 0) {
        perror((std::string("open ") + pszBoxPath).c_str());
        MAIN_Log_Printf("[%s]: %s: %s\n", pszFunc, pszFailLine);
        return -1;
    }
    return s32Flash == 0 ? 0 : -1;
}

} // namespace

int checkMacFormat(const char* pszMac)
{
    if (pszMac == nullptr || strlen(pszMac) < PARAM_MAC_LEN)
        return 0;
    for (size_t pos : kSeparators) {
        if (pszMac[pos] != ':' && pszMac[pos] != '-')
            return 0;
    }
    return 1;
}

int convertMac(char* pszMac)
{
    int bChanged = 0;
    size_t len = strlen(pszMac);
    for (size_t pos : kSeparators) {
        if (pos < len && pszMac[pos] == '-') {
            pszMac[pos] = ':';
            bChanged = 1;
        }
    }
    return bChanged;
}

int MAC_IsValid(const char* pszMac)
{
    if (pszMac == nullptr || strlen(pszMac) != PARAM_MAC_LEN || !checkMacFormat(pszMac))
        return 0;
    unsigned int octets[6] = {0};
    for (int i = 0; i < 6; ++i) {
        const char* pszOctet = pszMac + 3 * i;
        if (!isxdigit(static_cast<unsigned char>(pszOctet[0])) || !isxdigit(static_cast<unsigned char>(pszOctet[1])))
            return 0;
        sscanf(pszOctet, "%2x", &octets[i]);
    }
    bool bMulticast = (octets[0] & 1) != 0;
    bool bZero = std::all_of(std::begin(octets), std::end(octets), [](unsigned int o) { return o == 0; });
    return !bMulticast && !bZero;
}

int SN_IsValid(const char* pszSn)
{
    if (pszSn == nullptr)
        return 0;
    const size_t len = strlen(pszSn);
    if (len == 0 || len > IMAGE_TEXT_LEN - 1)
        return 0;
    return std::all_of(
               pszSn, pszSn + len,
               [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; })
               ? 1
               : 0;
}

int setSn(const char* pszSn)
{
    if (pszSn == nullptr)
        return -1;
    return set_text("setSn", II_SN, true, pszSn, "/etc/sn", "set sn fail");
}

int setMac(const char* pszMac)
{
    if (!MAC_IsValid(pszMac)) {
        MAIN_Log_Printf("[%s]: %s: mac %s invalid\n", "setMac", pszMac != nullptr ? pszMac : "");
        return -1;
    }
    return set_text("setMac", II_MAC, false, pszMac, "/etc/mac", "set mac fail");
}

int getSn(char* pszOut, int s32Size)
{
    ImageInfo_S info{};
    read_record(&info);
    MAIN_Log_Printf("[%s]: Image SN: %s\n", ImageText(info.ii_sn).az);

    char azFile[kFileRead + 1];
    if (read_file("/etc/sn", azFile)) {
        copy_out(pszOut, s32Size, azFile, IMAGE_TEXT_LEN - 1);
        MAIN_Log_Printf("[%s]: %s: get etc sn %s\n", "getSn", pszOut);
        return 0;
    }

    info = ImageInfo_S{};
    bool bRead = read_record(&info);
    IMAGE_TEXT_S sn = ImageText(info.ii_sn);
    MAIN_Log_Printf("[%s]: Image SN: %s\n", sn.az);
    if (!bRead) {
        copy_out(pszOut, s32Size, "", 0);
        return 0;
    }
    MAIN_Log_Printf("[%s]: %s: use old sn %s\n", "getSn", sn.az);
    setSn(sn.az);
    copy_out(pszOut, s32Size, sn.az, IMAGE_TEXT_LEN - 1);
    MAIN_Log_Printf("[%s]: %s: get image sn %s\n", "getSn", pszOut);
    return 0;
}

int getMac(char* pszOut, int s32Size)
{
    char azFile[kFileRead + 1];
    if (read_file("/etc/mac", azFile)) {
        MAIN_Log_Printf("[%s]: /etc/mac %s\n", azFile);
        // The file is the box's own: its text is handed on as it stands.
        if (!is_no_mac(azFile)) {
            copy_out(pszOut, s32Size, azFile, PARAM_MAC_LEN);
            MAIN_Log_Printf("[%s]: %s: get etc mac %s\n", "getMac", pszOut);
            if (convertMac(pszOut))
                MAIN_Log_Printf("[%s]: %s: convert etc mac %s\n", "getMac", pszOut);
            return 0;
        }
    }

    ImageInfo_S info{};
    bool bRead = read_record(&info);
    IMAGE_TEXT_S mac = ImageText(info.ii_mac);
    MAIN_Log_Printf("[%s]: Image MAC: %s\n", mac.az);
    if (!bRead || !is_no_mac(mac.az)) {
        std::string mac17(mac.az, std::min(strlen(mac.az), PARAM_MAC_LEN));
        if (bRead && checkMacFormat(mac.az) && MAC_IsValid(mac17.c_str())) {
            MAIN_Log_Printf("[%s]: %s: use old mac %s\n", "getMac", mac.az);
            setMac(mac17.c_str());
            copy_out(pszOut, s32Size, mac17.c_str(), PARAM_MAC_LEN);
            MAIN_Log_Printf("[%s]: %s: get image mac %s\n", "getMac", pszOut);
            if (convertMac(pszOut))
                MAIN_Log_Printf("[%s]: %s: convert image mac %s\n", "getMac", pszOut);
            return 0;
        }
        MAIN_Log_Printf("[%s]: %s: mac %s invalid\n", "getMac", mac.az);
    }

    // Derived: the maker's prefix in front of the rest of eth0's address.
    char azHex[16] = {0};
    char azEth[48] = {0};
    if (NetGetMacNoColon("eth0", azHex) == 0)
        snprintf(azEth, sizeof azEth, "%.2s:%.2s:%.2s:%.2s:%.2s:%.2s", azHex, azHex + 2, azHex + 4, azHex + 6,
                 azHex + 8, azHex + 10);
    constexpr size_t kPrefix = sizeof PARAM_MAC_PREFIX - 1;
    std::string derived = std::string(PARAM_MAC_PREFIX) + (strlen(azEth) > kPrefix ? azEth + kPrefix : "");
    setMac(derived.c_str());
    copy_out(pszOut, s32Size, derived.c_str(), PARAM_MAC_LEN);
    MAIN_Log_Printf("[%s]: %s: use random mac %s\n", "getMac", pszOut);
    return 0;
}

int ParamBlockRead(PARAM_BLOCK_S* pstBlock)
{
    uint8_t au8Buf[PARAM_BLOCK_END];
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ParamMutex);
        if (ImageParamRead(au8Buf, sizeof au8Buf) != 0)
            return -1;
    }
    uint32_t u32Crc = getCrc32(IMAGE_CRC_SEED, au8Buf + PARAM_BLOCK_DATA, PARAM_BLOCK_DATA_LEN);
    if (u32Crc != ImageGetU32(au8Buf + PARAM_BLOCK_CRC))
        return 1;
    memcpy(pstBlock->au8Data, au8Buf + PARAM_BLOCK_DATA, PARAM_BLOCK_DATA_LEN);
    pstBlock->u32Crc = u32Crc;
    memcpy(pstBlock->azText1, au8Buf + PARAM_BLOCK_TEXT1, sizeof pstBlock->azText1);
    memcpy(pstBlock->azText2, au8Buf + PARAM_BLOCK_TEXT2, sizeof pstBlock->azText2);
    pstBlock->u32Value = ImageGetU32(au8Buf + PARAM_BLOCK_VALUE);
    return 0;
}

int ParamBlockClear(void)
{
    uint8_t au8Buf[PARAM_BLOCK_END];
    std::lock_guard<MAIN_RankedMutex> lock(g_ParamMutex);
    if (ImageParamRead(au8Buf, sizeof au8Buf) != 0)
        return -1;
    memset(au8Buf + PARAM_BLOCK_DATA, 0, PARAM_BLOCK_CRC + 4 - PARAM_BLOCK_DATA);
    // Not the CRC of the zeroed data: the block reads as invalid from now on.
    ImagePutU32(au8Buf + PARAM_BLOCK_CRC, 255);
    return ImageParamWrite(au8Buf, sizeof au8Buf) == 0 ? 0 : -1;
}
