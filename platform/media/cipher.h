// The SoC's cipher unit and its media-memory allocator, as the system's
// diagnostics reach them: the cipher library's calls and the allocator's
// requests on "/dev/mmz_userdev". The cipher unit works between physical
// addresses, so its buffers are media-memory blocks.
//
// On a PC both stand in over mbed TLS and the heap (mp_cipher.cpp): a block
// is heap memory under a made-up physical address, its mapping is that
// memory itself, and the unit encrypts and decrypts with AES in ECB mode.
// Each cipher call can be made to fail with HOST_Media_FailCall (by its
// name), each allocator request with the names "MMZ_ALLOC", "MMZ_REMAP",
// "MMZ_UNMAP" and "MMZ_FREE".
#pragma once

#include "platform/media/mpi.h"

#include <cstdint>

// ---- media-memory allocator ----

#pragma pack(push, 4)
struct MMZ_BLOCK_S {
    uint64_t u64PhysAddr;
    uint64_t u64VirtAddr; // the mapping, after a remap
    uint32_t u32Len;
    uint32_t u32Prot;  // 3: read and write
    uint32_t u32Flags; // 0x100: cached
    char azName[16];
    char azZone[32]; // empty: any zone
};
#pragma pack(pop)
static_assert(sizeof(MMZ_BLOCK_S) == 76, "the allocator's requests carry 76 bytes");

constexpr unsigned long MMZ_REQ_ALLOC = 0xC04C6D0A;
constexpr unsigned long MMZ_REQ_REMAP = 0xC04C6D14;
constexpr unsigned long MMZ_REQ_UNMAP = 0xC04C6D16;
constexpr unsigned long MMZ_REQ_FREE = 0x404C6D0C;

// ---- cipher unit ----

enum CIPHER_ALG_E : uint32_t { CIPHER_ALG_DES = 0, CIPHER_ALG_3DES = 1, CIPHER_ALG_AES = 2 };
enum CIPHER_BIT_WIDTH_E : uint32_t {
    CIPHER_BIT_WIDTH_64BIT = 0,
    CIPHER_BIT_WIDTH_8BIT = 1,
    CIPHER_BIT_WIDTH_1BIT = 2,
    CIPHER_BIT_WIDTH_128BIT = 3
};
enum CIPHER_WORK_MODE_E : uint32_t { CIPHER_WORK_MODE_ECB = 0, CIPHER_WORK_MODE_CBC = 1 };
enum CIPHER_KEY_LEN_E : uint32_t { CIPHER_KEY_AES_128BIT = 0, CIPHER_KEY_AES_192BIT = 1, CIPHER_KEY_AES_256BIT = 2 };

struct CIPHER_CTRL_S {
    uint8_t au8Key[32];
    uint8_t au8IV[16];
    uint32_t bKeyByHw; // 0: the key above
    uint32_t enAlg;
    uint32_t enBitWidth;
    uint32_t enWorkMode;
    uint32_t enKeyLen;
};

constexpr uint32_t CIPHER_MOD = 0x4D;
constexpr uint32_t CIPHER_MAX_HANDLES = 8;
constexpr int32_t CIPHER_ERR_NOT_INIT = static_cast<int32_t>(MPI_ERR_CODE(CIPHER_MOD, MPI_ENOT_READY));
constexpr int32_t CIPHER_ERR_INVALID_PARA = static_cast<int32_t>(MPI_ERR_CODE(CIPHER_MOD, MPI_EILLEGAL_PARAM));
constexpr int32_t CIPHER_ERR_INVALID_HANDLE = static_cast<int32_t>(MPI_ERR_CODE(CIPHER_MOD, MPI_EINVAL_CHN));
constexpr int32_t CIPHER_ERR_NO_HANDLE = static_cast<int32_t>(MPI_ERR_CODE(CIPHER_MOD, MPI_EBUSY));
constexpr int32_t CIPHER_ERR_NOT_SUPPORT = static_cast<int32_t>(MPI_ERR_CODE(CIPHER_MOD, MPI_ENOT_SUPPORT));
constexpr int32_t CIPHER_ERR_NULL_PTR = static_cast<int32_t>(MPI_ERR_CODE(CIPHER_MOD, MPI_ENULL_PTR));

// Opens the unit (opens nest; each open wants a close). 0 or a code.
int32_t CIPHER_Open(void);
int32_t CIPHER_Close(void);
int32_t CIPHER_CreateHandle(uint32_t* phCipher);
int32_t CIPHER_DestroyHandle(uint32_t hCipher);
int32_t CIPHER_ConfigHandle(uint32_t hCipher, const CIPHER_CTRL_S* pstCtrl);
// Whole 16-byte blocks between media-memory blocks.
int32_t CIPHER_Encrypt(uint32_t hCipher, uint64_t u64SrcPhys, uint64_t u64DstPhys, uint32_t u32Len);
int32_t CIPHER_Decrypt(uint32_t hCipher, uint64_t u64SrcPhys, uint64_t u64DstPhys, uint32_t u32Len);
