/*
 * Builds a throw-away flash for one test and fills its parameter partition. TestFlashBox_Make lays
 * out the host partitions and then opens the image store on them. TestFlashBox_PutParam encodes a
 * record and writes it, and TestFlashBox_Record reads the same partition back as raw bytes; both
 * hold g_ParamMutex around the flash access.
 */
#include "tests/support/flash_box.h"

#include "platform/host_mtd.h"
#include "system/image.h"

#include <gtest/gtest.h>
#include <mutex>

void TestFlashBox_Make()
{
    static const HOST_MTD_PART_S layout[] = {{"boot", 0x10000, 0x1000},
                                             {"kernel", TEST_KERNEL_SIZE, 0x1000},
                                             {"param", 0x10000, 0x1000},
                                             {"app", 0x10000, 0x1000}};
    ASSERT_EQ(HOST_MtdMake(layout, 4), 0);
    // ImageInit opens the store on the partitions just made, so it has to come after HOST_MtdMake.
    ASSERT_EQ(ImageInit(), 0);
}

void TestFlashBox_PutParam(const TEST_PARAM_S& stParam)
{
    ImageInfo_S info{};
    info.ii_magic = IMAGE_MAGIC;
    ImageSetText(info.ii_sn, stParam.sn.c_str());
    ImageSetText(info.ii_mac, stParam.mac.c_str());
    ImageSetText(info.ii_name, stParam.name.c_str());
    ImageSetText(info.ii_name_hybrid, stParam.hybrid.c_str());
    uint8_t rec[IMAGE_INFO_SIZE];
    ImageInfo_Encode(info, rec);
    // Held only around the write, after the record is already encoded.
    std::lock_guard<MAIN_RankedMutex> lock(g_ParamMutex);
    ASSERT_EQ(ImageParamWrite(rec, sizeof rec), 0);
}

std::string TestFlashBox_Record()
{
    uint8_t rec[IMAGE_INFO_SIZE] = {0};
    std::lock_guard<MAIN_RankedMutex> lock(g_ParamMutex);
    EXPECT_EQ(ImageParamRead(rec, sizeof rec), 0);
    return std::string(reinterpret_cast<char*>(rec), sizeof rec);
}
