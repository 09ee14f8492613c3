// Register pages and single registers (see main_devmem.h). No state: every
// access has its own mapping, so any thread may call at any time.
#include "core/main_devmem.h"

#include "platform/host_dev.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>

// Opens "/dev/mem" and maps the page that holds `u32Addr`, rounded down to the page size:
// 0x1203A010 becomes offset 0x1203A000. On failure `s32Result_` records which step failed and
// `page_` stays null. The descriptor is only needed for mmap, and the mapping outlives its
// closing.
MAIN_DevmemPage::MAIN_DevmemPage(uint32_t u32Addr)
{
    HOST_DevFd fd(HOST_Open("/dev/mem", O_RDWR | O_SYNC));
    if (!fd) {
        s32Result_ = MAIN_DEVMEM_OPEN_FAILED;
        return;
    }
    void* p = mmap(nullptr, MAIN_DEVMEM_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(),
                   static_cast<off_t>(u32Addr & ~(MAIN_DEVMEM_PAGE_SIZE - 1)));
    if (p == MAP_FAILED) {
        s32Result_ = MAIN_DEVMEM_MAP_FAILED;
        return;
    }
    page_ = static_cast<volatile uint8_t*>(p);
}

// Unmaps only a page this object still owns, so nothing is unmapped after a failed constructor or
// after release().
MAIN_DevmemPage::~MAIN_DevmemPage()
{
    if (page_ != nullptr)
        munmap(const_cast<uint8_t*>(page_), MAIN_DEVMEM_PAGE_SIZE);
}

// Keeps the offset within the page, rounded down to a whole word: 0x1203A013 gives page_ + 0x010.
// It is meaningful only when result() is MAIN_DEVMEM_OK and `u32Addr` lies in the mapped page.
volatile uint32_t* MAIN_DevmemPage::word(uint32_t u32Addr) const
{
    return reinterpret_cast<volatile uint32_t*>(page_ + (u32Addr & (MAIN_DEVMEM_PAGE_SIZE - 1) & ~3u));
}

// After this call the destructor leaves the mapping alone.
volatile uint8_t* MAIN_DevmemPage::release()
{
    volatile uint8_t* page = page_;
    page_ = nullptr;
    return page;
}

// Any code other than the two failures, including MAIN_DEVMEM_OK, gives the empty text.
const char* MAIN_Devmem_FailText(int s32Result)
{
    switch (s32Result) {
    case MAIN_DEVMEM_OPEN_FAILED:
        return "mem dev Open Failed";
    case MAIN_DEVMEM_MAP_FAILED:
        return "Memory Map Failed For Address";
    default:
        return "";
    }
}

// Maps the page for this one access, and the page is unmapped on return. On a failure nothing is
// written.
int DevmemWrite32(uint32_t u32Addr, uint32_t u32Value)
{
    MAIN_DevmemPage page(u32Addr);
    if (page.result() != MAIN_DEVMEM_OK) {
        puts(MAIN_Devmem_FailText(page.result()));
        return -1;
    }
    *page.word(u32Addr) = u32Value;
    return 0;
}

// On a failure `*pu32Value` is not touched.
int DevmemRead32(uint32_t u32Addr, uint32_t* pu32Value)
{
    MAIN_DevmemPage page(u32Addr);
    if (page.result() != MAIN_DEVMEM_OK) {
        puts(MAIN_Devmem_FailText(page.result()));
        return -1;
    }
    *pu32Value = *page.word(u32Addr);
    return 0;
}
