// Cipher unit and media-memory stand-ins (see cipher.h and host_board.h).
//
// Media-memory blocks are heap blocks under made-up physical addresses that
// count up from 0x90000000 and are never handed out twice; their mapping is
// the heap block itself. The cipher unit looks its buffers up by physical
// address, as the hardware reads and writes them, and encrypts with mbed TLS.
// One mutex guards the blocks and the handles; a whole encryption runs under
// it, as the unit does one job at a time.
#include "platform/media/cipher.h"
#include "platform/media/host_board.h"
#include "platform/media/mp_internal.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mbedtls/aes.h>
#include <memory>
#include <mutex>

namespace {

// A media-memory block: its zero-filled heap storage and requested length, keyed in s_blocks by
// its made-up physical address.
struct Block {
    std::unique_ptr<uint8_t[]> data;
    uint32_t u32Len;
    // Set by a remap request and cleared by an unmap; resolve does not look at it, so a job
    // reaches a block whether it is mapped or not.
    bool bMapped;
};

// A handle's settings; jobs on it are refused until a configure request has stored a control
// block.
struct Handle {
    bool bConfigured = false;
    CIPHER_CTRL_S stCtrl{};
};

constexpr uint64_t kPhysBase = 0x90000000;
// Largest single allocation, 64 MiB; kAlign is the step that block addresses advance by.
constexpr uint32_t kBlockMax = 64u << 20;
constexpr uint32_t kAlign = 4096;

std::mutex s_mutex;
std::map<uint64_t, Block> s_blocks;
uint64_t s_nextPhys = kPhysBase;
std::map<uint32_t, Handle> s_handles;
// Outstanding CIPHER_Open calls not yet matched by a close; every handle and job request needs it
// above zero.
int32_t s_opens = 0;

int fail(int err)
{
    errno = err;
    return -1;
}

int mmz_alloc(MMZ_BLOCK_S* b)
{
    if (b->u32Len == 0 || b->u32Len > kBlockMax)
        return fail(ENOMEM);
    // The trailing () zero-fills the storage; nothrow turns an allocation failure into ENOMEM
    // instead of an exception.
    Block blk{std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[b->u32Len]()), b->u32Len, false};
    if (blk.data == nullptr)
        return fail(ENOMEM);
    b->u64PhysAddr = s_nextPhys;
    // Addresses advance by the length rounded up to kAlign and never go back, e.g. a 5000-byte
    // block at 0x90000000 puts the next one at 0x90002000, since (5000 + 4095) / 4096 * 4096 is
    // 8192.
    s_nextPhys += (uint64_t{b->u32Len} + kAlign - 1) / kAlign * kAlign;
    s_blocks.emplace(b->u64PhysAddr, std::move(blk));
    return 0;
}

Block* block_at(uint64_t u64Phys)
{
    auto it = s_blocks.find(u64Phys);
    return it == s_blocks.end() ? nullptr : &it->second;
}

// The memory behind [phys, phys + len) inside one block, or null.
uint8_t* resolve(uint64_t u64Phys, uint32_t u32Len)
{
    // upper_bound finds the first block starting above the address; stepping back one gives the
    // only block that could hold it.
    auto it = s_blocks.upper_bound(u64Phys);
    if (it == s_blocks.begin())
        return nullptr;
    --it;
    uint64_t off = u64Phys - it->first;
    // The range must end within the block's requested length, not its rounded span: with a
    // 5000-byte block, offset 4992 plus 16 is 5008 and fails.
    if (off + u32Len > it->second.u32Len)
        return nullptr;
    return it->second.data.get() + off;
}

int32_t check_job(uint32_t hCipher, uint32_t u32Len, const Handle** ppstHandle)
{
    if (s_opens <= 0)
        return CIPHER_ERR_NOT_INIT;
    auto it = s_handles.find(hCipher);
    if (it == s_handles.end())
        return CIPHER_ERR_INVALID_HANDLE;
    // AES in ECB works in 16-byte blocks, so the length must be a non-zero multiple of 16.
    if (!it->second.bConfigured || u32Len == 0 || u32Len % 16 != 0)
        return CIPHER_ERR_INVALID_PARA;
    *ppstHandle = &it->second;
    return 0;
}

int32_t run_job(uint32_t hCipher, uint64_t u64Src, uint64_t u64Dst, uint32_t u32Len, bool bEncrypt)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    const Handle* h = nullptr;
    if (int32_t s32Ret = check_job(hCipher, u32Len, &h))
        return s32Ret;
    const uint8_t* src = resolve(u64Src, u32Len);
    uint8_t* dst = resolve(u64Dst, u32Len);
    if (src == nullptr || dst == nullptr)
        return CIPHER_ERR_INVALID_PARA;
    // Key bits indexed by the stored enKeyLen, which the configure request caps at
    // CIPHER_KEY_AES_256BIT.
    static const unsigned int kBits[] = {128, 192, 256};
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int ret = bEncrypt ? mbedtls_aes_setkey_enc(&aes, h->stCtrl.au8Key, kBits[h->stCtrl.enKeyLen])
                       : mbedtls_aes_setkey_dec(&aes, h->stCtrl.au8Key, kBits[h->stCtrl.enKeyLen]);
    // Each 16-byte block is transformed on its own; the loop stops at the first mbed TLS error,
    // which the caller sees as CIPHER_ERR_INVALID_PARA.
    for (uint32_t off = 0; ret == 0 && off < u32Len; off += 16)
        ret = mbedtls_aes_crypt_ecb(&aes, bEncrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, src + off, dst + off);
    mbedtls_aes_free(&aes);
    return ret == 0 ? 0 : CIPHER_ERR_INVALID_PARA;
}

} // namespace

// Unknown requests fail with ENOTTY before the fault hook is consulted, so an injected fault names
// only the four known requests.
int HOST_MmzIoctl(unsigned long request, void* arg)
{
    const char* name = request == MMZ_REQ_ALLOC   ? "MMZ_ALLOC"
                       : request == MMZ_REQ_REMAP ? "MMZ_REMAP"
                       : request == MMZ_REQ_UNMAP ? "MMZ_UNMAP"
                       : request == MMZ_REQ_FREE  ? "MMZ_FREE"
                                                  : nullptr;
    if (name == nullptr)
        return fail(ENOTTY);
    if (arg == nullptr)
        return fail(EFAULT);
    if (mp::fault(name) != 0)
        return fail(EIO);
    MMZ_BLOCK_S b{};
    // The caller's block is copied in and copied back whole at the end, so fields the request does
    // not set come back as they went in.
    memcpy(&b, arg, sizeof b);
    std::lock_guard<std::mutex> lock(s_mutex);
    int ret = 0;
    if (request == MMZ_REQ_ALLOC) {
        ret = mmz_alloc(&b);
    } else {
        Block* blk = block_at(b.u64PhysAddr);
        // Remap, unmap and free all need the exact start address of a block; an address inside one
        // fails with EINVAL.
        if (blk == nullptr)
            return fail(EINVAL);
        if (request == MMZ_REQ_REMAP) {
            blk->bMapped = true;
            b.u64VirtAddr = reinterpret_cast<uintptr_t>(blk->data.get());
            b.u32Len = blk->u32Len;
        } else if (request == MMZ_REQ_UNMAP) {
            blk->bMapped = false;
            b.u64VirtAddr = 0;
        } else {
            // Freeing drops the heap storage; its address range is not reused by later
            // allocations.
            s_blocks.erase(b.u64PhysAddr);
        }
    }
    memcpy(arg, &b, sizeof b);
    return ret;
}

uint32_t HOST_MmzBlocks(void)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return static_cast<uint32_t>(s_blocks.size());
}

uint32_t HOST_CipherHandles(void)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return static_cast<uint32_t>(s_handles.size());
}

int32_t HOST_CipherOpens(void)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_opens;
}

int32_t CIPHER_Open(void)
{
    MP_FAULT_CHECK();
    std::lock_guard<std::mutex> lock(s_mutex);
    ++s_opens;
    return 0;
}

int32_t CIPHER_Close(void)
{
    MP_FAULT_CHECK();
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_opens <= 0)
        return CIPHER_ERR_NOT_INIT;
    // Only the last matching close drops every handle, configured or not.
    if (--s_opens == 0)
        s_handles.clear();
    return 0;
}

int32_t CIPHER_CreateHandle(uint32_t* phCipher)
{
    MP_FAULT_CHECK();
    if (phCipher == nullptr)
        return CIPHER_ERR_NULL_PTR;
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_opens <= 0)
        return CIPHER_ERR_NOT_INIT;
    // Handles are the module code in the upper half and the lowest free slot from 1 in the lower,
    // so a destroyed handle's value is handed out again.
    for (uint32_t chn = 1; chn <= CIPHER_MAX_HANDLES; ++chn) {
        uint32_t h = CIPHER_MOD << 16 | chn;
        if (s_handles.find(h) == s_handles.end()) {
            s_handles[h] = Handle{};
            *phCipher = h;
            return 0;
        }
    }
    return CIPHER_ERR_NO_HANDLE;
}

int32_t CIPHER_DestroyHandle(uint32_t hCipher)
{
    MP_FAULT_CHECK();
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_opens <= 0)
        return CIPHER_ERR_NOT_INIT;
    return s_handles.erase(hCipher) == 1 ? 0 : CIPHER_ERR_INVALID_HANDLE;
}

int32_t CIPHER_ConfigHandle(uint32_t hCipher, const CIPHER_CTRL_S* pstCtrl)
{
    MP_FAULT_CHECK();
    if (pstCtrl == nullptr)
        return CIPHER_ERR_NULL_PTR;
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_opens <= 0)
        return CIPHER_ERR_NOT_INIT;
    auto it = s_handles.find(hCipher);
    if (it == s_handles.end())
        return CIPHER_ERR_INVALID_HANDLE;
    if (pstCtrl->enKeyLen > CIPHER_KEY_AES_256BIT || pstCtrl->enBitWidth > CIPHER_BIT_WIDTH_128BIT)
        return CIPHER_ERR_INVALID_PARA;
    // The unit's AES in ECB mode with a key given here is all the system uses.
    if (pstCtrl->bKeyByHw != 0 || pstCtrl->enAlg != CIPHER_ALG_AES || pstCtrl->enWorkMode != CIPHER_WORK_MODE_ECB ||
        pstCtrl->enBitWidth != CIPHER_BIT_WIDTH_128BIT)
        return CIPHER_ERR_NOT_SUPPORT;
    // The whole control block, key included, is kept; configuring again replaces it for later
    // jobs.
    it->second.stCtrl = *pstCtrl;
    it->second.bConfigured = true;
    return 0;
}

int32_t CIPHER_Encrypt(uint32_t hCipher, uint64_t u64SrcPhys, uint64_t u64DstPhys, uint32_t u32Len)
{
    MP_FAULT_CHECK();
    return run_job(hCipher, u64SrcPhys, u64DstPhys, u32Len, true);
}

int32_t CIPHER_Decrypt(uint32_t hCipher, uint64_t u64SrcPhys, uint64_t u64DstPhys, uint32_t u32Len)
{
    MP_FAULT_CHECK();
    return run_job(hCipher, u64SrcPhys, u64DstPhys, u32Len, false);
}
