// GPIO banks and the fixed hardware set-up, through the physical-memory
// device "/dev/mem" (single registers: core/main_devmem.h).
//
// A GPIO bank is one 4096-byte register page; its registers are 8 bits wide:
// data at 0x3FC (pin levels; writing drives output pins) and direction at
// 0x400 (bit set: output). Bank n lies at 0x12150000 + n * 0x10000.
#pragma once

#include <cstdint>

constexpr uint32_t GPIO_BANK_BASE = 0x12150000;
constexpr uint32_t GPIO1_BASE = 0x12160000;
constexpr uint32_t GPIO5_BASE = 0x121A0000;
constexpr uint32_t GPIO_DATA_REG = 0x3FC;
constexpr uint32_t GPIO_DIR_REG = 0x400;
constexpr uint32_t GPIO_PAGE_SIZE = 0x1000;

// Maps the page holding `u32Addr`; null on failure.
volatile uint8_t* GPIO_Map(uint32_t u32Addr);
int GPIO_Unmap(volatile uint8_t* pPage);
volatile uint8_t* GPIO_SetOutput(volatile uint8_t* pPage, int s32Pin);
volatile uint8_t* GPIO_SetInput(volatile uint8_t* pPage, int s32Pin);
int GPIO_GetBit(volatile uint8_t* pPage, int s32Pin);
volatile uint8_t* GPIO_SetBit(volatile uint8_t* pPage, int s32Pin, int s32Value);

int MAIN_PinMux_Init(void);
int MAIN_Gpio_Init(void);
int MAIN_Gpio_ResetPulse(void);
