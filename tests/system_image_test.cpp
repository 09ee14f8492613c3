// The image record and its check against this box's model and flash layout,
// the image store, and the version and model texts. Upgrade files come from
// the image maker (as rx_mkimage makes them); the broken ones are good ones
// with the damage each case names.
#include "system/image.h"
#include "tests/support/flash_box.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tools/image_maker.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is seed XOR the low byte of i * 13; with seed 1, i = 1 gives 12. Parts built with
// different seeds differ, and flipping one bit changes a CRC over them.
Bytes pattern(size_t len, uint8_t seed)
{
    Bytes data(len);
    for (size_t i = 0; i < len; ++i)
        data[i] = static_cast<uint8_t>(seed ^ (i * 13));
    return data;
}

// Every case starts from this image: model K7400M, which ImageCheck also puts in g_azModel,
// version 2.7, a 0x5000-byte kernel and a 0x300-byte app.
IMAGE_MAKER_S good_image()
{
    IMAGE_MAKER_S image;
    image.model = "K7400M";
    image.u8Major = 2;
    image.u8Minor = 7;
    image.parts = {{"kernel", pattern(0x5000, 1)}, {"app", pattern(0x300, 2)}};
    return image;
}

// The record's place follows the file size alone: a 70000-byte file has it at 4464 and an 848-byte
// file at 0.
uint8_t* record(Bytes& file)
{
    return file.data() + ImageMaker_RecordAt(file.size());
}

// Entry i lies II_PART plus i entries of IMAGE_PART_SIZE into the record. The encoding test reads
// entry 9's CRC at 112 + 60 * 9 + 56 = 708.
uint8_t* entry(Bytes& file, int i)
{
    return record(file) + II_PART + IMAGE_PART_SIZE * i;
}

// Each test gets a fresh flash box with a default parameter record and the box model K7400M, the
// names check_upgrade_file compares an image against.
class ImageCheck : public testing::Test {
  protected:
    void SetUp() override
    {
        TestFlashBox_Make();
        TestFlashBox_PutParam(TEST_PARAM_S{});
        strcpy(g_azModel, "K7400M");
    }

    // Checks the file and gives the result with what the check printed.
    int check(const Bytes& file, std::string* pOut)
    {
        // Every call overwrites the same path, so a case sees only its own file, and stdout is
        // captured around the check alone.
        root_.write("/tmp/upgrade/fw.bin", std::string(file.begin(), file.end()));
        testing::internal::CaptureStdout();
        int ret = check_upgrade_file("/tmp/upgrade/fw.bin");
        *pOut = testing::internal::GetCapturedStdout();
        return ret;
    }

    TestRunRoot root_;
};

} // namespace

// getCrc32 returns the seed for empty input. getFileCrc32 returns the seed for a zero length, a
// missing file or a range past the end, and getFileSize reports a missing file as 0xFFFFFFFF.
TEST(ImageCrc, MpegTwoCrcReadAsLittleEndian)
{
    // CRC-32/MPEG-2 of "123456789" is 0x0376E6E7, stored most significant byte first.
    const char* check = "123456789";
    EXPECT_EQ(getCrc32(IMAGE_CRC_SEED, reinterpret_cast<const uint8_t*>(check), 9), 0xE7E67603u);
    EXPECT_EQ(getCrc32(IMAGE_CRC_SEED, nullptr, 0), IMAGE_CRC_SEED);

    TestRunRoot root;
    // 150000 bytes from offset 3 span two full 64 KiB blocks (131072 bytes) and a tail of 18928,
    // so both the block loop and the tail are compared with one in-memory CRC.
    Bytes data = pattern(200000, 9);
    root.write("/tmp/data.bin", std::string(data.begin(), data.end()));
    // Across several 64 KiB blocks, from an odd offset.
    EXPECT_EQ(getFileCrc32(IMAGE_CRC_SEED, 3, 150000, "/tmp/data.bin"),
              getCrc32(IMAGE_CRC_SEED, data.data() + 3, 150000));
    EXPECT_EQ(getFileCrc32(IMAGE_CRC_SEED, 199990, 0, "/tmp/data.bin"), IMAGE_CRC_SEED);
    EXPECT_EQ(getFileCrc32(0x1234, 0, 10, "/tmp/none.bin"), 0x1234u);
    // 199990 + 20 = 200010 passes the 200000-byte end, and the short read leaves the seed
    // untouched.
    EXPECT_EQ(getFileCrc32(IMAGE_CRC_SEED, 199990, 20, "/tmp/data.bin"), IMAGE_CRC_SEED) << "short read: no block";
    EXPECT_EQ(getFileSize("/tmp/data.bin"), 200000u);
    EXPECT_EQ(getFileSize("/tmp/none.bin"), 0xFFFFFFFFu);
}

// A 40-character model text is stored as its first 32 bytes with no terminator, and decoding gives
// it back as a 32-character string.
TEST(ImageRecord, EncodesAtTheFormatsOffsets)
{
    ImageInfo_S info{};
    info.ii_magic = IMAGE_MAGIC;
    info.ii_version = 0x0207;
    ImageSetText(info.ii_name_model, std::string(40, 'M').c_str());
    info.ii_part[9].pi_enable = 1;
    info.ii_part[9].pi_crc = 0xA1B2C3D4;
    uint8_t rec[IMAGE_INFO_SIZE];
    ImageInfo_Encode(info, rec);
    EXPECT_EQ(Bytes(rec, rec + 4), (Bytes{0x56, 0x19, 0x05, 0x27}));
    EXPECT_EQ(ImageGetU32(rec + 112 + 60 * 9 + 56), 0xA1B2C3D4u);
    EXPECT_EQ(rec[843], 'M') << "a 32-character text has no NUL";
    ImageInfo_S back{};
    ImageInfo_Decode(rec, &back);
    EXPECT_STREQ(ImageText(back.ii_name_model).az, std::string(32, 'M').c_str());
    EXPECT_EQ(back.ii_part[9].pi_crc, 0xA1B2C3D4u);
}

// Both readers follow the MCU version rules: a missing file gives -1 and an fopen log, and an
// empty file gives -1 with no log, both leaving the buffer as it was. Otherwise they keep the
// first line, newline included, up to 15 characters.
TEST(ImageTexts, VersionAndModelAreTheFirstLineOfAtMostFifteenCharacters)
{
    TestRunRoot root;
    struct Case {
        const char* text; // nullptr: no file
        int result;
        const char* out;
    };
    const Case cases[] = {
        {nullptr, -1, "unchanged"},
        {"", -1, "unchanged"},
        {"K7500HY", 0, "K7500HY"},
        {"V1.2.3\nsecond\n", 0, "V1.2.3\n"},
        {"01234567890123456789\n", 0, "012345678901234"},
    };
    for (auto read : {getVersion, getModel}) {
        const char* path = read == getVersion ? "/mnt/mtd/version" : "/mnt/mtd/model";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(path) + " " + (c.text ? c.text : "missing"));
            // Removing the file first keeps the previous case's text out of the missing case.
            unlink(root.path(path).c_str());
            if (c.text != nullptr)
                root.write(path, c.text);
            char out[32] = "unchanged";
            testing::internal::CaptureStdout();
            EXPECT_EQ(read(out, sizeof out), c.result);
            std::string log = testing::internal::GetCapturedStdout();
            EXPECT_STREQ(out, c.out);
            EXPECT_EQ(log.find(std::string("fopen ") + path + " err!") != std::string::npos, c.text == nullptr);
        }
    }
}

// Without /proc/mtd the store still opens, allocates both buffers and has no parameter address, so
// the flash names read as empty. A /proc/mtd listing only a 0x10000-byte param partition makes
// both flash and image init fail.
TEST(ImageStore, OpensWithOrWithoutAParameterPartition)
{
    TestRunRoot root;
    testing::internal::CaptureStdout();
    EXPECT_EQ(MAIN_Image_Init(), 0) << "a box without flash listing starts all the same";
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("]: sizeof(ImageInfo_S) 848\n"), std::string::npos) << out;
    ASSERT_NE(g_pazHeadBuffer, nullptr);
    ASSERT_NE(g_pazJpgBuffer, nullptr);
    EXPECT_EQ(g_u32ImageParamAddr, IMAGE_PARAM_NONE);
    char name[32] = "x";
    char hybrid[32] = "y";
    EXPECT_EQ(getFlashImageName(name, hybrid, sizeof name), 0);
    EXPECT_STREQ(name, "");
    EXPECT_STREQ(hybrid, "");

    root.write("/proc/mtd", "mtd0: 00010000 00001000 \"param\"\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(MAIN_Image_Init(), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("]: FlashInit failed!\n"), std::string::npos);
    EXPECT_NE(out.find("]: ImageInit failed!\n"), std::string::npos);
    EXPECT_EQ(MAIN_Image_DeInit(), 0);

    // Once the flash box is made and a record put, the parameter partition sits at 0x30000. A
    // 40-character name comes back as its first 31 characters, all a 32-byte buffer holds with its
    // terminator.
    TestFlashBox_Make();
    TestFlashBox_PutParam({"SN", "02:00:00:00:00:02", std::string(40, 'N'), ""});
    EXPECT_EQ(g_u32ImageParamAddr, 0x30000u);
    getFlashImageName(name, hybrid, sizeof name);
    EXPECT_EQ(std::string(name), std::string(31, 'N')) << "at most 31 characters";
    EXPECT_STREQ(hybrid, "");
}

// An accepted file leaves its full length in g_u32RecvLength and a copy of its record in
// g_pazHeadBuffer. The log names each partition by its index, and the flash names come from the
// default parameter record.
TEST_F(ImageCheck, AcceptsAWellFormedImageForThisBox)
{
    Bytes file = ImageMaker_Build(good_image());
    std::string out;
    ASSERT_EQ(check(file, &out), 0) << out;
    EXPECT_EQ(g_u32RecvLength, file.size());
    EXPECT_EQ(memcmp(g_pazHeadBuffer.get(), record(file), IMAGE_INFO_SIZE), 0);
    for (const char* line : {"]: version: 2.7\n", "]: start check part 0 kernel\n", "]: check update part 1 app\n",
                             "flash azName [ VKX-K7500HYRX ],azName_Hybrid [ VKX-K7500HYRX ]\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// Each case damages a copy of one good file. Cases meant to pass the record CRCs reseal with
// ImageMaker_Seal; the others leave the stored CRCs stale.
TEST_F(ImageCheck, RefusesEachBrokenImageWithItsReason)
{
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        const char* reason;
    };
    const Case cases[] = {
        {"wrong magic", [](Bytes& f) { record(f)[0] ^= 1; }, "]: Image parm magic err!\n"},
        {"another model",
         [](Bytes& f) {
             memcpy(record(f) + II_NAME_MODEL, "K7500M", 7);
             ImageMaker_Seal(record(f));
         },
         "]: Image parm model name err ii_name_model = K7500M, g_azModel = K7400M!\n"},
        {"the model with a line break",
         [](Bytes& f) {
             // The model comparison is exact: K7400M with a trailing newline is refused against
             // K7400M.
             memcpy(record(f) + II_NAME_MODEL, "K7400M\n", 8);
             ImageMaker_Seal(record(f));
         },
         "g_azModel = K7400M!\n"},
        {"model CRC wrong", [](Bytes& f) { record(f)[II_CRC_MODEL] ^= 1; }, "]: Image parm model name crc err!\n"},
        {"not the hybrid image",
         [](Bytes& f) {
             memcpy(record(f) + II_NAME_HYBRID, "VKX-K7500HYTX", 14);
             ImageMaker_Seal(record(f));
         },
         "flash parm name err!\n"},
        {"byte behind the hybrid name", [](Bytes& f) { record(f)[800] = 'x'; }, "]: Image ii_crc_hybrid err!\n"},
        {"record CRC field", [](Bytes& f) { record(f)[773] ^= 1; }, "]: Image ii_crc_hybrid err!\n"},
        {"record CRC wrong, hybrid CRC resealed",
         [](Bytes& f) {
             // Byte 700 lies in entry 9, which starts at 652. The hybrid CRC covers every record
             // byte before its own field, so it is recomputed here and only the record CRC fails.
             record(f)[700] ^= 1;
             ImagePutU32(record(f) + II_CRC_HYBRID, getCrc32(IMAGE_CRC_SEED, record(f), II_CRC_HYBRID));
         },
         "]: Image parm crc err!\n"},
        {"partition data", [](Bytes& f) { f[0x4FFF] ^= 0x80; }, "]: Image kernel crc err!\n"},
        {"data beyond the end of the file",
         [](Bytes& f) {
             // The app's 0x300 bytes now start 0x100 before the end, so 0x200 of them lie past it;
             // this is reported as a CRC error.
             ImagePutU32(entry(f, 1) + PI_OFFSET, static_cast<uint32_t>(f.size() - 0x100));
             ImageMaker_Seal(record(f));
         },
         "]: Image app crc err!\n"},
        {"offset and length that wrap around",
         [](Bytes& f) {
             // 0xFFFFFF00 + 0x300 wraps to 0x200 in 32 bits, and the entry is still refused with a
             // CRC error.
             ImagePutU32(entry(f, 1) + PI_OFFSET, 0xFFFFFF00);
             ImageMaker_Seal(record(f));
         },
         "]: Image app crc err!\n"},
        {"unknown partition",
         [](Bytes& f) {
             // A partition the flash lacks gets start and size 0. Sizes print in hex, so
             // pi_datasize 300 is the app's 0x300.
             memcpy(entry(f, 1) + PI_MTDNAME, "nvram", 6);
             ImageMaker_Seal(record(f));
         },
         "]: mtd name nvram, start addr 0, mtdsize 0, pi_datasize 300\n"},
    };
    const Bytes good = ImageMaker_Build(good_image());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = good;
        c.damage(file);
        std::string out;
        EXPECT_EQ(check(file, &out), -1);
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
    }

    // A kernel one byte larger than its flash partition is refused, with both sizes printed in
    // hex.
    IMAGE_MAKER_S big = good_image();
    big.parts[0].data = pattern(TEST_KERNEL_SIZE + 1, 3);
    std::string out;
    EXPECT_EQ(check(ImageMaker_Build(big), &out), -1);
    EXPECT_NE(out.find("]: check_upgrade_file: buflen 20001 over mtd size 20000\n"), std::string::npos) << out;

    // Cutting 1000 bytes moves where the record is looked for, so the magic check fails. 847 bytes
    // is one short of a record and is refused as too small, and a missing file fails at the size
    // step.
    Bytes truncated = good;
    truncated.resize(good.size() - 1000);
    EXPECT_EQ(check(truncated, &out), -1);
    EXPECT_NE(out.find("]: Image parm magic err!\n"), std::string::npos);
    truncated.resize(847);
    EXPECT_EQ(check(truncated, &out), -1);
    EXPECT_NE(out.find("]: too small\n"), std::string::npos);
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_upgrade_file("/tmp/upgrade/none.bin"), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("]: can't get size\n"), std::string::npos);
}

// A file of exactly 848 bytes is its own record at offset 0 and passes with no partitions. A
// single 4464-byte kernel gives a 70000-byte file whose record follows the data.
TEST_F(ImageCheck, RecordPlaceAndEntryEdgeCases)
{
    IMAGE_MAKER_S image = good_image();
    image.parts.clear();
    Bytes file = ImageMaker_Build(image);
    file.resize(IMAGE_INFO_SIZE);
    std::string out;
    EXPECT_EQ(check(file, &out), 0) << "848 bytes: the record is read from offset 0\n" << out;

    image.parts = {{"kernel", pattern(4464, 5)}};
    file = ImageMaker_Build(image);
    ASSERT_EQ(file.size(), 70000u);
    ASSERT_EQ(record(file), file.data() + 4464);
    EXPECT_EQ(check(file, &out), 0) << out;

    // A disabled entry is skipped whatever it holds; an empty one has the seed as CRC.
    memset(entry(file, 9), 0xEE, IMAGE_PART_SIZE);
    // Entry 8 keeps the zero length the maker gave it, and the CRC of no bytes is the seed, as the
    // CRC test shows.
    ImagePutU32(entry(file, 9) + PI_ENABLE, 0);
    ImagePutU32(entry(file, 8) + PI_ENABLE, 1);
    memcpy(entry(file, 8) + PI_MTDNAME, "app", 4);
    ImagePutU32(entry(file, 8) + PI_CRC, IMAGE_CRC_SEED);
    ImageMaker_Seal(record(file));
    EXPECT_EQ(check(file, &out), 0) << out;
}

// With the box model K7500HY, a damaged model CRC passes and the check logs the CRC it computed.
// The flash names VKX-K7400CSRX and VKX-K7400MRX take the hybrid image. VKX-K7300RX with no hybrid
// name is refused, and both names are logged.
TEST_F(ImageCheck, ModelAndHybridNamesOfTheBox)
{
    Bytes file = ImageMaker_Build(good_image());
    record(file)[II_CRC_MODEL] ^= 1;
    strcpy(g_azModel, "K7500HY");
    std::string out;
    EXPECT_EQ(check(file, &out), 0) << "a damaged model CRC passes on this model\n" << out;
    EXPECT_NE(out.find("]: u32Crc "), std::string::npos);

    strcpy(g_azModel, "K7400M");
    file = ImageMaker_Build(good_image());
    for (const char* name : {"VKX-K7400CSRX", "VKX-K7400MRX"}) {
        // Each PutParam rewrites the parameter record that the next check reads the flash names
        // from.
        TestFlashBox_PutParam({"SN", "02:00:00:00:00:02", name, ""});
        EXPECT_EQ(check(file, &out), 0) << name << " takes a hybrid image\n" << out;
    }
    TestFlashBox_PutParam({"SN", "02:00:00:00:00:02", "VKX-K7300RX", ""});
    EXPECT_EQ(check(file, &out), -1);
    EXPECT_NE(out.find("flash azName [ VKX-K7300RX ],azName_Hybrid [  ]\nflash parm name err!\n"), std::string::npos)
        << out;
}

// Every later check reads the box's names from the record at the start of
// "param": an image may rewrite it only with a record whose names pass there.
TEST_F(ImageCheck, AParamPartMustBeginWithARecordThatKeepsTheBoxUpgradable)
{
    // The data is len pattern bytes headed by an encoded record that carries only the magic and
    // the two names.
    auto record_with = [](const char* name, const char* hybrid, size_t len) {
        ImageInfo_S info{};
        info.ii_magic = IMAGE_MAGIC;
        ImageSetText(info.ii_name, name);
        ImageSetText(info.ii_name_hybrid, hybrid);
        Bytes data = pattern(len, 7);
        ImageInfo_Encode(info, data.data());
        return data;
    };
    struct Case {
        const char* what;
        Bytes param;
        const char* reason; // nullptr: accepted
    };
    // noMagic differs from a good record only in its first byte.
    Bytes noMagic = record_with("VKX-K7500HYRX", "VKX-K7500HYRX", 0x2000);
    noMagic[0] ^= 1;
    const Case cases[] = {
        {"random bytes", pattern(0x2000, 9), "]: Image part 1 param parm magic err!\n"},
        {"a record cut short", Bytes(noMagic.begin(), noMagic.begin() + 847),
         "]: Image part 1 param parm magic err!\n"},
        {"a record without its magic", noMagic, "]: Image part 1 param parm magic err!\n"},
        {"names no box takes an image with", record_with("VKX-K7300RX", "", 0x2000),
         "]: Image part 1 param parm name err ii_name = VKX-K7300RX, ii_name_hybrid = !\n"},
        {"the hybrid name", record_with("VKX-K7300RX", "VKX-K7500HYRX", IMAGE_INFO_SIZE), nullptr},
        {"a product name that takes hybrid images", record_with("VKX-K7400CSRX", "", 0x2000), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IMAGE_MAKER_S image = good_image();
        // The param data goes in as partition 1, which is why the logs say part 1.
        image.parts.insert(image.parts.begin() + 1, {"param", c.param});
        std::string out;
        EXPECT_EQ(check(ImageMaker_Build(image), &out), c.reason == nullptr ? 0 : -1) << out;
        if (c.reason != nullptr) {
            EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        }
    }
}

// rx_mkimage builds, from a model, a version and name=path parts, a file that check_upgrade_file
// accepts. It exits with 2 without -m and with 1 when a part file is missing.
TEST(ImageTool, MakesFilesTheBoxAccepts)
{
    TestRunRoot root;
    TestFlashBox_Make();
    TestFlashBox_PutParam(TEST_PARAM_S{});
    strcpy(g_azModel, "K7400M");
    root.write("/tmp/kernel.img", std::string(0x2345, 'k'));
    std::string tool = std::string(RX_BINARY_DIR) + "/rx_mkimage";
    std::string out;
    ASSERT_EQ(RunProgram({tool, "-o", root.path("/tmp/fw.bin"), "-m", "K7400M", "-v", "3.1",
                          "kernel=" + root.path("/tmp/kernel.img")},
                         &out),
              0)
        << out;
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_upgrade_file("/tmp/fw.bin"), 0);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("]: version: 3.1\n"), std::string::npos) << log;

    EXPECT_EQ(RunProgram({tool, "-o", root.path("/tmp/x.bin"), "kernel=" + root.path("/tmp/kernel.img")}, &out), 2)
        << "the model is required";
    EXPECT_EQ(RunProgram({tool, "-o", root.path("/tmp/x.bin"), "-m", "K", "kernel=" + root.path("/tmp/none")}, &out),
              1);
}
