// GPIO banks, registers and the fixed set-up over the file-backed /dev/mem.
#include "core/main_devmem.h"
#include "peripheral/gpio.h"
#include "tests/support/run_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// The register space as the test sees it: plain reads and writes of the file.
class Registers {
public:
    // The register space is the run root's /dev/mem file, in which a register's address is its
    // file offset.
    explicit Registers(const TestRunRoot& root) : fd_(open(root.path("/dev/mem").c_str(), O_RDWR)) {}
    ~Registers() { close(fd_); }
    uint8_t byte(uint32_t addr) const
    {
        uint8_t b = 0;
        // Each access expects exactly the requested byte count and returns 0 when the read fails.
        EXPECT_EQ(pread(fd_, &b, 1, addr), 1);
        return b;
    }
    void set_byte(uint32_t addr, uint8_t b) const { EXPECT_EQ(pwrite(fd_, &b, 1, addr), 1); }
    uint32_t word(uint32_t addr) const
    {
        uint32_t w = 0;
        EXPECT_EQ(pread(fd_, &w, 4, addr), 4);
        return w;
    }
    void set_word(uint32_t addr, uint32_t w) const { EXPECT_EQ(pwrite(fd_, &w, 4, addr), 4); }

private:
    int fd_;
};

} // namespace

TEST(Gpio, BankArithmeticAndPins)
{
    TestRunRoot root;
    Registers regs(root);
    // The address lies 4 bytes inside bank 5, and the mapping covers that whole bank's page.
    volatile uint8_t* page = GPIO_Map(GPIO5_BASE + 4);
    ASSERT_NE(page, nullptr);
    GPIO_SetOutput(page, 7);
    GPIO_SetOutput(page, 0);
    GPIO_SetInput(page, 0);
    // Pin 7 stays an output while pin 0 went out and back in, so the direction register holds
    // 0x80.
    EXPECT_EQ(regs.byte(GPIO5_BASE + GPIO_DIR_REG), 0x80) << "the page of an address inside a bank is that bank";
    GPIO_SetBit(page, 3, 1);
    GPIO_SetBit(page, 5, 1);
    // Writing 2 to pin 5 clears the bit set just before, leaving only bit 3: 0x08.
    GPIO_SetBit(page, 5, 2);
    EXPECT_EQ(regs.byte(GPIO5_BASE + GPIO_DATA_REG), 0x08) << "only the value 1 sets a bit";

    // 0x88 sets pins 7 and 3 as if driven from outside.
    regs.set_byte(GPIO1_BASE + GPIO_DATA_REG, 0x88);
    volatile uint8_t* bank1 = GPIO_Map(GPIO1_BASE);
    ASSERT_NE(bank1, nullptr);
    EXPECT_EQ(GPIO_GetBit(bank1, 7), 1) << "a scripted input pin reads back";
    EXPECT_EQ(GPIO_GetBit(bank1, 3), 1);
    EXPECT_EQ(GPIO_GetBit(bank1, 4), 0);
    EXPECT_EQ(GPIO_Unmap(page), 0);
    EXPECT_EQ(GPIO_Unmap(bank1), 0);
}

TEST(Gpio, SingleRegistersAndPinMultiplexing)
{
    TestRunRoot root;
    Registers regs(root);
    EXPECT_EQ(DevmemWrite32(0x12030008, 0xDEADBEEF), 0);
    EXPECT_EQ(regs.word(0x12030008), 0xDEADBEEFu);
    // 0x12030FFC is the last word before the 0x12031000 boundary, so the read stays within one
    // page.
    regs.set_word(0x12030FFC, 0x01020304);
    uint32_t v = 0;
    EXPECT_EQ(DevmemRead32(0x12030FFC, &v), 0);
    EXPECT_EQ(v, 0x01020304u);

    regs.set_word(0x120F003C, 7);
    // Presetting both registers shows that MAIN_PinMux_Init overwrites them.
    regs.set_word(0x120F0020, 9);
    EXPECT_EQ(MAIN_PinMux_Init(), 0);
    EXPECT_EQ(regs.word(0x120F003C), 1u) << "written twice, the later value stays";
    EXPECT_EQ(regs.word(0x120F0020), 1u);
    EXPECT_EQ(regs.word(0x120F0070), 2u);
    EXPECT_EQ(regs.word(0x120F00A8), 0u);
}

TEST(Gpio, FixedLinesAndResetPulse)
{
    TestRunRoot root;
    Registers regs(root);
    ASSERT_EQ(MAIN_Gpio_Init(), 0);
    // The init makes pin 3 of the bank at 0x12190000 an output driven high.
    EXPECT_EQ(regs.byte(0x12190000 + GPIO_DIR_REG), 0x08);
    EXPECT_EQ(regs.byte(0x12190000 + GPIO_DATA_REG), 0x08);
    // It also makes pin 4 of bank 1 an output driven high (0x10).
    EXPECT_EQ(regs.byte(GPIO1_BASE + GPIO_DIR_REG), 0x10);
    EXPECT_EQ(regs.byte(GPIO1_BASE + GPIO_DATA_REG), 0x10);

    // Presetting pin 0 as an output shows that the pulse leaves other pins of bank 5 as they were.
    regs.set_byte(GPIO5_BASE + GPIO_DIR_REG, 0x01);
    ASSERT_EQ(MAIN_Gpio_ResetPulse(), 0);
    EXPECT_EQ(regs.byte(GPIO5_BASE + GPIO_DIR_REG), 0x01) << "pin 7 is an input again";
    EXPECT_EQ(regs.byte(GPIO5_BASE + GPIO_DATA_REG), 0x80) << "with its data bit set";
}

TEST(Gpio, WithoutTheMemoryDevice)
{
    TestRunRoot root;
    // With the file gone, every open of /dev/mem fails.
    unlink(root.path("/dev/mem").c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(GPIO_Map(GPIO1_BASE), nullptr);
    uint32_t v;
    EXPECT_EQ(DevmemRead32(0x120F0000, &v), -1);
    EXPECT_EQ(DevmemWrite32(0x120F0000, 1), -1);
    EXPECT_EQ(MAIN_Gpio_Init(), -1);
    EXPECT_EQ(MAIN_Gpio_ResetPulse(), -1);
    // Only the pin multiplexing returns 0 after the same failure.
    EXPECT_EQ(MAIN_PinMux_Init(), 0) << "the pin multiplexing ignores its failures";
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("mem dev Open Failed"), std::string::npos);
}
