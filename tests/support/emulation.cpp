#include "tests/support/emulation.h"

#include "test_emulator.inc" // RX_TEST_EMULATOR_ARGS, generated from the build's emulator

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The ELF machine of the program at `path`, or -1 when it is no ELF file.
int elf_machine(const char* path)
{
    FILE* fp = fopen(path, "rb");
    if (fp == nullptr)
        return -1;
    unsigned char head[20] = {};
    size_t got = fread(head, 1, sizeof head, fp);
    fclose(fp);
    if (got != sizeof head || memcmp(head, "\177ELF", 4) != 0)
        return -1;
    // e_machine, in the byte order EI_DATA names.
    bool little = head[5] == 1;
    return little ? head[18] | head[19] << 8 : head[19] | head[18] << 8;
}

} // namespace

const std::vector<std::string>& TestEmulator()
{
    static const std::vector<std::string> s_emulator{RX_TEST_EMULATOR_ARGS};
    return s_emulator;
}

bool TestEmulated(std::string* why)
{
    if (TestEmulator().empty())
        return false;
    if (why)
        *why = "not used under the emulator (" + TestEmulator().front() + ")";
    return true;
}

bool IsTargetProgram(const std::string& path)
{
    // The emulator shows the emulated program as /proc/self/exe.
    static const int s_self = elf_machine("/proc/self/exe");
    return path.find('/') != std::string::npos && s_self >= 0 && elf_machine(path.c_str()) == s_self;
}
