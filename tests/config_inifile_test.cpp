// The ini dictionary, reader and writer on real files.
#include "config/inifile.h"
#include "tests/support/run_root.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Dict = INI_DICT_PTR;

// Writes the text to t.ini under the test root and loads it, so every case reads a real file; the
// result is null when the load fails, and the owning pointer frees the dictionary.
Dict load_text(const TestRunRoot& root, const std::string& text)
{
    root.write("/t.ini", text);
    return Dict(inifile_load(root.path("/t.ini").c_str()));
}

// Pads on the right with blanks up to width and leaves a longer string as it is, matching the
// writer's fixed columns.
std::string pad(const std::string& s, size_t width)
{
    return s.size() < width ? s + std::string(width - s.size(), ' ') : s;
}

std::string header_line(const std::string& name)
{
    // A section header as written back: "[netattr]" is 9 characters, so 40 blanks follow to fill
    // the 49-character column.
    return pad("[" + name + "]", 49) + "\n";
}

std::string key_line(const std::string& key, const std::string& value)
{
    // A key line as written back: the key padded to 30, then the equals sign, then the value
    // padded to 15 inside double quotes; for key "ip" that is "ip" plus 28 blanks.
    return pad(key, 30) + " = \"" + pad(value, 15) + "\"\n";
}

} // namespace

TEST(IniReader, LineForms)
{
    // Each case loads one text and checks the entry count and each listed key; keys are looked up
    // as section:key in lower case, and a key before any section is found as ":k".
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::pair<std::string, std::string>> expect; // key, value
        int entries;                                              // sections and keys read
    };
    // 600 characters exceed INI_FIELD_MAX, so the stored value is only its first INI_FIELD_MAX
    // characters.
    const std::string longValue(600, 'v');
    const Case cases[] = {
        {"padded quotes", "[s]\nk = \"v       \"\n", {{"s:k", "v"}}, 2},
        {"empty quotes", "[s]\na = \"\"\nb = ''\n", {{"s:a", ""}, {"s:b", ""}}, 3},
        {"single quotes keep inner blanks", "[s]\nk = ' a b '\n", {{"s:k", " a b"}}, 2},
        {"unquoted with comment", "[s]\nk = v w ;c\n", {{"s:k", "v w"}}, 2},
        {"quote left open", "[s]\nk = \"abc\n", {{"s:k", "abc"}}, 2},
        {"no equals sign is a key without value", "[s]\nlonely\n", {{"s:lonely", ""}}, 2},
        {"line starting with equals is dropped", "[s]\n=x\n", {}, 1},
        {"bracket alone is dropped", "[s]\n[\n", {}, 1},
        {"section name with a colon is dropped", "[s]\n[s:x]\nk = 1\n", {{"s:k", "1"}}, 2},
        {"section and key names folded", "[Sec Name ]\n  KeY = 1\n", {{"sec name :key", "1"}}, 2},
        {"unclosed section header", "[abc\nk = 1\n", {{"abc:k", "1"}}, 2},
        {"continuation replaces the backslash", "[s]\nb = 2 \\\n3\n", {{"s:b", "2 3"}}, 2},
        {"first duplicate wins", "[s]\nk = 1\n[S]\nk = 2\n", {{"s:k", "1"}}, 2},
        {"value longer than a field is cut", "[s]\nk = \"" + longValue + "\"\n",
         {{"s:k", longValue.substr(0, INI_FIELD_MAX)}}, 2},
        {"key before any section", "k = 1\n[s]\n", {{":k", "1"}}, 2},
        {"crlf line ends", "[s]\r\nk = 1\r\n", {{"s:k", "1"}}, 2},
    };
    TestRunRoot root;
    // The same t.ini is overwritten for each case, so no case sees another case's text.
    for (const Case& c : cases) {
        Dict d = load_text(root, c.text);
        ASSERT_TRUE(d) << c.what;
        // n counts sections and keys together: the "empty quotes" text gives 3, while a dropped
        // line such as "=x" leaves only the section, 1.
        EXPECT_EQ(d->n, c.entries) << c.what;
        for (const auto& kv : c.expect) {
            // With a null default an absent key gives null, which the next assertion reports by
            // name instead of comparing a null pointer.
            const char* got = dictionary_get(d.get(), kv.first.c_str(), nullptr);
            ASSERT_NE(got, nullptr) << c.what << ": " << kv.first;
            EXPECT_EQ(got, kv.second) << c.what;
        }
    }
}

TEST(IniReader, OverlongLineIsReportedOnceAndSkipped)
{
    TestRunRoot root;
    testing::internal::CaptureStderr();
    Dict d = load_text(root, "[s]\nbig = \"" + std::string(2000, 'x') + "\"\nk = 1\n");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(d);
    EXPECT_STREQ(inifile_getstr(d.get(), "s:k"), "1");
    EXPECT_EQ(inifile_find_entry(d.get(), "s:big"), 0);
    std::string expect = "inifile: input line too long in " + root.path("/t.ini") + " (2):";
    EXPECT_EQ(err.find(expect), 0u) << err;
    // A second search past the first "too long" finds nothing, so the rest of the oversized line
    // raises no further reports.
    EXPECT_EQ(err.find("too long", err.find("too long") + 1), std::string::npos) << "reported once";
}

// A crash can leave NUL bytes in place of lost blocks: the section header
// behind them is still read, and they add no lines to the file written back.
TEST(IniReader, NulBytesNeverHideASection)
{
    // Three NUL bytes stand in for a lost block; each case puts them at another place around the
    // line end before "[b]".
    const std::string nul(3, '\0');
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"line of NULs before the header", "[a]\nk = 1\n" + nul + "[b]\nj = 2\n"},
        {"NULs ending the line before", "[a]\nk = 1" + nul + "\n[b]\nj = 2\n"},
        {"NULs inside a line", "[a]\nk = 1" + nul + "[b]\nj = 2\n"},
        {"NULs after a line end", "[a]\nk = 1\n" + nul + "\n[b]\nj = 2" + nul},
    };
    TestRunRoot root;
    for (const auto& c : cases) {
        Dict d = load_text(root, c.text);
        ASSERT_TRUE(d) << c.what;
        EXPECT_STREQ(inifile_getstr(d.get(), "a:k"), "1") << c.what;
        EXPECT_STREQ(inifile_getstr(d.get(), "b:j"), "2") << c.what;
        EXPECT_EQ(inifile_find_entry(d.get(), "a:j"), 0) << c.what;
        // Two sections and two keys: the NULs add no entry and do not pull [b]'s key into [a].
        EXPECT_EQ(d->n, 4) << c.what;
        // The dump must hold no NUL byte at all, so the file written back is free of them.
        EXPECT_EQ(inifile_dump_text(d.get()).find(std::string(1, '\0')), std::string::npos) << c.what;
    }
    Dict blank = load_text(root, "[a]\nk = 1\n" + nul + "\n[b]\n");
    EXPECT_EQ(blank->keptCount, 1) << "a line of NULs reads as the blank line it stands in";
}

// Up to the size cap a file is read and written back in time linear in its
// size (every key line here would otherwise scan all keys read before it).
TEST(IniReader, LargeFilesUpToTheCap)
{
    TestRunRoot root;
    // Key lines "kN = 1 ;c" are added while the text stays within INI_FILE_MAX, so the file is as
    // large as the cap allows.
    std::string text = "[s]\n";
    int keys = 0;
    while (true) {
        std::string line = "k" + std::to_string(keys) + " = 1 ;c\n";
        if (text.size() + line.size() > static_cast<size_t>(INI_FILE_MAX))
            break;
        text += line;
        ++keys;
    }
    ASSERT_GT(keys, 70000);
    Dict d = load_text(root, text);
    ASSERT_TRUE(d);
    // One section entry plus every key.
    EXPECT_EQ(d->n, keys + 1);
    EXPECT_STREQ(inifile_getstr(d.get(), ("s:k" + std::to_string(keys - 1)).c_str()), "1");
    std::string back = inifile_dump_text(d.get());
    // The last key name is "k" plus its digits, padded with 29 minus the digit count blanks to 30
    // columns; the value 1 is padded to 15, and the trailing ";c" follows the closing quote with
    // no blank.
    EXPECT_NE(back.find("k" + std::to_string(keys - 1) + std::string(30 - 1 - std::to_string(keys - 1).size(), ' ') +
                        " = \"1              \";c\n"),
              std::string::npos);

    testing::internal::CaptureStdout();
    // Newlines bring the file to INI_FILE_MAX + 1 bytes, one over the cap, so the load gives null
    // and the refusal is logged to stdout.
    EXPECT_EQ(load_text(root, text + std::string(INI_FILE_MAX + 1 - text.size(), '\n')), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("is larger than 1048576 bytes"), std::string::npos);
}

TEST(IniReader, MissingFileGivesNoDictionary)
{
    TestRunRoot root;
    // A missing file gives a null dictionary, not an empty one.
    EXPECT_EQ(inifile_load(root.path("/none.ini").c_str()), nullptr);
}

TEST(IniWriter, FixedLayout)
{
    TestRunRoot root;
    Dict d(dictionary_new(0));
    // A null key and value add the section entry itself; keys are written only under a section
    // that has one.
    inifile_add_entry(d.get(), "netattr", nullptr, nullptr);
    inifile_add_entry(d.get(), "netattr", "ip", "169.254.1.2");
    // A key with a null value is written as an empty quoted value, the same line key_line("none",
    // "") builds.
    inifile_add_entry(d.get(), "netattr", "none", nullptr);
    const std::string longName(60, 'n');
    // The 60-character name is wider than the 49-character header column, so it is written without
    // padding.
    inifile_add_entry(d.get(), longName.c_str(), nullptr, nullptr);
    inifile_add_entry(d.get(), "orphan:k", nullptr, "1"); // section without entry: not written
    EXPECT_EQ(inifile_dump_text(d.get()), "[netattr]" + std::string(40, ' ') + "\n" + "ip" + std::string(28, ' ') +
                                              " = \"169.254.1.2    \"\n" + key_line("none", "") + "[" + longName +
                                              "]\n");

    Dict flat(dictionary_new(0));
    // dictionary_add stores the raw key "a:b" with no section entry; with no sections at all the
    // writer prints whole keys instead of dropping them as it drops "orphan:k".
    dictionary_add(flat.get(), "a:b", "1");
    EXPECT_EQ(inifile_dump_text(flat.get()), key_line("a:b", "1")) << "no sections: whole keys";
}

TEST(IniWriter, HandEditedFileKeepsItsCommentsAndBlankLines)
{
    TestRunRoot root;
    const std::string text = "# head\n"
                             "[S]  ; section note\n"
                             "x = 1 ; trailing\n"
                             "# first column\n"
                             "   ; indented\n"
                             "\n"
                             "y = \"two\"\n";
    Dict d = load_text(root, text);
    ASSERT_TRUE(d);
    // The header is folded to lower case and padded to 49 before its note, the value is quoted and
    // padded with its trailing comment attached, a first-column comment stays at column 0, an
    // indented one moves to column 48, and the blank line becomes "\r\n".
    const std::string written = "# head\n" + pad("[s]", 49) + "; section note\n" + pad("x", 30) +
                                " = \"1              \"; trailing\n" + "# first column\n" +
                                std::string(48, ' ') + "; indented\n" + "\r\n" + key_line("y", "two");
    EXPECT_EQ(inifile_dump_text(d.get()), written);

    // A second round gives the same text: nothing grows or moves.
    Dict again = load_text(root, written);
    // Dumping the written text after reading it again gives the same text, so repeated saves of a
    // hand-edited file are stable.
    EXPECT_EQ(inifile_dump_text(again.get()), written);
}

TEST(IniWriter, TrailingTextsStayOnTheirOwnersLine)
{
    TestRunRoot root;
    // The second "k" line is a duplicate: its value is dropped, its trailing
    // text still belongs to k, after the blank line that followed k.
    Dict d = load_text(root, "[s]\nk = 1 ;a\n\nk = \"2\" [x]\n");
    // ";a" and the duplicate's "[x]" both end up on k's line, and the blank line follows as
    // "\r\n".
    const std::string written = header_line("s") + pad("k", 30) + " = \"1              \";a[x]\n\r\n";
    EXPECT_EQ(inifile_dump_text(d.get()), written);
    Dict again = load_text(root, written);
    // Because "[x]" now follows ";a", the second read takes it as comment text, not as a section
    // header.
    EXPECT_EQ(inifile_getnsec(again.get()), 1);
    EXPECT_EQ(inifile_dump_text(again.get()), written);

    // A comment cut at the field width right after a backslash must not
    // swallow the next line when read again.
    const std::string cut = "#" + std::string(510, 'c') + "\\";
    d = load_text(root, cut + "tail\n[t]\n");
    // The comment is cut right after its backslash, dropping "tail", and the writer adds a blank
    // after the backslash so the line no longer continues into "[t]".
    EXPECT_EQ(inifile_dump_text(d.get()), cut + " \n" + header_line("t"));
}

TEST(IniWriter, TrailingTextStepsBackInASeekableStream)
{
    Dict d(dictionary_new(0));
    inifile_add_entry(d.get(), "s", "x", "1");
    inifile_add_extra_line(d.get(), "s", "x", ";c", INI_KEPT_TRAILING);
    inifile_add_extra_line(d.get(), "s", "x", "# after", INI_KEPT_COMMENT);
    // tmpfile gives a seekable stream, so the writer can step back over the newline already
    // written after "x = 1".
    FILE* fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    fputs("x = 1\n", fp);
    // For s:x the trailing ";c" lands before that newline and the comment goes on its own line,
    // and the call gives 1; for s:y, which has no kept lines, it gives 0.
    EXPECT_EQ(inifile_write_extra_lines(d.get(), fp, dictionary_hash("s:x")), 1);
    EXPECT_EQ(inifile_write_extra_lines(d.get(), fp, dictionary_hash("s:y")), 0);
    rewind(fp);
    char buf[64] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, fp);
    fclose(fp);
    EXPECT_EQ(std::string(buf, n), "x = 1;c\n# after\n");
}

TEST(IniWriter, RefusesValuesTheLayoutCannotCarry)
{
    TestRunRoot root;
    Dict d(dictionary_new(0));
    inifile_add_entry(d.get(), "s", nullptr, nullptr);
    // Each value holds a double quote, a line break, a carriage return or another control
    // character that one quoted line cannot carry; the second would otherwise read back as a
    // section of its own.
    const char* bad[] = {"a\"b", "x\n[evil]\ny = 1", "cr\rhere", "bell\x07", "tab\there"};
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i)
        inifile_add_entry(d.get(), "s", ("k" + std::to_string(i)).c_str(), bad[i]);
    inifile_add_entry(d.get(), "s", "good", "fine");
    testing::internal::CaptureStdout();
    std::string text = inifile_dump_text(d.get());
    // A second dump checks that the refusal is not logged again.
    inifile_dump_text(d.get());
    std::string log = testing::internal::GetCapturedStdout();

    Dict back = load_text(root, text);
    EXPECT_EQ(inifile_getnsec(back.get()), 1) << text;
    // Refused values are written empty, so all six keys survive and no extra section appears.
    EXPECT_EQ(back->n, 7) << "one section, six keys";
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i)
        EXPECT_STREQ(inifile_getstr(back.get(), ("s:k" + std::to_string(i)).c_str()), "");
    EXPECT_STREQ(inifile_getstr(back.get(), "s:good"), "fine");
    EXPECT_NE(log.find("value of s:k0 not written"), std::string::npos) << log;
    // Both dumps together log one "not written" line, naming k0, the first refused key.
    EXPECT_EQ(log.find("not written", log.find("not written") + 1), std::string::npos) << "logged once: " << log;
}

TEST(IniDictionary, AccessRules)
{
    Dict d(dictionary_new(0));
    ASSERT_EQ(inifile_add_entry(d.get(), "s", nullptr, nullptr), 0);
    ASSERT_EQ(inifile_add_entry(d.get(), "s", "k", "old"), 0);
    // A second add of an existing key gives 1 and keeps the first value; lookups fold case, so
    // "S:K" finds it.
    EXPECT_EQ(inifile_add_entry(d.get(), "s", "k", "new"), 1);
    EXPECT_STREQ(inifile_getstr(d.get(), "S:K"), "old");

    int n = d->n;
    // setstr only changes keys that exist: for an absent key it gives 1 and adds no entry.
    EXPECT_EQ(inifile_setstr(d.get(), "s:absent", "v"), 1);
    EXPECT_EQ(d->n, n);
    EXPECT_EQ(inifile_setstr(d.get(), "S:k", "v"), 0);
    EXPECT_STREQ(inifile_getstr(d.get(), "s:k"), "v");

    inifile_add_entry(d.get(), "s", "Caps", "1");
    // find_entry folds the key it is given to lower case, which misses the stored "s:Caps", while
    // dictionary_get takes the key as given and finds it.
    EXPECT_EQ(inifile_find_entry(d.get(), "s:Caps"), 0) << "added with capitals, looked up folded";
    EXPECT_STREQ(dictionary_get(d.get(), "s:Caps", nullptr), "1");

    inifile_unset(d.get(), "S:K");
    EXPECT_EQ(inifile_find_entry(d.get(), "s:k"), 0);
    // After unset the key is absent, so adding it again succeeds.
    EXPECT_EQ(inifile_add_entry(d.get(), "s", "k", "again"), 0) << "the freed slot is reused";

    // The empty key hashes to 0, and "a" must keep its fixed hash, so any change to the hash
    // function fails here.
    EXPECT_EQ(dictionary_hash(""), 0u);
    EXPECT_EQ(dictionary_hash("a"), 0xca2e9442u);
    EXPECT_EQ(inifile_getnsec(d.get()), 1);
    EXPECT_STREQ(inifile_getsecname(d.get(), 0), "s");
    // Section indexes outside the range of sections give null, and a null dictionary reports -1
    // sections.
    EXPECT_EQ(inifile_getsecname(d.get(), 1), nullptr);
    EXPECT_EQ(inifile_getsecname(d.get(), -1), nullptr);
    EXPECT_EQ(inifile_getnsec(nullptr), -1);
}

TEST(IniDictionary, NumberAndBooleanGetters)
{
    struct Case {
        const char* value;
        int number;
        int boolean; // with default -1
    };
    // Numbers read as C literals, "0x20" as hex and "010" as octal, stop at the first non-digit
    // and saturate at 2147483647; booleans follow the first character, so "0x20" and "010" read
    // false, "12abc" true, and "-7", "abc" and "" give the default.
    const Case cases[] = {
        {"0x20", 32, 0}, {"010", 8, 0},  {"-7", -7, -1},       {"12abc", 12, 1},
        {"abc", 0, -1},  {"", 0, -1},    {"yes", 0, 1},        {"False", 0, 0},
        {"T", 0, 1},     {"n", 0, 0},    {"99999999999", 2147483647, -1},
    };
    Dict d(dictionary_new(0));
    inifile_add_entry(d.get(), "s", nullptr, nullptr);
    for (const Case& c : cases) {
        // Only the first add creates s:k; later adds are refused as duplicates, so setstr carries
        // each new value.
        inifile_add_entry(d.get(), "s", "k", c.value);
        inifile_setstr(d.get(), "s:k", c.value);
        EXPECT_EQ(inifile_getint(d.get(), "s:k", -1), c.number) << c.value;
        EXPECT_EQ(inifile_getboolean(d.get(), "s:k", -1), c.boolean) << c.value;
    }
    // An absent key gives the caller's default to both getters.
    EXPECT_EQ(inifile_getint(d.get(), "s:none", -1), -1);
    EXPECT_EQ(inifile_getboolean(d.get(), "s:none", 5), 5);
}

TEST(IniDictionary, GrowsPastItsFirstCapacity)
{
    Dict d(dictionary_new(0));
    inifile_add_entry(d.get(), "s", nullptr, nullptr);
    inifile_add_entry(d.get(), "s", "first", "kept");
    // The pointer is kept to show that growing the table does not move stored values.
    const char* first = inifile_getstr(d.get(), "s:first");
    for (int i = 0; i < 1500; ++i)
        ASSERT_EQ(inifile_add_entry(d.get(), "s", ("k" + std::to_string(i)).c_str(), std::to_string(i).c_str()), 0);
    for (int i = 0; i < 1500; ++i)
        inifile_add_extra_line(d.get(), "s", "first", "# c", INI_KEPT_COMMENT);
    // The section entry, first and 1500 keys make 1502 entries, past the first capacity.
    EXPECT_GE(d->size, 1502);
    EXPECT_EQ(inifile_getstr(d.get(), "s:first"), first) << "values stay where they are";
    EXPECT_STREQ(inifile_getstr(d.get(), "s:k1499"), "1499");
    // Each extra line added to first counts once in keptCount.
    EXPECT_EQ(d->keptCount, 1500);
}
