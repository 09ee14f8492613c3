// The flash stand-in of the host layer: devices listed in "/proc/mtd" behave
// like flash chips (erase to 0xFF, writes only clear bits) and nothing but a
// listed plain file under the run root is ever opened as one.
#include "platform/host_dev.h"
#include "platform/host_mtd.h"
#include "tests/support/run_root.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

// One erase block size for both partitions, whose sizes 0x4000 and 0x3000 hold 4 and 3 whole
// blocks.
constexpr uint32_t kErase = 0x1000;
const HOST_MTD_PART_S kParts[] = {{"boot", 0x4000, kErase}, {"param", 0x3000, kErase}};

// Reads with plain pread on the descriptor HOST_Open returned, expecting the full length back.
std::vector<uint8_t> read_all(int fd, size_t len, off_t at = 0)
{
    std::vector<uint8_t> buf(len);
    EXPECT_EQ(pread(fd, buf.data(), len, at), static_cast<ssize_t>(len));
    return buf;
}

} // namespace

TEST(PlatformMtd, ErasedFlashWritesOnlyClearBits)
{
    TestRunRoot root;
    ASSERT_EQ(HOST_MtdMake(kParts, 2), 0);
    // Each partition is listed as mtdN in the order given, with size and erase size as eight hex
    // digits and its name in quotes.
    EXPECT_EQ(root.read("/proc/mtd"), "dev:    size   erasesize  name\n"
                                      "mtd0: 00004000 00001000 \"boot\"\n"
                                      "mtd1: 00003000 00001000 \"param\"\n");
    int fd = HOST_Open("/dev/mtd1", O_RDWR | O_DSYNC);
    ASSERT_GE(fd, 0);

    mtd_info_user info{};
    ASSERT_EQ(HOST_Ioctl(fd, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.size, 0x3000u);
    EXPECT_EQ(info.erasesize, kErase);
    EXPECT_EQ(read_all(fd, 0x3000), std::vector<uint8_t>(0x3000, 0xFF));

    const uint8_t first[] = {0xF0, 0x0F, 0x55};
    const uint8_t second[] = {0xFF, 0xFF, 0x0F};
    ASSERT_EQ(HOST_Pwrite(fd, first, 3, 0x1001), 3);
    ASSERT_EQ(HOST_Pwrite(fd, second, 3, 0x1001), 3);
    // The second write can only clear bits, so each byte ends as the AND of both: 0x55 with 0x0F
    // gives 0x05, while 0xFF leaves 0xF0 and 0x0F unchanged.
    EXPECT_EQ(read_all(fd, 3, 0x1001), (std::vector<uint8_t>{0xF0, 0x0F, 0x05})) << "a 1 over a 0 stays 0";

    erase_info_user unaligned{0x1001, kErase};
    erase_info_user past_end{0x2000, 2 * kErase};
    // Erases must start on a block boundary (0x1001 does not, EINVAL) and end within the partition
    // (0x2000 plus 0x2000 reaches 0x4000, past 0x3000).
    EXPECT_EQ(HOST_Ioctl(fd, MEMERASE, &unaligned), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(HOST_Ioctl(fd, MEMERASE, &past_end), -1);
    erase_info_user block{0x1000, kErase};
    ASSERT_EQ(HOST_Ioctl(fd, MEMERASE, &block), 0);
    EXPECT_EQ(read_all(fd, 0x3000), std::vector<uint8_t>(0x3000, 0xFF));
    EXPECT_EQ(root.read("/.host/flash.log"), "mtd1 erase 0x1000 0x1000\n");

    EXPECT_EQ(HOST_Pwrite(fd, first, 3, 0x3000), -1) << "the partition ends at its size";
    EXPECT_EQ(errno, ENOSPC);
    // A write that crosses the end is cut short: 3 bytes at 0x2FFF return 1, the only byte left,
    // while a start at the end itself fails with ENOSPC.
    EXPECT_EQ(HOST_Pwrite(fd, first, 3, 0x2FFF), 1);
    int opts = 0;
    EXPECT_EQ(HOST_Ioctl(fd, MEMLOCK, &opts), -1) << "only what the stand-in knows is answered";
    EXPECT_EQ(errno, ENOTTY);
    HOST_Close(fd);
}

TEST(PlatformMtd, FaultsShowOnceOnTheNextOperation)
{
    TestRunRoot root;
    ASSERT_EQ(HOST_MtdMake(kParts, 1), 0);
    int fd = HOST_Open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    // Zeros written first make an erase that did not happen visible, since a real erase turns them
    // to 0xFF.
    const uint8_t zero[4] = {0};
    ASSERT_EQ(HOST_Pwrite(fd, zero, 4, 0), 4);

    erase_info_user block{0, kErase};
    // HOST_MtdFailNext arms one fault for the next matching operation. A failed erase returns EIO.
    // A worn block returns 0 yet keeps its zeros. A failed write returns -1 and leaves the bytes
    // at 8 erased.
    HOST_MtdFailNext(HOST_MTD_FAULT_ERASE);
    EXPECT_EQ(HOST_Ioctl(fd, MEMERASE, &block), -1);
    EXPECT_EQ(errno, EIO);
    HOST_MtdFailNext(HOST_MTD_FAULT_WORN_BLOCK);
    EXPECT_EQ(HOST_Ioctl(fd, MEMERASE, &block), 0) << "a worn block claims success";
    EXPECT_EQ(read_all(fd, 4), std::vector<uint8_t>(4, 0));
    HOST_MtdFailNext(HOST_MTD_FAULT_WRITE);
    EXPECT_EQ(HOST_Pwrite(fd, zero, 4, 8), -1);
    EXPECT_EQ(read_all(fd, 4, 8), std::vector<uint8_t>(4, 0xFF));
    ASSERT_EQ(HOST_Ioctl(fd, MEMERASE, &block), 0);
    EXPECT_EQ(read_all(fd, 4), std::vector<uint8_t>(4, 0xFF)) << "each fault shows once";
    HOST_Close(fd);
}

TEST(PlatformMtd, OnlyListedPlainFilesAreFlash)
{
    TestRunRoot root;
    ASSERT_EQ(HOST_MtdMake(kParts, 1), 0);
    root.write("/dev/mtd5", "not listed");
    errno = 0;
    // A plain file under the root that /proc/mtd does not list is refused with ENXIO.
    EXPECT_EQ(HOST_Open("/dev/mtd5", O_RDWR), -1);
    EXPECT_EQ(errno, ENXIO);

    // A link at the device's place is never followed, wherever it points.
    std::string target = root.path("/tmp/elsewhere");
    root.write("/tmp/elsewhere", "target");
    ASSERT_EQ(unlink(root.path("/dev/mtd0").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), root.path("/dev/mtd0").c_str()), 0);
    EXPECT_EQ(HOST_Open("/dev/mtd0", O_RDWR), -1);

    root.write("/tmp/elsewhere", "target");
    // Making the devices again puts a device file where the link was, without writing to the file
    // it pointed at.
    ASSERT_EQ(HOST_MtdMake(kParts, 1), 0) << "the link is replaced by a device";
    EXPECT_EQ(root.read("/tmp/elsewhere"), "target") << "never written through";

    // A descriptor number reused for another file is not taken for flash.
    int fd = HOST_Open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(close(fd), 0);
    int other = open(target.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    // The descriptor number that held mtd0 now refers to an ordinary file; MEMERASE on it fails
    // and that file keeps its text, so the number alone does not make a descriptor flash.
    ASSERT_EQ(dup2(other, fd), fd);
    close(other);
    erase_info_user block{0, kErase};
    EXPECT_EQ(HOST_Ioctl(fd, MEMERASE, &block), -1);
    EXPECT_EQ(root.read("/tmp/elsewhere"), "target");
    close(fd);
}
