// The cipher unit's self-test against a published AES-256 test vector, and
// what it leaves behind when a step fails.
#include "Media/media_cipher.h"
#include "platform/host_avdev.h"
#include "platform/media/cipher.h"
#include "platform/media/host_board.h"
#include "platform/media/host_media.h"
#include "tests/support/media_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// FIPS-197, appendix C.3 (AES-256).
const uint8_t kKey[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                          0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                          0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const uint8_t kPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// The expected cipher text as the hex dump prints it: each byte is "0x", two hex digits and a
// space, five characters in all, so it compares directly with what dumped() returns.
const char kCipherDump[] = "0x8e 0xa2 0xb7 0xca 0x51 0x67 0x45 0xbf 0xea 0xfc 0x49 0x90 0x4b 0x49 0x60 0x89 ";

// The hex dump's pieces joined, without their time stamps.
std::string dumped(const std::string& text)
{
    std::string plain;
    // Each "]: 0x" marks one dumped byte. The five characters after "]: " are kept, for example
    // "0x8e ". Moving on by 3 resumes the search past this marker, so no byte is read twice.
    for (size_t at = 0; (at = text.find("]: 0x", at)) != std::string::npos; at += 3)
        plain += text.substr(at + 3, 5);
    return plain;
}

class Cipher : public ::testing::Test {
  protected:
    // Each test starts with the device nodes made under the run root, and stops at once if they
    // cannot be made.
    void SetUp() override { ASSERT_EQ(HOST_AvDevMake(), 0); }
    // Called after every run, whether it passed or failed. No memory block, cipher handle or open
    // count may be left over.
    void ExpectNothingHeld()
    {
        EXPECT_EQ(HOST_MmzBlocks(), 0u);
        EXPECT_EQ(HOST_CipherHandles(), 0u);
        EXPECT_EQ(HOST_CipherOpens(), 0);
    }

    // log is built from root, so root must be declared first to be constructed before it.
    TestRunRoot root;
    LogCapture log{root};
};

} // namespace

TEST_F(Cipher, Aes256EcbSelfTestAgainstThePublishedVector)
{
    EXPECT_EQ(HI_Media_ECB_AES256(kPlain, sizeof kPlain, 0, kKey), 0);
    std::string text = log.Text();
    EXPECT_NE(text.find("]: open cipher success!\n"), std::string::npos);
    EXPECT_NE(text.find("]: creathandle success! the chnid is 0x4d0001\n"), std::string::npos);
    EXPECT_NE(text.find("]: start encrypt s32Srclen 16\n"), std::string::npos);
    EXPECT_NE(text.find("]: test is over ,encrypt and decrypt OK!\n"), std::string::npos);
    EXPECT_NE(text.find("]: close cipher success!\n"), std::string::npos);
    std::string hex = dumped(text);
    // 2 × 16 × 5 = 160 characters: sixteen plain-text bytes, then sixteen cipher-text bytes, five
    // characters each.
    ASSERT_EQ(hex.size(), 2u * 16 * 5) << "the plain text, then the cipher text";
    // Skipping 16 × 5 = 80 characters passes over the plain-text dump.
    EXPECT_EQ(hex.substr(80), kCipherDump);
    ExpectNothingHeld();

    // Four blocks in ECB mode: the same block encrypts the same each time.
    uint8_t four[64];
    for (int i = 0; i < 4; ++i)
        memcpy(four + 16 * i, kPlain, 16);
    // The size check below allows only this run's 640 characters, so Mark must hide the first
    // run's dump from Text.
    log.Mark();
    EXPECT_EQ(HI_Media_ECB_AES256(four, sizeof four, 0, kKey), 0);
    hex = dumped(log.Text());
    ASSERT_EQ(hex.size(), 2u * 64 * 5);
    // 64 × 5 = 320 characters of plain text are skipped, leaving four identical cipher blocks.
    EXPECT_EQ(hex.substr(320), std::string(kCipherDump) + kCipherDump + kCipherDump + kCipherDump);
    ExpectNothingHeld();
}

TEST_F(Cipher, AFailingStepEndsTheTestWithItsCodeAndReleasesEverything)
{
    struct Case {
        const char* call;
        int32_t code;       // what the test returns
        const char* pszWhy; // the layer's own line, if any
    } cases[] = {
        {"CIPHER_Open", CIPHER_ERR_NOT_INIT, nullptr},
        {"CIPHER_CreateHandle", CIPHER_ERR_NO_HANDLE, nullptr},
        {"MMZ_ALLOC", -1, "]: System alloc mmz memory failed!\n"},
        {"MMZ_REMAP", -1, "]: System remap mmz memory failed!\n"},
        {"CIPHER_ConfigHandle", CIPHER_ERR_INVALID_PARA, "]: \033[0;31m<Setconfiginfo>not pass at line:"},
        {"CIPHER_Encrypt", CIPHER_ERR_INVALID_PARA, nullptr},
        {"CIPHER_Decrypt", CIPHER_ERR_INVALID_PARA, nullptr},
        {"MMZ_UNMAP", -1, "]: System unmap mmz memory failed!\n"},
        {"MMZ_FREE", -1, "]: System free mmz memory failed!\n"},
        {"CIPHER_DestroyHandle", CIPHER_ERR_INVALID_HANDLE, nullptr},
        {"CIPHER_Close", CIPHER_ERR_NOT_INIT, nullptr},
    };
    // Each case makes one named call fail once with its code. The test must then return that code,
    // print its error line, never report a successful close, and release everything it took.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        log.Mark();
        HOST_Media_FailCall(c.call, static_cast<uint32_t>(c.code), 1);
        EXPECT_EQ(HI_Media_ECB_AES256(kPlain, sizeof kPlain, 0, kKey), c.code);
        std::string text = log.Text();
        char err[32];
        // The code is printed as unsigned hex, so -1 appears as "ffffffff".
        snprintf(err, sizeof err, " err:%x\033[0;39m\n", static_cast<unsigned>(c.code));
        EXPECT_NE(text.find("]: \033[0;31m<HI_Media_ECB_AES256>not pass at line:"), std::string::npos) << text;
        EXPECT_NE(text.find(err), std::string::npos) << text;
        if (c.pszWhy != nullptr) {
            EXPECT_NE(text.find(c.pszWhy), std::string::npos) << text;
        }
        // This holds even for the CIPHER_Close case, where the close itself is the failing step.
        EXPECT_EQ(text.find("close cipher success"), std::string::npos);
        // Faults are cleared before the check, so the next case starts with none pending.
        HOST_Media_ClearFaults();
        ExpectNothingHeld();
    }
}

TEST_F(Cipher, RefusedInputAndAMissingMemoryDevice)
{
    // With the memory device node gone, the allocation step fails and the test returns -1.
    ASSERT_EQ(unlink(root.path("/dev/mmz_userdev").c_str()), 0);
    EXPECT_EQ(HI_Media_ECB_AES256(kPlain, sizeof kPlain, 0, kKey), -1);
    EXPECT_NE(log.Text().find("]: System alloc mmz memory failed!\n"), std::string::npos);
    ExpectNothingHeld();

    // The device is opened on the next use; the unit takes whole blocks only.
    ASSERT_EQ(HOST_AvDevMake(), 0);
    // Fifteen bytes is not a whole 16-byte block, so the input is refused.
    EXPECT_EQ(HI_Media_ECB_AES256(kPlain, 15, 0, kKey), CIPHER_ERR_INVALID_PARA);
    EXPECT_EQ(HI_Media_ECB_AES256(nullptr, 16, 0, kKey), CIPHER_ERR_NULL_PTR);
    ExpectNothingHeld();
    // Once the nodes are made again, a full block succeeds.
    EXPECT_EQ(HI_Media_ECB_AES256(kPlain, sizeof kPlain, 0, kKey), 0);
}
