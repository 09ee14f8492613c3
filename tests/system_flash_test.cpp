// The flash store on the host's flash stand-in: the partition table from
// "/proc/mtd", reads and in-place rewrites at flat addresses, and partition
// writes from a file, each checked by reading the flash back.
#include "platform/host_mtd.h"
#include "system/flash.h"
#include "tests/support/run_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Every partition in the layout uses this 4 KiB erase block, so in-place rewrites are checked in
// 0x1000 steps.
constexpr uint32_t kErase = 0x1000;
// The partitions lie back to back at flat addresses: boot 0x0–0xFFFF, kernel 0x10000–0x2FFFF and
// param 0x30000–0x3FFFF. Each start is the sum of the sizes before it.
const HOST_MTD_PART_S kLayout[] = {{"boot", 0x10000, kErase}, {"kernel", 0x20000, kErase}, {"param", 0x10000, kErase}};
constexpr uint32_t kParam = 0x30000; // flat start of "param"

// Byte i is seed + 7·i, truncated to 8 bits. For example, seed 1 gives 1, 8, 15, … Because 7 is
// odd, the sequence repeats only every 256 bytes, so a shifted or misplaced copy shows up.
std::vector<uint8_t> pattern(size_t len, uint8_t seed)
{
    std::vector<uint8_t> data(len);
    for (size_t i = 0; i < len; ++i)
        data[i] = static_cast<uint8_t>(seed + i * 7);
    return data;
}

// The device file as the chip holds it.
std::vector<uint8_t> device(const TestRunRoot& root, const char* boxPath)
{
    std::string text = root.read(boxPath);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Writes straight into the device file, without going through the flash API, so tests can set up
// contents directly. A failing ASSERT here returns only from this helper, not from the test.
void factory_write(const TestRunRoot& root, const char* boxPath, const std::vector<uint8_t>& data, off_t at)
{
    int fd = open(root.path(boxPath).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    close(fd);
}

// root_ is constructed before SetUp runs, so the three-partition layout and the table built by
// FlashInit live in this test's own root; TearDown releases the table.
class FlashStore : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(HOST_MtdMake(kLayout, 3), 0);
        ASSERT_EQ(FlashInit(), 0);
    }
    void TearDown() override { FlashDestroy(); }

    std::string erases() const { return root_.read("/.host/flash.log"); }
    // Empties the erase log so the next check sees only erases made after this point.
    void forget_erases() const { root_.write("/.host/flash.log", ""); }

    TestRunRoot root_;
};

} // namespace

TEST(FlashTable, BuiltFromProcMtdUpToItsLimits)
{
    TestRunRoot root;
    // Twelve devices are made, mtd0 to mtd11. A listing line naming mtd12 therefore refers to a
    // device that cannot be opened.
    std::vector<HOST_MTD_PART_S> twelve(12, HOST_MTD_PART_S{"p", 0x10000, kErase});
    ASSERT_EQ(HOST_MtdMake(twelve.data(), 12), 0);
    std::string header = "dev:    size   erasesize  name\n";
    auto line = [](int n, const char* size, const char* name) {
        // The line format is "mtdN: SIZE 00001000 \"name\"", with the size in hex; 00010000 is 64
        // KiB.
        return "mtd" + std::to_string(n) + ": " + size + " 00001000 \"" + name + "\"\n";
    };
    std::string twelveLines;
    for (int i = 0; i < 12; ++i)
        twelveLines += line(i, "00010000", ("part" + std::to_string(i)).c_str());

    struct Case {
        const char* what;
        std::string text;
        int result;
        int entries;
    };
    // The rows cover these limits: at most ten entries are kept; a 0x8000 entry stops the table
    // before it; 0x2010000, which is above 0x2000000, stops it too; and so does the unopenable
    // mtd12. Without the header line, FlashInit fails with an empty table.
    const Case cases[] = {
        {"twelve partitions: the first ten", header + twelveLines, 0, 10},
        {"a 32 KiB partition ends the table",
         header + line(0, "00010000", "a") + line(1, "00008000", "b") + line(2, "00010000", "c"), 0, 1},
        {"above 32 MiB ends it too", header + line(0, "00010000", "a") + line(1, "02010000", "b"), 0, 1},
        {"a device that cannot be opened ends it", header + line(0, "00010000", "a") + line(12, "00010000", "b"), 0, 1},
        {"no header line", line(0, "00010000", "a"), -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root.write("/proc/mtd", c.text);
        EXPECT_EQ(FlashInit(), c.result);
        // The outputs start non-zero, so a successful lookup has to overwrite them.
        uint32_t start = 1;
        uint32_t size = 1;
        int last = c.entries - 1;
        for (int i = 0; i < c.entries; ++i) {
            // With every listed size 0x10000, entry i must start at 0x10000·i; for example, entry
            // 3 starts at 0x30000.
            EXPECT_EQ(g_stMtdTable[i].u32Start, 0x10000u * i);
            EXPECT_GE(g_stMtdTable[i].fd, 0);
        }
        // The last entry's name is looked up; when the table is empty, "a" is used and the lookup
        // must fail.
        EXPECT_EQ(FlashGetStartAddrByName(last >= 0 ? g_stMtdTable[last].azName : "a", &start, &size),
                  c.entries > 0 ? 0 : -1);
        char buf[4];
        // This reads just past the table: ten entries end at 0xA0000, and one entry ends at
        // 0x10000.
        EXPECT_EQ(FlashRead(buf, 0x10000u * c.entries, sizeof buf), -1) << "nothing beyond the table";
    }
    FlashDestroy();

    // Without a listing there is no flash, and that is no error.
    unlink(root.path("/proc/mtd").c_str());
    EXPECT_EQ(FlashInit(), 0);
    uint32_t start = 7;
    uint32_t size = 7;
    EXPECT_EQ(FlashGetStartAddrByName("part0", &start, &size), -1);
    // A failed lookup leaves the caller's outputs as they were.
    EXPECT_EQ(start, 7u) << "outputs unchanged";
}

TEST_F(FlashStore, ReadsAtFlatAddressesWithinOnePartition)
{
    // Offset 0x1FFF0 is the last 16 bytes of kernel; at kernel's flat start of 0x10000 this is
    // 0x2FFF0.
    factory_write(root_, "/dev/mtd1", pattern(16, 1), 0x1FFF0);
    factory_write(root_, "/dev/mtd2", pattern(16, 9), 0);
    std::vector<uint8_t> buf(16);
    EXPECT_EQ(FlashRead(buf.data(), 0x2FFF0, 16), 16);
    EXPECT_EQ(buf, pattern(16, 1));
    EXPECT_EQ(FlashRead(buf.data(), kParam, 16), 16);
    EXPECT_EQ(buf, pattern(16, 9));

    uint32_t start = 0;
    uint32_t size = 0;
    ASSERT_EQ(FlashGetStartAddrByName("param", &start, &size), 0);
    EXPECT_EQ(start, kParam);
    EXPECT_EQ(size, 0x10000u);

    testing::internal::CaptureStdout();
    // 0x2000001 lies above the 32 MiB limit. The expected message prints the address in hex
    // without a 0x prefix.
    EXPECT_EQ(FlashRead(buf.data(), 0x2000001, 4), -1);
    EXPECT_EQ(FlashRead(buf.data(), 0x40000, 4), -1) << "past the last partition";
    // 0x2FFF8 + 16 = 0x30008, which runs 8 bytes into param. This is reported by the generic
    // "FlashRead Error" line rather than as an invalid address.
    EXPECT_EQ(FlashRead(buf.data(), 0x2FFF8, 16), -1) << "a read may not run into the next partition";
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("]: Invalid Addr: 2000001\n"), std::string::npos) << out;
    EXPECT_NE(out.find("]: Invalid Addr: 40000\n"), std::string::npos);
    EXPECT_NE(out.find("]: FlashRead Error\n"), std::string::npos);
}

TEST_F(FlashStore, RewriteInPlaceErasesOnlyBlocksThatChange)
{
    std::vector<uint8_t> before = pattern(0x10000, 3);
    factory_write(root_, "/dev/mtd2", before, 0);
    std::vector<uint8_t> record(before.begin(), before.begin() + 848);

    // The bytes are identical to what the flash already holds, so no block needs erasing.
    EXPECT_EQ(FlashWrite(record.data(), kParam, 848), 0);
    EXPECT_EQ(erases(), "") << "unchanged bytes cost no erase";

    // Byte 100 lies in block 0, so only erase 0x0 of length 0x1000 is expected. Bytes 848–0xFFF of
    // that block must come back unchanged after the erase.
    record[100] ^= 0xFF;
    EXPECT_EQ(FlashWrite(record.data(), kParam, 848), 0);
    EXPECT_EQ(erases(), "mtd2 erase 0x0 0x1000\n");
    std::vector<uint8_t> after = before;
    after[100] ^= 0xFF;
    EXPECT_EQ(device(root_, "/dev/mtd2"), after) << "bytes 848 on of the block and every other block survive";

    forget_erases();
    // The write spans all of block 0 plus 200 bytes of block 1. The flip at 0x10C7 falls in block
    // 1, so only the erase at 0x1000 appears.
    std::vector<uint8_t> two(after.begin(), after.begin() + kErase + 200);
    two[kErase + 199] ^= 0x01;
    EXPECT_EQ(FlashWrite(two.data(), kParam, static_cast<uint32_t>(two.size())), 0);
    EXPECT_EQ(erases(), "mtd2 erase 0x1000 0x1000\n") << "only the second block differs";
    after[kErase + 199] ^= 0x01;
    EXPECT_EQ(device(root_, "/dev/mtd2"), after);
}

TEST_F(FlashStore, RewriteRefusesWhatItCannotDoWholeAndReportsFlashFaults)
{
    std::vector<uint8_t> data(848, 0x11);
    testing::internal::CaptureStdout();
    // 0x10 is not a multiple of the 0x1000 erase size, so the write is refused; the message shows
    // both values.
    EXPECT_EQ(FlashWrite(data.data(), kParam + 0x10, 848), -1);
    // 0xF000 + 0x2000 = 0x11000, which is past param's size of 0x10000.
    EXPECT_EQ(FlashWrite(data.data(), kParam + 0xF000, 0x2000), -1) << "runs past the partition";
    EXPECT_EQ(FlashWrite(data.data(), 0x2000001, 848), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("]: offset 0x10  Doesn't Alias 0x1000 FlashWrite\n"), std::string::npos) << out;
    EXPECT_EQ(erases(), "");
    // None of the refusals erased or wrote anything: param still reads as all 0xFF.
    EXPECT_EQ(device(root_, "/dev/mtd2"), std::vector<uint8_t>(0x10000, 0xFF));

    for (HOST_MTD_FAULT_E fault : {HOST_MTD_FAULT_ERASE, HOST_MTD_FAULT_WRITE, HOST_MTD_FAULT_WORN_BLOCK}) {
        SCOPED_TRACE(fault);
        // The first 848 bytes are reset to 0x0F before each fault so they differ from the 0x11
        // data, which forces an erase and a write where the injected fault can strike.
        factory_write(root_, "/dev/mtd2", std::vector<uint8_t>(848, 0x0F), 0);
        HOST_MtdFailNext(fault);
        EXPECT_EQ(FlashWrite(data.data(), kParam, 848), -1);
    }
    // After the faults, a plain rewrite succeeds and reads back, so a fault leaves the store
    // usable.
    EXPECT_EQ(FlashWrite(data.data(), kParam, 848), 0);
    std::vector<uint8_t> back(848);
    EXPECT_EQ(FlashRead(back.data(), kParam, 848), 848);
    EXPECT_EQ(back, data);
}

TEST_F(FlashStore, PartitionFromFileLeavesTheRestErased)
{
    std::vector<uint8_t> file = pattern(0x6000, 5);
    root_.write("/tmp/upgrade.bin", std::string(file.begin(), file.end()));
    // Kernel is filled beforehand so that erased areas show up as 0xFF rather than as old data.
    factory_write(root_, "/dev/mtd1", pattern(0x20000, 77), 0);

    ASSERT_EQ(FlashResetWriteCount(), 0);
    // 0x2800 bytes from file offset 0x1000: two whole blocks and half a third.
    EXPECT_EQ(FlashEraseAndWriteByFile("kernel", 0x1000, 0x2800, "/tmp/upgrade.bin"), 0);
    std::vector<uint8_t> expect(0x20000, 0xFF);
    // Expected result: file bytes 0x1000–0x37FF at the start of kernel, with 0xFF everywhere else,
    // including the rest of the half-filled third block.
    std::copy(file.begin() + 0x1000, file.begin() + 0x3800, expect.begin());
    EXPECT_EQ(device(root_, "/dev/mtd1"), expect);
    uint32_t count = 0;
    FlashGetWriteCount(&count);
    // The count equals kernel's full size of 0x20000 (32 blocks of 0x1000), not the 0x2800 bytes
    // written.
    EXPECT_EQ(count, 0x20000u) << "every block of the partition counts once";
    EXPECT_EQ(device(root_, "/dev/mtd0"), std::vector<uint8_t>(0x10000, 0xFF)) << "neighbours untouched";
    EXPECT_EQ(device(root_, "/dev/mtd2"), std::vector<uint8_t>(0x10000, 0xFF));

    // Length 0 erases the whole partition.
    FlashResetWriteCount();
    EXPECT_EQ(FlashEraseAndWriteByFile("kernel", 0, 0, "/tmp/upgrade.bin"), 0);
    EXPECT_EQ(device(root_, "/dev/mtd1"), std::vector<uint8_t>(0x20000, 0xFF));
    FlashGetWriteCount(&count);
    EXPECT_EQ(count, 0x20000u);
}

TEST_F(FlashStore, PartitionWriteRefusalsAndFaults)
{
    root_.write("/tmp/upgrade.bin", std::string(0x3000, 'x'));
    factory_write(root_, "/dev/mtd2", pattern(0x10000, 1), 0);
    const std::vector<uint8_t> before = device(root_, "/dev/mtd2");

    struct Case {
        const char* what;
        const char* name;
        uint32_t offset;
        uint32_t length;
        const char* path;
    };
    // The rows are: 0x10001 exceeds param's 0x10000; 0x1000 + 0x2001 = 0x3001 exceeds the
    // 0x3000-byte file; "nvram" is not in the layout; and the file is missing.
    const Case untouched[] = {
        {"longer than the partition", "param", 0, 0x10001, "/tmp/upgrade.bin"},
        {"file shorter than offset + length", "param", 0x1000, 0x2001, "/tmp/upgrade.bin"},
        {"unknown partition", "nvram", 0, 0x100, "/tmp/upgrade.bin"},
        {"missing file", "param", 0, 0x100, "/tmp/none.bin"},
    };
    for (const Case& c : untouched) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FlashEraseAndWriteByFile(c.name, c.offset, c.length, c.path), -1);
        EXPECT_EQ(device(root_, "/dev/mtd2"), before);
    }
    // Every refusal happens before any erase.
    EXPECT_EQ(erases(), "");

    for (HOST_MTD_FAULT_E fault : {HOST_MTD_FAULT_ERASE, HOST_MTD_FAULT_WRITE, HOST_MTD_FAULT_WORN_BLOCK}) {
        SCOPED_TRACE(fault);
        factory_write(root_, "/dev/mtd2", pattern(0x10000, 1), 0);
        HOST_MtdFailNext(fault);
        // Param is refilled before each fault so each attempt starts from the same contents.
        EXPECT_EQ(FlashEraseAndWriteByFile("param", 0, 0x3000, "/tmp/upgrade.bin"), -1);
    }

    // The in-memory form writes the same way and leaves the counter alone.
    FlashResetWriteCount();
    // 0x1800 bytes fill one and a half blocks; the rest of param must read as erased.
    std::vector<uint8_t> data = pattern(0x1800, 4);
    EXPECT_EQ(FlashEraseAndWrite("param", data.data(), static_cast<uint32_t>(data.size())), 0);
    std::vector<uint8_t> expect(0x10000, 0xFF);
    std::copy(data.begin(), data.end(), expect.begin());
    EXPECT_EQ(device(root_, "/dev/mtd2"), expect);
    // The count starts at 1, so reading 0 proves the call wrote it.
    uint32_t count = 1;
    FlashGetWriteCount(&count);
    EXPECT_EQ(count, 0u);
}
