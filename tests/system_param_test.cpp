// Serial number and MAC: from their files, else from the parameter record,
// else (the MAC) derived from eth0; the setters write record and file. And
// the board type that the record's names give.
#include "platform/host_mtd.h"
#include "system/identity.h"
#include "system/image.h"
#include "system/param.h"
#include "tests/support/flash_box.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

// Returns the text stored at offset `field` of the record, up to its NUL or IMAGE_TEXT_LEN bytes,
// whichever comes first, so a field with no NUL still ends at its own length.
std::string record_text(size_t field)
{
    std::string rec = TestFlashBox_Record();
    return std::string(rec.c_str() + field, strnlen(rec.c_str() + field, IMAGE_TEXT_LEN));
}

// Each test starts with loopback standing for eth0 with MAC 02:11:22:33:44:55, a new flash box and
// the default record, whose serial number and MAC the tests expect to be SN-FACTORY and
// 02:aa:bb:cc:dd:ee.
class Param : public testing::Test {
  protected:
    void SetUp() override
    {
        setenv("RX_IFACE", "lo", 1);
        setenv("RX_MAC", "02:11:22:33:44:55", 1);
        TestFlashBox_Make();
        TestFlashBox_PutParam(TEST_PARAM_S{});
    }

    std::string sn()
    {
        // Preset to "unchanged" so that a getter returning 0 without writing the buffer shows in
        // the result.
        char out[32] = "unchanged";
        EXPECT_EQ(getSn(out, sizeof out), 0);
        return out;
    }
    std::string mac()
    {
        // 18 bytes: a colon MAC's 17 characters plus the NUL.
        char out[18] = "unchanged";
        EXPECT_EQ(getMac(out, sizeof out), 0);
        return out;
    }

    TestRunRoot root_;
};

} // namespace

TEST_F(Param, SerialNumberFromFileElseRecord)
{
    EXPECT_EQ(sn(), "SN-FACTORY");
    EXPECT_EQ(root_.read("/etc/sn"), "SN-FACTORY") << "taken from the record and kept";

    EXPECT_EQ(setSn("AB1234567"), 0);
    // The shorter serial number replaces the longer one completely, with no leftover characters of
    // AB1234567.
    EXPECT_EQ(setSn("AB12"), 0);
    EXPECT_EQ(root_.read("/etc/sn"), "AB12");
    EXPECT_EQ(record_text(II_SN), "AB12");
    EXPECT_EQ(sn(), "AB12");

    // A 40-character serial number: the record and the getter both stop at 31 characters, while
    // the file keeps all 40.
    std::string forty(40, 'S');
    EXPECT_EQ(setSn(forty.c_str()), 0);
    EXPECT_EQ(record_text(II_SN), forty.substr(0, 31));
    EXPECT_EQ(root_.read("/etc/sn"), forty);
    EXPECT_EQ(sn(), forty.substr(0, 31));

    // An empty file gives an empty serial number; the record is not read again.
    root_.write("/etc/sn", "");
    EXPECT_EQ(sn(), "");
}

// The file's text is used as it stands: dashes read back as colons, a trailing newline is dropped
// and even "hello" is returned. Only an all-zero MAC counts as none, and the record's MAC then
// replaces it in the file.
TEST_F(Param, MacFromFileAsItStands)
{
    struct Case {
        const char* file;
        const char* mac;
    };
    const Case cases[] = {
        {"AA-BB-CC-DD-EE-FF", "AA:BB:CC:DD:EE:FF"},
        {"00:11:22:33:44:55\n", "00:11:22:33:44:55"},
        {"hello", "hello"},
        {"00-00-00-00-00-00", "02:aa:bb:cc:dd:ee"}, // no MAC stored: the record's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        root_.write("/etc/mac", c.file);
        EXPECT_EQ(mac(), c.mac);
    }
    EXPECT_EQ(root_.read("/etc/mac"), "02:aa:bb:cc:dd:ee") << "the record's MAC replaced the empty one";
    // Reading converts the dashes only in the answer; the file is not rewritten.
    root_.write("/etc/mac", "AA-BB-CC-DD-EE-FF");
    mac();
    EXPECT_EQ(root_.read("/etc/mac"), "AA-BB-CC-DD-EE-FF") << "the file keeps its dashes";
}

TEST_F(Param, MacDerivedOnceWhenTheRecordHasNone)
{
    // The record's MAC has five octets, so it is not used and a MAC is derived from the interface.
    TestFlashBox_PutParam({"SN", "aa:bb:cc:dd:ee", "VKX-K7500HYRX", "VKX-K7500HYRX"});
    // Worked example: RX_MAC 02:11:22:33:44:55 from its eleventh character is "3:44:55"; after the
    // prefix "02:00:00:0" this gives 02:00:00:03:44:55. The result is written to both file and
    // record.
    EXPECT_EQ(mac(), "02:00:00:03:44:55") << "the prefix, then eth0's address from its eleventh character";
    EXPECT_EQ(root_.read("/etc/mac"), "02:00:00:03:44:55");
    EXPECT_EQ(record_text(II_MAC), "02:00:00:03:44:55");
    setenv("RX_MAC", "02:99:99:99:99:99", 1);
    EXPECT_EQ(mac(), "02:00:00:03:44:55") << "answered from the file from now on";
}

TEST_F(Param, OnlyAWellFormedMacIsStored)
{
    // Multicast, broadcast, all-zero, non-hex, a trailing colon, five octets, dots and the empty
    // text are all refused; none creates /etc/mac or changes the record.
    for (const char* bad : {"01:00:5e:00:00:01", "ff:ff:ff:ff:ff:ff", "00:00:00:00:00:00", "zz:11:22:33:44:55",
                            "02:11:22:33:44:55:", "02:11:22:33:44", "02.11.22.33.44.55", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(setMac(bad), -1);
    }
    EXPECT_FALSE(root_.exists("/etc/mac"));
    EXPECT_EQ(record_text(II_MAC), "02:aa:bb:cc:dd:ee");
    // Dashes and mixed case are accepted and stored in the record exactly as given.
    EXPECT_EQ(setMac("02-AB-cd-00-00-01"), 0);
    EXPECT_EQ(record_text(II_MAC), "02-AB-cd-00-00-01");

    // A record MAC that only looks right is not taken either.
    root_.write("/etc/mac", "00:00:00:00:00:00");
    // With the file all zeros the record is consulted; its multicast MAC is refused, so the MAC is
    // derived from the interface again.
    TestFlashBox_PutParam({"SN", "01:00:5e:00:00:01", "VKX-K7500HYRX", "VKX-K7500HYRX"});
    EXPECT_EQ(mac(), "02:00:00:03:44:55");
}

TEST_F(Param, FlashFailuresReachTheSetter)
{
    // Each injected fault hits only the next flash operation. setSn then returns -1 while the file
    // is already written, and the repeated setMac succeeds.
    HOST_MtdFailNext(HOST_MTD_FAULT_WORN_BLOCK);
    EXPECT_EQ(setSn("NEW-SN"), -1);
    EXPECT_EQ(root_.read("/etc/sn"), "NEW-SN") << "the file is still written";
    HOST_MtdFailNext(HOST_MTD_FAULT_ERASE);
    EXPECT_EQ(setMac("02:00:00:00:00:09"), -1);
    EXPECT_EQ(setMac("02:00:00:00:00:09"), 0);

    // No parameter partition at all: the record is never touched.
    root_.write("/proc/mtd", "dev:    size   erasesize  name\nmtd0: 00010000 00001000 \"boot\"\n");
    ASSERT_EQ(ImageInit(), 0);
    EXPECT_EQ(setSn("OTHER"), -1);
    unlink(root_.path("/etc/sn").c_str());
    // With the file removed and no record to read, the getter gives an empty text and does not
    // create the file.
    EXPECT_EQ(sn(), "") << "neither file nor record";
    EXPECT_FALSE(root_.exists("/etc/sn"));
}

TEST_F(Param, SecondBlockBehindTheRecord)
{
    std::string rec = TestFlashBox_Record();
    std::vector<uint8_t> block(PARAM_BLOCK_END, 0);
    std::copy(rec.begin(), rec.end(), block.begin());
    // Each data byte holds the low byte of its own offset, so au8Data[1] must equal
    // PARAM_BLOCK_DATA + 1 truncated to 8 bits.
    for (uint32_t i = PARAM_BLOCK_DATA; i < PARAM_BLOCK_CRC; ++i)
        block[i] = static_cast<uint8_t>(i);
    ImagePutU32(block.data() + PARAM_BLOCK_CRC,
                getCrc32(IMAGE_CRC_SEED, block.data() + PARAM_BLOCK_DATA, PARAM_BLOCK_DATA_LEN));
    memcpy(block.data() + PARAM_BLOCK_TEXT1, "first", 6);
    ImagePutU32(block.data() + PARAM_BLOCK_VALUE, 42);
    {
        // ImageParamWrite is called with g_ParamMutex held.
        std::lock_guard<MAIN_RankedMutex> lock(g_ParamMutex);
        ASSERT_EQ(ImageParamWrite(block.data(), PARAM_BLOCK_END), 0);
    }
    PARAM_BLOCK_S out{};
    EXPECT_EQ(ParamBlockRead(&out), 0);
    EXPECT_EQ(out.au8Data[1], static_cast<uint8_t>(PARAM_BLOCK_DATA + 1));
    EXPECT_STREQ(out.azText1, "first");
    EXPECT_EQ(out.u32Value, 42u);

    EXPECT_EQ(setMac("02:00:00:00:00:07"), 0);
    EXPECT_EQ(ParamBlockRead(&out), 0) << "a record rewrite leaves the block behind it alone";
    EXPECT_EQ(ParamBlockClear(), 0);
    // After ParamBlockClear the read returns 1, not 0 or -1, while the record's MAC written before
    // stays.
    EXPECT_EQ(ParamBlockRead(&out), 1);
    EXPECT_EQ(record_text(II_MAC), "02:00:00:00:00:07");
}

TEST(MacText, FormatAndSeparators)
{
    struct Case {
        const char* text;
        int format;
        const char* converted;
    };
    // checkMacFormat gives 1 only for six octets with separators, either ':' or '-'; the digits
    // are not checked. convertMac turns every dash into a colon, even in a text that fails the
    // format check, and returns 1 only if it changed something.
    const Case cases[] = {
        {"aa-bb-cc-dd-ee-ff", 1, "aa:bb:cc:dd:ee:ff"},
        {"aa:bb-cc:dd-ee:ff", 1, "aa:bb:cc:dd:ee:ff"},
        {"zz:zz:zz:zz:zz:zz", 1, "zz:zz:zz:zz:zz:zz"}, // the digits are not looked at
        {"aa:bb:cc:dd:ee", 0, "aa:bb:cc:dd:ee"},
        {"aabbccddeeff00000", 0, "aabbccddeeff00000"},
        {"ab-", 0, "ab:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(checkMacFormat(c.text), c.format);
        char text[32];
        strcpy(text, c.text);
        int changed = convertMac(text);
        EXPECT_EQ(changed, strcmp(text, c.text) != 0 ? 1 : 0);
        EXPECT_STREQ(text, c.converted);
    }
}

TEST(BoardType, NamesOfTheParameterRecord)
{
    TestRunRoot root;
    TestFlashBox_Make();
    // Board GPIO is set up before MAIN_get_board_type reads the record's names.
    ASSERT_EQ(MAIN_BoardGpio_Init(), 0);
    struct Case {
        const char* name;
        const char* hybrid;
        int type;
        int old;
    };
    // Name and hybrid name equal marks a new board (type BUTT, old 0). K7400CS and K7400M give
    // their own type with old 1, and K7300 gives BUTT with old 2.
    const Case cases[] = {
        {"VKX-K7500HYRX", "VKX-K7500HYRX", BOARD_TYPE_BUTT, 0}, // new board; pins read 0
        {"VKX-K7400CSRX", "", BOARD_TYPE_K7400CS, 1},
        {"VKX-K7400MRX", "", BOARD_TYPE_K7400M, 1},
        {"VKX-K7300RX", "", BOARD_TYPE_BUTT, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFlashBox_PutParam({"SN", "02:00:00:00:00:01", c.name, c.hybrid});
        EXPECT_EQ(MAIN_get_board_type(), 0);
        EXPECT_EQ(g_enBoardType, c.type);
        EXPECT_EQ(g_old_board, c.old);
    }
}

TEST(FactoryRoot, RxMkrootGivesTheBoxItsIdentity)
{
    TestRunRoot root;
    std::string out;
    // rx_mkroot builds a factory root whose /proc/mtd lists "param" as mtd3, and ImageInit reads
    // that table before the identity is read from the record.
    ASSERT_EQ(RunProgram({std::string(RX_BINARY_DIR) + "/rx_mkroot", root.dir()}, &out), 0) << out;
    EXPECT_NE(root.read("/proc/mtd").find("mtd3: 00100000 00010000 \"param\"\n"), std::string::npos);
    ASSERT_EQ(ImageInit(), 0);
    char sn[32];
    char mac[18];
    getSn(sn, sizeof sn);
    getMac(mac, sizeof mac);
    EXPECT_STREQ(sn, "RX0000000001");
    EXPECT_STREQ(mac, "02:00:00:00:00:01");
    ASSERT_EQ(MAIN_BoardGpio_Init(), 0);
    MAIN_get_board_type();
    EXPECT_EQ(g_old_board, 0) << "a new board";
}
