// GPIO banks, registers and the fixed hardware set-up (see gpio.h).
//
// Nothing here takes a lock: each bank's outputs are changed by one thread
// only (LEDs by the LED thread, the reset line by the reboot request, the
// fixed lines by the start-up sequence); everybody else only reads. Single
// registers are rare, so each access opens and maps "/dev/mem" anew.
#include "peripheral/gpio.h"

#include "core/main_log.h"
#include "platform/host_dev.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct RegWrite {
    uint32_t u32Addr;
    uint32_t u32Value;
};

// Board pin multiplexing, written once in this order; 0x120F003C and
// 0x120F00A8 are written twice and keep the later value.
const RegWrite s_astPinMux[] = {
    {0x120F0054, 0}, {0x120F0058, 0}, {0x120F0024, 0}, {0x120F009C, 0}, {0x120F0028, 0}, {0x120F0000, 0},
    {0x120F003C, 0}, {0x120F0020, 1}, {0x120F001C, 1}, {0x120F0030, 1}, {0x120F002C, 1}, {0x120F00A8, 0},
    {0x120F0004, 0}, {0x120F0040, 0}, {0x120F0048, 0}, {0x120F00B8, 0}, {0x120F00B0, 0}, {0x120F0084, 0},
    {0x120F0070, 2}, {0x120F007C, 2}, {0x120F0094, 2}, {0x120F0078, 2}, {0x120F0018, 1}, {0x120F0014, 1},
    {0x120F0074, 0}, {0x120F003C, 1}, {0x120F0010, 0}, {0x120F00A8, 0}, {0x120F0098, 0},
};
static_assert(sizeof s_astPinMux / sizeof s_astPinMux[0] == 29, "29 pin-multiplexing writes");

volatile uint8_t* map_page(int fd, uint32_t u32Addr)
{
    void* p = mmap(nullptr, GPIO_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                   static_cast<off_t>(u32Addr & ~(GPIO_PAGE_SIZE - 1)));
    return p == MAP_FAILED ? nullptr : static_cast<volatile uint8_t*>(p);
}

// One mapping of the page of a 32-bit register, undone when it goes.
class RegisterPage {
public:
    explicit RegisterPage(uint32_t u32Addr)
    {
        fd_ = HOST_Open("/dev/mem", O_RDWR | O_SYNC);
        if (fd_ < 0) {
            puts("mem dev Open Failed");
            return;
        }
        page_ = map_page(fd_, u32Addr);
        if (page_ == nullptr)
            puts("Memory Map Failed For Address");
    }
    ~RegisterPage()
    {
        if (page_ != nullptr)
            munmap(const_cast<uint8_t*>(page_), GPIO_PAGE_SIZE);
        if (fd_ >= 0)
            close(fd_);
    }
    RegisterPage(const RegisterPage&) = delete;
    RegisterPage& operator=(const RegisterPage&) = delete;

    volatile uint32_t* word(uint32_t u32Addr) const
    {
        return reinterpret_cast<volatile uint32_t*>(page_ + (u32Addr & (GPIO_PAGE_SIZE - 1) & ~3u));
    }
    bool ok() const { return page_ != nullptr; }

private:
    int fd_ = -1;
    volatile uint8_t* page_ = nullptr;
};

// Maps two banks for the fixed set-up; logs as the start-up expects.
class TwoBanks {
public:
    TwoBanks(uint32_t a, uint32_t b)
    {
        fd_ = HOST_Open("/dev/mem", O_RDWR | O_SYNC);
        if (fd_ < 0) {
            MAIN_Log_Text("mem dev Open Failed\n");
            return;
        }
        first_ = map_page(fd_, a);
        second_ = b != 0 ? map_page(fd_, b) : nullptr;
        if (first_ == nullptr || (b != 0 && second_ == nullptr))
            MAIN_Log_Text("Memory Map Failed For Address\n");
    }
    ~TwoBanks()
    {
        if (first_ != nullptr)
            munmap(const_cast<uint8_t*>(first_), GPIO_PAGE_SIZE);
        if (second_ != nullptr)
            munmap(const_cast<uint8_t*>(second_), GPIO_PAGE_SIZE);
        if (fd_ >= 0)
            close(fd_);
    }
    TwoBanks(const TwoBanks&) = delete;
    TwoBanks& operator=(const TwoBanks&) = delete;

    volatile uint8_t* first() const { return first_; }
    volatile uint8_t* second() const { return second_; }

private:
    int fd_ = -1;
    volatile uint8_t* first_ = nullptr;
    volatile uint8_t* second_ = nullptr;
};

} // namespace

volatile uint8_t* GPIO_Map(uint32_t u32Addr)
{
    int fd = HOST_Open("/dev/mem", O_RDWR | O_SYNC);
    if (fd < 0) {
        puts("mem dev Open Failed");
        return nullptr;
    }
    volatile uint8_t* page = map_page(fd, u32Addr);
    if (page == nullptr)
        puts("Memory Map Failed For Address");
    close(fd);
    return page;
}

int GPIO_Unmap(volatile uint8_t* pPage)
{
    return munmap(const_cast<uint8_t*>(pPage), GPIO_PAGE_SIZE);
}

volatile uint8_t* GPIO_SetOutput(volatile uint8_t* pPage, int s32Pin)
{
    pPage[GPIO_DIR_REG] = static_cast<uint8_t>(pPage[GPIO_DIR_REG] | (1u << s32Pin));
    return pPage;
}

volatile uint8_t* GPIO_SetInput(volatile uint8_t* pPage, int s32Pin)
{
    pPage[GPIO_DIR_REG] = static_cast<uint8_t>(pPage[GPIO_DIR_REG] & ~(1u << s32Pin));
    return pPage;
}

int GPIO_GetBit(volatile uint8_t* pPage, int s32Pin)
{
    return (pPage[GPIO_DATA_REG] >> s32Pin) & 1;
}

volatile uint8_t* GPIO_SetBit(volatile uint8_t* pPage, int s32Pin, int s32Value)
{
    if (s32Value == 1)
        pPage[GPIO_DATA_REG] = static_cast<uint8_t>(pPage[GPIO_DATA_REG] | (1u << s32Pin));
    else
        pPage[GPIO_DATA_REG] = static_cast<uint8_t>(pPage[GPIO_DATA_REG] & ~(1u << s32Pin));
    return pPage;
}

int DevmemWrite32(uint32_t u32Addr, uint32_t u32Value)
{
    RegisterPage page(u32Addr);
    if (!page.ok())
        return -1;
    *page.word(u32Addr) = u32Value;
    return 0;
}

int DevmemRead32(uint32_t u32Addr, uint32_t* pu32Value)
{
    RegisterPage page(u32Addr);
    if (!page.ok())
        return -1;
    *pu32Value = *page.word(u32Addr);
    return 0;
}

int MAIN_PinMux_Init(void)
{
    for (const RegWrite& w : s_astPinMux)
        DevmemWrite32(w.u32Addr, w.u32Value);
    return 0;
}

int MAIN_Gpio_Init(void)
{
    TwoBanks banks(0x12190000, GPIO1_BASE);
    if (banks.first() == nullptr || banks.second() == nullptr)
        return -1;
    GPIO_SetBit(GPIO_SetOutput(banks.first(), 3), 3, 1);
    GPIO_SetBit(GPIO_SetOutput(banks.second(), 4), 4, 1);
    return 0;
}

int MAIN_Gpio_ResetPulse(void)
{
    TwoBanks bank(GPIO5_BASE, 0);
    if (bank.first() == nullptr)
        return -1;
    volatile uint8_t* page = bank.first();
    GPIO_SetBit(GPIO_SetOutput(page, 7), 7, 0);
    usleep(500 * 1000);
    GPIO_SetInput(GPIO_SetBit(page, 7, 1), 7);
    return 0;
}
