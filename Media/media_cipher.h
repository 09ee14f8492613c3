// Self-test of the SoC's cipher unit, a diagnostic nothing calls: encrypts a
// buffer with AES-256 in ECB mode, decrypts it again and compares; and the
// media-memory blocks it works in (the unit works between physical
// addresses). The media-memory device is opened on first use and kept open.
#pragma once

#include <cstdint>

// 0, the failing step's code, or -1 when the decrypted text differs. The
// length must be a whole number of 16-byte blocks.
int HI_Media_ECB_AES256(const uint8_t* pu8Plain, uint32_t u32Len, uint32_t u32Unused, const uint8_t* pu8Key);
// Configures a cipher handle for AES-256 in ECB mode with the 32-byte key.
int Setconfiginfo(uint32_t hCipher, const uint8_t* pu8Key);

// A block of `u32Len` bytes, named (at most 15 characters) in a zone (at most
// 31, or none). 0 with its physical and mapped addresses, or -1.
int HI_Media_MmzAlloc(uint64_t* pu64Phys, void** ppVirt, const char* pszName, const char* pszZone, uint32_t u32Len);
int HI_Media_MmzFree(uint64_t u64Phys);
