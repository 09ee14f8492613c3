// GPIO banks, registers and the fixed hardware set-up (see gpio.h).
//
// Nothing here takes a lock: each bank's outputs are changed by one thread
// only (LEDs by the LED thread, the reset line by the reboot request, the
// fixed lines by the start-up sequence); everybody else only reads. Single
// registers are rare, so each access maps its page anew (core/main_devmem.h).
#include "peripheral/gpio.h"

#include "core/main_devmem.h"
#include "core/main_log.h"

#include <cstdio>
#include <memory>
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

// The pages of two banks for the fixed set-up (the second address may be 0:
// one bank only); logs a failure as the start-up expects.
class TwoBanks {
public:
  TwoBanks(uint32_t a, uint32_t b) : first_(a)
  {
      if (b != 0 && first_.result() == MAIN_DEVMEM_OK)
          second_ = std::make_unique<MAIN_DevmemPage>(b);
      int result = second_ ? second_->result() : first_.result();
      if (result != MAIN_DEVMEM_OK)
          MAIN_Log_Output("%.0s%s\n", "", MAIN_Devmem_FailText(result));
  }

  volatile uint8_t* first() const { return first_.page(); }
  volatile uint8_t* second() const { return second_ ? second_->page() : nullptr; }

private:
  MAIN_DevmemPage first_;
  std::unique_ptr<MAIN_DevmemPage> second_;
};

} // namespace

volatile uint8_t* GPIO_Map(uint32_t u32Addr)
{
    MAIN_DevmemPage page(u32Addr);
    if (page.result() != MAIN_DEVMEM_OK) {
        puts(MAIN_Devmem_FailText(page.result()));
        return nullptr;
    }
    return page.release();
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
