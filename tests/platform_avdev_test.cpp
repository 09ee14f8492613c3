// The host layer's devices around the media chips: only plain files under the
// run root stand for them, and their requests are carried out here.
#include "platform/chipkit/gsv_chip.h"
#include "platform/host_avdev.h"
#include "platform/host_dev.h"
#include "platform/media/host_board.h"
#include "tests/support/run_root.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(AvDev, OnlyPlainFilesUnderTheRootStandForTheDevices)
{
    TestRunRoot root;
    TestFolder outside;
    for (const char* dev : {"/dev/i2c-0", "/dev/fb0", "/dev/mmz_userdev"}) {
        SCOPED_TRACE(dev);
        EXPECT_EQ(HOST_Open(dev, O_RDWR), -1) << "missing until made";
        std::string path = root.path(dev);
        std::string target = outside.path("file");
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        EXPECT_EQ(HOST_Open(dev, O_RDWR | O_CREAT), -1);
        EXPECT_EQ(errno, ELOOP);
        EXPECT_NE(access(target.c_str(), F_OK), 0) << "nothing created through the link";
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        EXPECT_EQ(HOST_Open(dev, O_RDWR | O_NONBLOCK), -1);
        EXPECT_EQ(errno, EACCES);
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
    ASSERT_EQ(HOST_AvDevMake(), 0);
    EXPECT_EQ(HOST_AvDevMake(), 0) << "kept when there";
}

TEST(AvDev, I2cRequests)
{
    TestRunRoot root;
    ASSERT_EQ(HOST_AvDevMake(), 0);
    HOST_DevFd fd(HOST_Open("/dev/i2c-0", O_RDWR));
    ASSERT_TRUE(fd);
    // 0x80 lies above the 7-bit I2C address range, so I2C_SLAVE refuses it with EINVAL; an
    // unhandled request such as I2C_FUNCS gets ENOTTY.
    EXPECT_EQ(HOST_Ioctl(fd.get(), I2C_SLAVE, reinterpret_cast<void*>(uintptr_t{0x80})), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(HOST_Ioctl(fd.get(), I2C_FUNCS, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    uint8_t wr[3] = {GSVCHIP_PAGE_RX_EDID, 0x10, 0x5C};
    // A write before any I2C_SLAVE has no chip to reach and fails with EREMOTEIO.
    EXPECT_EQ(HOST_Write(fd.get(), wr, sizeof wr), -1) << "no slave chosen yet";
    EXPECT_EQ(errno, EREMOTEIO);

    ASSERT_EQ(HOST_Ioctl(fd.get(), I2C_SLAVE, reinterpret_cast<void*>(uintptr_t{GSVCHIP_SLAVE7})), 0);
    // The first byte picks the page and the second the register; with 0x10 as the register, 0x5C
    // lands in 0x10 and 0x5D in 0x11, which the combined write-then-read below fetches back.
    uint8_t burst[4] = {GSVCHIP_PAGE_RX_EDID, 0x10, 0x5C, 0x5D};
    EXPECT_EQ(HOST_Write(fd.get(), burst, sizeof burst), 4) << "data bytes go to the registers that follow";
    uint8_t addr[2] = {GSVCHIP_PAGE_RX_EDID, 0x10};
    uint8_t got[2] = {};
    i2c_msg msgs[2] = {{GSVCHIP_SLAVE7, 0, 2, addr}, {GSVCHIP_SLAVE7, I2C_M_RD, 2, got}};
    i2c_rdwr_ioctl_data xfer{msgs, 2};
    // I2C_RDWR returns the number of messages carried out, here 2; a transfer of no messages is
    // refused with EINVAL.
    EXPECT_EQ(HOST_Ioctl(fd.get(), I2C_RDWR, &xfer), 2);
    EXPECT_EQ(got[0], 0x5C);
    EXPECT_EQ(got[1], 0x5D);
    xfer.nmsgs = 0;
    EXPECT_EQ(HOST_Ioctl(fd.get(), I2C_RDWR, &xfer), -1);
    EXPECT_EQ(errno, EINVAL);

    // The graphics layer and the media memory take no register writes.
    HOST_DevFd fb(HOST_Open("/dev/fb0", O_RDWR));
    ASSERT_TRUE(fb);
    EXPECT_EQ(HOST_Write(fb.get(), wr, sizeof wr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(AvDev, TheLayerDescriptorMapsTheScreenMemory)
{
    TestRunRoot root;
    ASSERT_EQ(HOST_AvDevMake(), 0);
    HOST_DevFd fb(HOST_Open("/dev/fb0", O_RDWR));
    ASSERT_TRUE(fb);
    fb_var_screeninfo var{};
    ASSERT_EQ(HOST_Ioctl(fb.get(), FBIOGET_VSCREENINFO, &var), 0);
    // A 4 by 2 visible screen over a 4 by 4 virtual area; index 5 of the mapped 16-bit pixels is
    // row 1, column 1, and HOST_FbGrab reports the visible size, not the virtual one.
    var.xres = var.xres_virtual = 4;
    var.yres = 2;
    var.yres_virtual = 4;
    ASSERT_EQ(HOST_Ioctl(fb.get(), FBIOPUT_VSCREENINFO, &var), 0);
    void* p = mmap(nullptr, HOST_FB_MEM_LEN, PROT_READ | PROT_WRITE, MAP_SHARED, fb.get(), 0);
    ASSERT_NE(p, MAP_FAILED);
    static_cast<uint16_t*>(p)[5] = 0x801F;
    uint32_t w = 0, h = 0;
    std::vector<uint16_t> px = HOST_FbGrab(&w, &h);
    EXPECT_EQ(w, 4u);
    EXPECT_EQ(h, 2u);
    EXPECT_EQ(px[5], 0x801F);
    munmap(p, HOST_FB_MEM_LEN);

    // Only ARGB1555 screens that fit the memory are taken.
    var.bits_per_pixel = 32;
    EXPECT_EQ(HOST_Ioctl(fb.get(), FBIOPUT_VSCREENINFO, &var), -1);
    var.bits_per_pixel = 16;
    // 4096 by 4320 pixels at 2 bytes each need 35,389,440 bytes, more than the screen memory
    // holds, so the request fails with EINVAL.
    var.xres = var.xres_virtual = 4096;
    var.yres = 2160;
    var.yres_virtual = 4320;
    EXPECT_EQ(HOST_Ioctl(fb.get(), FBIOPUT_VSCREENINFO, &var), -1);
    EXPECT_EQ(errno, EINVAL);
}
