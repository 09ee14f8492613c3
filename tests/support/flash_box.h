// A box with flash for one test: small partitions on the host's flash
// stand-in, the image store opened on them, and a parameter record with the
// names, serial number and MAC the test gives.
#pragma once

#include <cstdint>
#include <string>

struct TEST_PARAM_S {
    std::string sn = "SN-FACTORY";
    std::string mac = "02:aa:bb:cc:dd:ee";
    std::string name = "VKX-K7500HYRX";
    std::string hybrid = "VKX-K7500HYRX";
};

// Partitions "boot" (64 KiB), "kernel" (128 KiB), "param" (64 KiB, mtd2) and
// "app" (64 KiB), erase blocks of 4 KiB; ImageInit has run on them. Needs a
// run root.
void TestFlashBox_Make();
// Writes the parameter record (through the flash store).
void TestFlashBox_PutParam(const TEST_PARAM_S& stParam);
// The 848 bytes of the parameter record as the flash holds them.
std::string TestFlashBox_Record();

constexpr uint32_t TEST_KERNEL_SIZE = 0x20000;
