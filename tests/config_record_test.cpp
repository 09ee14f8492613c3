// The configuration record in its file: factory defaults, the golden factory
// file, how each kind of value is read back, and the stored password form.
#include "config/config_default.h"
#include "config/config_password.h"
#include "config/config_store.h"
#include "system/identity.h"
#include "tests/support/regex.h"
#include "tests/support/run_root.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

const char* const kMac = "00:11:22:33:44:55";

// Opens the store at /etc/app.ini with kMac for the test's lifetime and closes it on exit; tests
// declare it after their TestRunRoot and any file they write, since Config_init reads the file
// then.
struct Store {
    Store() { EXPECT_EQ(Config_init("/etc/app.ini", kMac), 0); }
    ~Store() { Config_deinit(); }
};

// Reads the current record for kMac into a zeroed record, failing the test when Config_get does
// not give 0.
CONFIG_ATTR_S read_record()
{
    CONFIG_ATTR_S attr{};
    EXPECT_EQ(Config_get(&attr, kMac), 0);
    return attr;
}

// The webpsw line carries a random salt: put a fixed text in its place.
std::string without_salt(const std::string& text)
{
    // Matches the webpsw key with its padding blanks and replaces the quoted value, so two files
    // compare equal apart from the salt.
    return std::regex_replace(text, std::regex("(webpsw +=) \"[^\"]*\""), "$1 \"<stored form>\"");
}

std::string hotkey_text(const CONFIG_HOTKEY_S& k)
{
    // Joins the eight hotkey fields in order: id, valid, tid, the two key bytes, act, ufr and
    // bFired; the file's items carry seven numbers, so bFired reads back as 0.
    return std::to_string(k.id) + "," + std::to_string(k.valid) + "," + std::to_string(k.tid) + "," +
           std::to_string(k.key[0]) + "," + std::to_string(k.key[1]) + "," + std::to_string(k.act) + "," +
           std::to_string(k.ufr) + "," + std::to_string(k.bFired);
}

} // namespace

TEST(ConfigDefaults, AliasAndAddressFromTheMac)
{
    struct Case {
        const char* mac;
        const char* alias;
        const char* ip;
    };
    // Aliases end in the last three MAC bytes in lower-case hex, and a dashed or empty MAC gives
    // zeros there; the marked addresses show values that would land on the network or broadcast
    // address moved elsewhere.
    const Case cases[] = {
        {"00:11:22:33:44:55", "Decoder_334455", "169.254.86.68"},
        {"AA:BB:CC:DD:EE:FF", "Decoder_ddeeff", "169.254.0.238"},
        {"00:11:22:33:00:FF", "Decoder_3300ff", "169.254.0.128"},   // would be the network address
        {"00:11:22:33:FF:FE", "Decoder_33fffe", "169.254.255.127"}, // would be the broadcast address
        {"00:11:22:33:05:FF", "Decoder_3305ff", "169.254.0.5"},
        {"00:11:22:33:FF:FF", "Decoder_33ffff", "169.254.0.255"},
        {"00-11-22-33-44-55", "Decoder_000000", "169.254.86.68"},
        {"", "Decoder_000000", "169.254.1.0"},
    };
    for (const Case& c : cases) {
        char alias[128];
        char ip[32];
        Config_defaultAlias(alias, sizeof alias, c.mac);
        getDefaultIp(ip, c.mac);
        EXPECT_STREQ(alias, c.alias) << c.mac;
        EXPECT_STREQ(ip, c.ip) << c.mac;
    }
}

TEST(ConfigDefaults, ModelNameByBoardType)
{
    const char* names[] = {"VKX-K7500MRX", "VKX-K7500MSRX", "VKX-K7500CRX", "VKX-K7500CSRX",
                           "VKX-K7400MRX", "VKX-K7400MSRX", "VKX-K7400CRX", "VKX-K7400CSRX"};
    // Board types 0 to 7 each select one model name through Config_default.
    for (int type = 0; type < 8; ++type) {
        Config_setBoardType(type);
        CONFIG_ATTR_S attr{};
        Config_default(&attr, kMac);
        EXPECT_STREQ(attr.stDevAttr.devicename, names[type]);
    }
    // BOARD_TYPE_BUTT leaves the name empty; the default dictionary still holds its 75 keys plus 9
    // section entries.
    Config_setBoardType(BOARD_TYPE_BUTT);
    INI_DICT_PTR d(Config_getDefaultDict(kMac));
    ASSERT_TRUE(d);
    EXPECT_STREQ(inifile_getstr(d.get(), "devattr:devicename"), "");
    EXPECT_EQ(d->n, 75 + 9);
}

TEST(ConfigDefaults, HotkeyTable)
{
    CONFIG_ATTR_S attr{};
    Config_default(&attr, kMac);
    std::string expect;
    // Item n uses key byte n+29 up to 9 and n+3 from 10: "1,0,0,1,30,0,1;" is 15 characters, nine
    // such make 135, and eleven 16-character items make 176, 311 in all.
    for (int n = 1; n <= 20; ++n)
        expect += std::to_string(n) + ",0,0,1," + std::to_string(n <= 9 ? n + 29 : n + 3) + ",0,1;";
    EXPECT_EQ(expect.size(), 311u);
    INI_DICT_PTR d(Config_getDefaultDict(kMac));
    EXPECT_EQ(inifile_getstr(d.get(), "hotkeyattr:hotkeys"), expect);
    EXPECT_EQ(attr.stHotkeyAttr.count, 20);
    // Index 9 is item 10 with key byte 13, and the record adds bFired 0 as an eighth field.
    EXPECT_EQ(hotkey_text(attr.stHotkeyAttr.astHotkeys[9]), "10,0,0,1,13,0,1,0");
}

TEST(ConfigDefaults, FactoryFileMatchesTheGoldenFileAndReadsBack)
{
    TestRunRoot root;
    // Board type 0 fixes the device name the golden file holds.
    Config_setBoardType(0);
    testing::internal::CaptureStdout();
    Store store;
    std::string log = testing::internal::GetCapturedStdout();
    // With no file present, init logs the missing file and writes the factory file.
    EXPECT_NE(log.find("]: /etc/app.ini ini not file\n"), std::string::npos) << log;

    std::string text = root.read("/etc/app.ini");
    std::string golden = ReadFileText(std::string(RX_SOURCE_DIR) + "/tests/data/app.ini.golden");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(without_salt(text), without_salt(golden));
    struct stat st {};
    ASSERT_EQ(stat(root.path("/etc/app.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds the 802.1X password";

    CONFIG_ATTR_S fromFile = read_record();
    CONFIG_ATTR_S factory{};
    Config_default(&factory, kMac);
    // The file holds a salted hash of the factory web password rather than its text, so the record
    // differs from the factory record only in webpsw.
    EXPECT_EQ(Config_checkPassword(g_pszConfigWebPassword, fromFile.stMisc.webpsw), 1);
    EXPECT_STRNE(fromFile.stMisc.webpsw, g_pszConfigWebPassword);
    // Copying the factory's webpsw makes the rest of the record comparable byte for byte.
    strcpy(fromFile.stMisc.webpsw, factory.stMisc.webpsw);
    EXPECT_EQ(memcmp(&fromFile, &factory, sizeof factory), 0);
    // The plain factory password must not appear as a quoted value in the file.
    EXPECT_EQ(text.find(g_pszConfigWebPassword + std::string("\"")), std::string::npos);
}

TEST(ConfigRecord, ValuesAsRead)
{
    TestRunRoot root;
    Config_setBoardType(0);
    root.write("/etc/app.ini", "[outattr]\n"
                               "hue = -1\n"
                               "luma = 0x20\n"
                               "saturation = 010\n"
                               "videoformat = junk\n"
                               "[netattr]\n"
                               "ip = \"\"\n"
                               "[devattr]\n"
                               "alias = \"" +
                                   std::string(200, 'a') +
                                   "\"\n"
                                   "[hotkeyattr]\n"
                                   "count = 25\n"
                                   "hotkeys = \"3,1,5,1,32,0,1;25,1,1,1,30,0,1;4;5,1,2,1,33,x;6,1,9,1,34,0,1,7;"
                                   "2,1,7,999,35,0,1;7,1\"\n");
    Store store;
    CONFIG_ATTR_S attr = read_record();
    // A missing key and hue -1 both give the default 50, luma and saturation take hex and octal
    // forms, and the unparsable videoformat gives 0.
    EXPECT_EQ(attr.stOutAttr.contrast, 50) << "missing";
    EXPECT_EQ(attr.stOutAttr.hue, 50) << "-1 reads as the default";
    EXPECT_EQ(attr.stOutAttr.luma, 32);
    EXPECT_EQ(attr.stOutAttr.saturation, 8);
    EXPECT_EQ(attr.stOutAttr.u32Videoformat, 0u);
    // An empty value present in the file stays empty, while the missing gateway takes its default.
    EXPECT_STREQ(attr.stNetAttr.ip, "") << "present but empty stays empty";
    EXPECT_STREQ(attr.stNetAttr.gateway, "169.254.100.1");
    // The 200-character alias is cut to 127 characters.
    EXPECT_EQ(std::string(attr.stDevAttr.alias), std::string(127, 'a'));
    EXPECT_STREQ(attr.stDevAttr.devicename, "VKX-K7500MRX");

    const CONFIG_HOTKEY_ATTR_S& hk = attr.stHotkeyAttr;
    // count 25 is clamped to the table's 20 items; item id 25 lies outside the table, so item 1
    // keeps its default.
    EXPECT_EQ(hk.count, 20) << "clamped";
    EXPECT_EQ(hotkey_text(hk.astHotkeys[2]), "3,1,5,1,32,0,1,0");
    EXPECT_EQ(hotkey_text(hk.astHotkeys[3]), "4,0,0,0,0,0,0,0") << "an id alone";
    EXPECT_EQ(hotkey_text(hk.astHotkeys[4]), "5,0,2,1,33,0,0,0") << "half an item stays off";
    EXPECT_EQ(hotkey_text(hk.astHotkeys[5]), "6,0,9,1,34,0,1,0") << "an eighth number";
    // Reading stops at the out-of-range 999: tid 7 was already taken, valid stays 0 and the later
    // fields are zero.
    EXPECT_EQ(hotkey_text(hk.astHotkeys[1]), "2,0,7,0,0,0,0,0") << "a byte out of range";
    EXPECT_EQ(hotkey_text(hk.astHotkeys[6]), "7,0,0,1,36,0,1,0") << "no closing semicolon: default";
    EXPECT_EQ(hotkey_text(hk.astHotkeys[0]), "1,0,0,1,30,0,1,0");

    // Rewrites the file with a negative count and reinitialises; a negative count reads as 0.
    root.write("/etc/app.ini", "[hotkeyattr]\ncount = -3\n");
    Config_init("/etc/app.ini", kMac);
    EXPECT_EQ(read_record().stHotkeyAttr.count, 0);
}

TEST(ConfigRecord, OneKeyFileIsCompletedInTableOrderAtTheFirstSave)
{
    TestRunRoot root;
    // The file holds one output key and a user3 account section that the default table lacks.
    root.write("/etc/app.ini", "; kept\n[outattr]\nhue = 7\n[user3]\nusername = \"op\"\npasswd = \"x\"\n");
    Store store;
    CONFIG_ATTR_S attr = read_record();
    EXPECT_EQ(attr.stOutAttr.hue, 7);
    EXPECT_EQ(attr.stOutAttr.contrast, 50);
    EXPECT_STREQ(attr.stNetAttr.ip, "169.254.86.68");
    EXPECT_STREQ(attr.stDevAttr.alias, "Decoder_334455");
    ASSERT_EQ(Config_set(&attr), 0);
    // Saving twice checks that the second save finds nothing left to add.
    ASSERT_EQ(Config_set(&attr), 0);

    std::string text = root.read("/etc/app.ini");
    std::regex headerRe("\\[([a-z0-9]+)\\] *");
    std::string order;
    size_t lines = 0;
    std::istringstream in(text);
    // Counts the lines and collects section names from header lines, which the writer pads with
    // blanks.
    for (std::string line; std::getline(in, line); ++lines) {
        std::smatch m;
        if (std::regex_match(line, m, headerRe))
            order += m[1].str() + " ";
    }
    // The file's own sections keep their place at the top and the missing default sections follow
    // in table order.
    EXPECT_EQ(order, "outattr user3 devattr matrixattr videowallattr netattr serialattr manualattr miscattr hotkeyattr ");
    // One comment line, ten headers (nine default plus user3), 75 default keys and user3's two
    // keys.
    EXPECT_EQ(lines, 1 + 10 + 75 + 2u) << "a second save adds nothing";
    EXPECT_EQ(text.find("; kept\n[outattr]"), 0u);
    EXPECT_NE(text.find("[outattr]" + std::string(40, ' ') + "\nhue"), std::string::npos) << "hue stays first";
    EXPECT_NE(text.find("passwd                         = \"x              \""), std::string::npos)
        << "accounts travel untouched";
}

TEST(ConfigRecord, HotkeyTextStopsAtWholeItemsBeforeItOutgrowsTheReader)
{
    TestRunRoot root;
    Store store;
    CONFIG_ATTR_S attr = read_record();
    // Every item gets the widest numbers, so the whole list would outgrow the field the reader
    // accepts.
    for (CONFIG_HOTKEY_S& k : attr.stHotkeyAttr.astHotkeys) {
        k.valid = -2000000000;
        k.tid = -2000000000;
        k.act = 4000000000u;
    }
    attr.stHotkeyAttr.count = 99; // beyond the table: taken as 20
    testing::internal::CaptureStdout();
    ASSERT_EQ(Config_set(&attr), 0);
    std::string log = testing::internal::GetCapturedStdout();
    // Only whole items are written: 11 fit, and the other 9 are dropped and logged rather than cut
    // mid-item.
    EXPECT_NE(log.find("]: hotkeyattr:hotkeys: 9 items left out"), std::string::npos) << log;

    CONFIG_ATTR_S back = read_record();
    // Item 11, the last written, reads back with its wide values; item 12 was left out and reads
    // as its default.
    EXPECT_EQ(hotkey_text(back.stHotkeyAttr.astHotkeys[10]), "11,-2000000000,-2000000000,1,14,4000000000,1,0");
    EXPECT_EQ(hotkey_text(back.stHotkeyAttr.astHotkeys[11]), "12,0,0,1,15,0,1,0") << "left out: default";
}

TEST(ConfigRecord, PlainWebPasswordIsReplacedByItsHash)
{
    TestRunRoot root;
    root.write("/etc/app.ini", "[miscattr]\nwebpsw = \"s3cret\"\n");
    Store store;
    CONFIG_ATTR_S attr = read_record();
    // Loading a plain webpsw turns it into the stored hash form and rewrites the file without the
    // plain text.
    EXPECT_EQ(Config_isPasswordHash(attr.stMisc.webpsw), 1);
    EXPECT_EQ(Config_checkPassword("s3cret", attr.stMisc.webpsw), 1);
    std::string text = root.read("/etc/app.ini");
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find(attr.stMisc.webpsw), std::string::npos);

    // A record that gets a plain password from elsewhere is still saved hashed.
    strcpy(attr.stMisc.webpsw, "plain");
    // Config_set hashes a plain value before writing it.
    ASSERT_EQ(Config_set(&attr), 0);
    EXPECT_EQ(root.read("/etc/app.ini").find("plain"), std::string::npos);
}

TEST(ConfigPassword, StoredForm)
{
    char a[32];
    char b[32];
    // Two hashes of one password with a 32-byte buffer: 31 characters plus the terminator.
    ASSERT_EQ(Config_hashPassword("admin", a, sizeof a), 0);
    ASSERT_EQ(Config_hashPassword("admin", b, sizeof b), 0);
    EXPECT_EQ(strlen(a), 31u);
    EXPECT_STRNE(a, b) << "salted";
    EXPECT_EQ(Config_checkPassword("admin", a), 1);
    EXPECT_EQ(Config_checkPassword("admin", b), 1);
    // The check is case-sensitive, and an empty password fails.
    EXPECT_EQ(Config_checkPassword("Admin", a), 0);
    EXPECT_EQ(Config_checkPassword("", a), 0);
    // 31 bytes leave no room for the terminator, so the call gives -1.
    EXPECT_EQ(Config_hashPassword("admin", a, 31), -1) << "short buffer";

    std::string form = a;
    // Only the exact stored shape counts: a shorter or longer text, a changed three-character
    // prefix or one character swapped for "!" each give 0.
    const struct {
        std::string text;
        int stored;
    } shapes[] = {
        {form, 1},
        {"admin", 0},
        {"", 0},
        {form.substr(0, 30), 0},
        {form + "x", 0},
        {"$x$" + form.substr(3), 0},
        {form.substr(0, 10) + "!" + form.substr(11), 0},
    };
    for (const auto& s : shapes)
        EXPECT_EQ(Config_isPasswordHash(s.text.c_str()), s.stored) << s.text;
    // A stored value in plain text never matches, even the same text.
    EXPECT_EQ(Config_checkPassword("admin", "admin"), 0);
}
