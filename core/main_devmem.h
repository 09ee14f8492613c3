// The SoC's registers through the physical-memory device "/dev/mem".
//
// A register page is the 4096-byte page that holds a register, mapped shared
// for reading and writing from the device opened with synchronous writes; the
// device is closed again at once (the mapping stays valid) and the page is
// unmapped when its owner goes. Every access maps anew: register accesses are
// rare, and nothing stays mapped across a change of the device. The GPIO
// banks, the transceiver's reset line, the pixel clock and the audio clock
// words all go through here; each caller reports a failure in its own way
// with the texts below.
#pragma once

#include <cstdint>

constexpr uint32_t MAIN_DEVMEM_PAGE_SIZE = 4096;

enum MAIN_DEVMEM_E {
    MAIN_DEVMEM_OK = 0,
    MAIN_DEVMEM_OPEN_FAILED = -1, // "mem dev Open Failed"
    MAIN_DEVMEM_MAP_FAILED = -2,  // "Memory Map Failed For Address"
};

// The text a failed mapping is reported with (without a line end); "" for
// MAIN_DEVMEM_OK.
const char* MAIN_Devmem_FailText(int s32Result);

// One mapped register page, unmapped when it goes.
class MAIN_DevmemPage {
  public:
    explicit MAIN_DevmemPage(uint32_t u32Addr);
    ~MAIN_DevmemPage();
    MAIN_DevmemPage(const MAIN_DevmemPage&) = delete;
    MAIN_DevmemPage& operator=(const MAIN_DevmemPage&) = delete;

    // MAIN_DEVMEM_OK when the page is mapped, else the step that failed.
    int result() const { return s32Result_; }
    // The page's first byte; null when it is not mapped.
    volatile uint8_t* page() const { return page_; }
    // The 32-bit word of the register at `u32Addr` (an address of this page).
    volatile uint32_t* word(uint32_t u32Addr) const;
    // Hands the mapping over to the caller, who unmaps it.
    volatile uint8_t* release();

  private:
    int s32Result_ = MAIN_DEVMEM_OK;
    volatile uint8_t* page_ = nullptr;
};

// One 32-bit register: 0, or -1 after printing the failure text on standard
// output (the out word is then left as it was).
int DevmemWrite32(uint32_t u32Addr, uint32_t u32Value);
int DevmemRead32(uint32_t u32Addr, uint32_t* pu32Value);
