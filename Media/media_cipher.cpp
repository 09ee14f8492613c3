// Self-test of the cipher unit and the media-memory blocks it works in (see
// media_cipher.h).
//
// The test keeps no state: it opens the unit, makes two handles and three
// blocks, and whatever it got is released again however it ends (a step that
// fails ends the test with that step's code). The media-memory device is the
// one thing kept: opened on first use, for the life of the process, under a
// mutex because nothing promises a single caller.
#include "Media/media_cipher.h"

#include "Media/hi_media.h"
#include "core/lock_order.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "platform/host_dev.h"
#include "platform/media/cipher.h"

#include <cstring>
#include <fcntl.h>
#include <mutex>

namespace {

MAIN_RankedMutex s_mmzMutex{MAIN_LockRank::MMZ, "s_mmzMutex"};
int s_mmzFd = -1; // guarded by s_mmzMutex

int mmz_fd()
{
    std::lock_guard<MAIN_RankedMutex> lock(s_mmzMutex);
    if (s_mmzFd < 0)
        s_mmzFd = HOST_Open("/dev/mmz_userdev", O_RDWR);
    return s_mmzFd;
}

void not_pass(const char* pszFunc, int s32Line, int32_t s32Code)
{
    MAIN_Log_Printf("[%s]: \033[0;31m<%s>not pass at line:%d err:%x\033[0;39m\n", pszFunc, s32Line,
                    static_cast<unsigned>(s32Code));
}

struct MmzBlock {
    uint64_t u64Phys = 0;
    void* pVirt = nullptr;
    bool bHeld = false;
};

// What the test holds; released in reverse order when it ends.
class CipherTest {
  public:
    ~CipherTest()
    {
        for (MmzBlock& b : blocks)
            if (b.bHeld)
                HI_Media_MmzFree(b.u64Phys);
        for (int i = 1; i >= 0; --i)
            if (abHandle[i])
                CIPHER_DestroyHandle(ahCipher[i]);
        if (bOpen)
            CIPHER_Close();
    }

    bool bOpen = false;
    uint32_t ahCipher[2] = {0, 0};
    bool abHandle[2] = {false, false};
    MmzBlock blocks[3];
};

} // namespace

int HI_Media_MmzAlloc(uint64_t* pu64Phys, void** ppVirt, const char* pszName, const char* pszZone, uint32_t u32Len)
{
    MMZ_BLOCK_S stBlk{};
    stBlk.u32Len = u32Len;
    stBlk.u32Prot = 3;
    stBlk.u32Flags = 0x100;
    MAIN_StrCopy(stBlk.azName, pszName != nullptr ? pszName : "");
    MAIN_StrCopy(stBlk.azZone, pszZone != nullptr ? pszZone : "");
    int fd = mmz_fd();
    if (fd < 0 || HOST_Ioctl(fd, MMZ_REQ_ALLOC, &stBlk) != 0) {
        MAIN_Log_Printf("[%s]: System alloc mmz memory failed!\n");
        return -1;
    }
    if (HOST_Ioctl(fd, MMZ_REQ_REMAP, &stBlk) != 0) {
        MAIN_Log_Printf("[%s]: System remap mmz memory failed!\n");
        HOST_Ioctl(fd, MMZ_REQ_FREE, &stBlk);
        return -1;
    }
    *pu64Phys = stBlk.u64PhysAddr;
    *ppVirt = reinterpret_cast<void*>(static_cast<uintptr_t>(stBlk.u64VirtAddr));
    return 0;
}

int HI_Media_MmzFree(uint64_t u64Phys)
{
    MMZ_BLOCK_S stBlk{};
    stBlk.u64PhysAddr = u64Phys;
    int fd = mmz_fd();
    if (fd < 0 || HOST_Ioctl(fd, MMZ_REQ_UNMAP, &stBlk) != 0) {
        MAIN_Log_Printf("[%s]: System unmap mmz memory failed!\n");
        return -1;
    }
    if (HOST_Ioctl(fd, MMZ_REQ_FREE, &stBlk) != 0) {
        MAIN_Log_Printf("[%s]: System free mmz memory failed!\n");
        return -1;
    }
    return 0;
}

int Setconfiginfo(uint32_t hCipher, const uint8_t* pu8Key)
{
    CIPHER_CTRL_S stCtrl{};
    memcpy(stCtrl.au8Key, pu8Key, sizeof stCtrl.au8Key);
    stCtrl.bKeyByHw = 0;
    stCtrl.enAlg = CIPHER_ALG_AES;
    stCtrl.enBitWidth = CIPHER_BIT_WIDTH_128BIT;
    stCtrl.enWorkMode = CIPHER_WORK_MODE_ECB;
    stCtrl.enKeyLen = CIPHER_KEY_AES_256BIT;
    int32_t s32Ret = CIPHER_ConfigHandle(hCipher, &stCtrl);
    if (s32Ret != 0)
        not_pass("Setconfiginfo", __LINE__, s32Ret);
    return s32Ret;
}

// Ends the test at a failing step with that step's code.
#define CIPHER_STEP(call)                                                                                              \
    do {                                                                                                               \
        int32_t s32StepRet = (call);                                                                                   \
        if (s32StepRet != 0) {                                                                                         \
            not_pass("HI_Media_ECB_AES256", __LINE__, s32StepRet);                                                     \
            return s32StepRet;                                                                                         \
        }                                                                                                              \
    } while (0)

int HI_Media_ECB_AES256(const uint8_t* pu8Plain, uint32_t u32Len, uint32_t u32Unused, const uint8_t* pu8Key)
{
    (void)u32Unused;
    if (pu8Plain == nullptr || pu8Key == nullptr)
        CIPHER_STEP(CIPHER_ERR_NULL_PTR);
    CipherTest t;
    CIPHER_STEP(CIPHER_Open());
    t.bOpen = true;
    MAIN_Log_Printf("[%s]: open cipher success!\n");
    for (int i = 0; i < 2; ++i) {
        CIPHER_STEP(CIPHER_CreateHandle(&t.ahCipher[i]));
        t.abHandle[i] = true;
    }
    MAIN_Log_Printf("[%s]: creathandle success! the chnid is %#x\n", t.ahCipher[0]);

    static const char* const kNames[3] = {"cipherIn", "cipherOut", "cipherResult"};
    for (int i = 0; i < 3; ++i) {
        MmzBlock& b = t.blocks[i];
        CIPHER_STEP(HI_Media_MmzAlloc(&b.u64Phys, &b.pVirt, kNames[i], nullptr, u32Len));
        b.bHeld = true;
    }
    uint8_t* pIn = static_cast<uint8_t*>(t.blocks[0].pVirt);
    uint8_t* pOut = static_cast<uint8_t*>(t.blocks[1].pVirt);
    uint8_t* pResult = static_cast<uint8_t*>(t.blocks[2].pVirt);
    memset(pIn, 0, u32Len);
    memcpy(pIn, pu8Plain, u32Len);
    MAIN_HexDump(nullptr, pIn, u32Len);
    memset(pOut, 0, u32Len);

    CIPHER_STEP(Setconfiginfo(t.ahCipher[0], pu8Key));
    MAIN_Log_Printf("[%s]: start encrypt s32Srclen %d\n", static_cast<int>(u32Len));
    CIPHER_STEP(CIPHER_Encrypt(t.ahCipher[0], t.blocks[0].u64Phys, t.blocks[1].u64Phys, u32Len));
    MAIN_HexDump(nullptr, pOut, u32Len);

    CIPHER_STEP(Setconfiginfo(t.ahCipher[1], pu8Key));
    CIPHER_STEP(CIPHER_Decrypt(t.ahCipher[1], t.blocks[1].u64Phys, t.blocks[2].u64Phys, u32Len));

    // A mismatch is the test's failure and is reported as one.
    bool bSame = memcmp(pResult, pIn, u32Len) == 0;
    if (!bSame)
        MAIN_Log_Printf("[%s]: encrypt and decrypt test fail!\n");
    else
        MAIN_Log_Printf("[%s]: test is over ,encrypt and decrypt OK!\n");

    // What a failing release leaves held is tried once more on the way out.
    for (MmzBlock& b : t.blocks) {
        CIPHER_STEP(HI_Media_MmzFree(b.u64Phys));
        b.bHeld = false;
    }
    for (int i = 0; i < 2; ++i) {
        CIPHER_STEP(CIPHER_DestroyHandle(t.ahCipher[i]));
        t.abHandle[i] = false;
    }
    CIPHER_STEP(CIPHER_Close());
    t.bOpen = false;
    MAIN_Log_Printf("[%s]: close cipher success!\n");
    return bSame ? 0 : -1;
}
