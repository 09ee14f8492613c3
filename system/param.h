// Serial number and MAC of the box. They live in the parameter record at the
// start of the flash partition "param" (ii_sn and ii_mac of ImageInfo_S) and
// in the two files "/etc/sn" and "/etc/mac" that mirror them; the getters
// prefer the files, fall back to the record and, for the MAC, derive one from
// eth0's address, and store what they found so that the file exists after.
#pragma once

#include <cstddef>
#include <cstdint>

// The maker's prefix of a derived MAC: three octets as lower-case hex pairs,
// a colon and the digit 0. A derived MAC keeps eth0's address text from its
// eleventh character on. This build has no assigned maker block, so it uses a
// locally administered one.
constexpr char PARAM_MAC_PREFIX[] = "02:00:00:0";
constexpr size_t PARAM_MAC_LEN = 17;

// The second parameter block, right behind the record; nothing in the system
// gives its fields a meaning.
constexpr uint32_t PARAM_BLOCK_DATA = 848;
constexpr uint32_t PARAM_BLOCK_DATA_LEN = 2432;
constexpr uint32_t PARAM_BLOCK_CRC = 3280;
constexpr uint32_t PARAM_BLOCK_TEXT1 = 3288;
constexpr uint32_t PARAM_BLOCK_TEXT2 = 3320;
constexpr uint32_t PARAM_BLOCK_VALUE = 3420;
constexpr uint32_t PARAM_BLOCK_END = 3424;

struct PARAM_BLOCK_S {
    uint8_t au8Data[PARAM_BLOCK_DATA_LEN];
    uint32_t u32Crc;
    char azText1[32];
    char azText2[32];
    uint32_t u32Value;
};

// The setters write the record and the file. 0, or -1 when either failed;
// setMac stores only a well-formed MAC (MAC_IsValid) and refuses any other.
int setSn(const char* pszSn);
int setMac(const char* pszMac);
// Always 0: what is found nowhere is derived (MAC) or left empty (serial).
int getSn(char* pszOut, int s32Size);
int getMac(char* pszOut, int s32Size);
// 1 when the text is at least 17 characters with ':' or '-' at 2, 5, 8, 11
// and 14; the digits are not looked at.
int checkMacFormat(const char* pszMac);
// Turns '-' separators into ':'; 1 when one changed.
int convertMac(char* pszMac);
// 1 for exactly six hexadecimal octets with ':' or '-' between them, neither
// multicast nor all zeros: the only MAC that is stored.
int MAC_IsValid(const char* pszMac);
// 1 for a serial number that may be taken from outside: 1 to 31 letters,
// digits, '-', '_' or '.' (what the record holds whole, and nothing that a
// line-based reader of "/etc/sn" or a shell would read as more than a word).
int SN_IsValid(const char* pszSn);
// 0, 1 when the block fails its CRC, -1 when the flash cannot be read.
int ParamBlockRead(PARAM_BLOCK_S* pstBlock);
// Makes the block fail its CRC; 0, or -1 when the flash fails.
int ParamBlockClear(void);
