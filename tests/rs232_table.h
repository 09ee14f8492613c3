// The RS-232 command table shared by the tests that drive the user port
// directly and through its readers: hooks that record what each command asks
// the control side to do, and the checks of each line's byte-exact reply and
// action, the help text, two commands in one chunk and garbage, on any port
// that takes bytes and gives back the replies.
#pragma once

#include "peripheral/panel_hooks.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>

namespace rs232 {

constexpr char kMac[] = "00:11:22:33:44:aa";
const std::string kEnd = "\r\n\r\n";

// What the command actions were asked to do, one line each.
inline std::mutex s_mutex;
inline std::string s_actions;
// What the MAC store answers.
inline std::atomic<int> s_macResult{MAIN_PANEL_MAC_STORED};

inline void note(const std::string& line)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_actions += line + "\n";
}

inline std::string take_actions()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    std::string out;
    out.swap(s_actions);
    return out;
}

template <typename... Args> inline std::string join(const char* name, Args... args)
{
    std::string s = name;
    for (int32_t v : {args...})
        s += " " + std::to_string(v);
    return s;
}

inline MAIN_PANEL_HOOKS_S recording_hooks()
{
    MAIN_PANEL_HOOKS_S h{};
    h.pfnSetLocalRxTxId = [](int32_t a, int32_t b) { return note(join("switch", a, b)), 0; };
    h.pfnSetAnyRxId = [](int32_t a, int32_t b) { return note(join("rxid", a, b)), 0; };
    h.pfnSetRxScale = [](int32_t a, int32_t b) { return note(join("scale", a, b)), 0; };
    h.pfnSetRxPermission = [](int32_t a, int32_t b) { return note(join("permission", a, b)), 0; };
    h.pfnSetAnyTxId = [](int32_t a, int32_t b) { return note(join("txid", a, b)), 0; };
    h.pfnSetTxEdid = [](int32_t a, int32_t b) { return note(join("edid", a, b)), 0; };
    h.pfnCopyEdid = [](int32_t a, int32_t b) { return note(join("copy", a, b)), 0; };
    h.pfnGetMac = [](char* out, int size) { return snprintf(out, static_cast<size_t>(size), "%s", kMac), 0; };
    h.pfnStoreMac = [](const char* mac) {
        note(std::string("mac ") + mac);
        return s_macResult.load();
    };
    h.pfnSetModel = [](const char* model) { return note(std::string("model ") + model), 0; };
    return h;
}

inline const MAIN_PANEL_HOOKS_S s_hooks = recording_hooks();

// A port under test: what is sent to it, and `count` bytes of what it
// answers (fewer when nothing more comes within `timeoutMs`).
struct Port {
    std::function<void(const std::string&)> send;
    std::function<std::string(size_t count, int timeoutMs)> read;
    std::string answer(size_t count, int timeoutMs = 3000) { return read(count, timeoutMs); }
    std::string pending() { return read(1 << 16, 50); }
};

// Each line's reply and the action it asks for.
inline void ExpectTable(Port& port)
{
    struct Case {
        const char* line; // sent with a CR behind it
        std::string reply;
        const char* action; // recorded by the hooks; "" for none
    } cases[] = {
        {"get mac", "[SUCCESS]MAC is 00:11:22:33:44:aa.", ""},
        {"!MAC GET", "[SUCCESS]MAC is 00:11:22:33:44:aa.", ""},
        {"SET DEC 1 SWITCH 5 ALL", "[SUCCESS]Set decoder 001 from encoder 005.", "switch 1 5"},
        {"set dec 7 switch 0 all", "[SUCCESS]Set decoder 007 no source.", "switch 7 0"},
        {"setdec1id2", "[SUCCESS]Set decoder 001 ID to 002.", "rxid 1 2"}, // no separators needed
        {"SET DEC 0 SWITCH 5 ALL", "[ERROR]DEC range 1~762.", ""},
        {"SET DEC 763 ID 2", "[ERROR]DEC range 1~762.", ""},
        {"SET DEC 1 SWITCH 763 ALL", "[ERROR]ID range 0~762.", ""},
        {"SET DEC 1 ID 0", "[ERROR]ID range 1~762.", ""},
        {"SET DEC 1 ID 99999999999999999999", "[ERROR]ID range 1~762.", ""}, // no wrap to a small id
        {"SET DEC 12 OUTPUT RESOLUTION 0", "[SUCCESS]Set decoder 012 resolution to Bypass.", "scale 12 0"},
        {"SET DEC 12 OUTPUT RESOLUTION 19", "[SUCCESS]Set decoder 012 resolution to 1920x1200@60Hz.", "scale 12 19"},
        {"SET DEC 12 OUTPUT RESOLUTION 20",
         "[ERROR]DEC parameter out of range. Type \"HELP\" for more information.", ""},
        {"SET DEC 3 PERMISSION 0", "[SUCCESS]Set decoder 003 permission to all encoder.", "permission 3 0"},
        {"SET DEC 3 PERMISSION 1", "[SUCCESS]Set decoder 003 permission to encoder 001.", "permission 3 1"},
        {"SET DEC 3 PERMISSION 40", "[SUCCESS]Set decoder 003 permission to encoder 001~040.", "permission 3 40"},
        {"SET DEC 3 PERMISSION 763", "[ERROR]ID range 0~762.", ""},
        {"SET ENC 4 ID 9", "[SUCCESS]Set encoder 004 ID to 009.", "txid 4 9"},
        {"SET ENC 0 ID 9", "[ERROR]ENC range 1~762.", ""},
        {"SET ENC 4 ID 763", "[ERROR]ID range 1~762.", ""},
        {"SET ENC 1 EDID DEFAULT 7", "[SUCCESS]Set encoder 001 edid to User EDID 1.", "edid 1 7"},
        {"SET ENC 1 EDID DEFAULT 0", "[SUCCESS]Set encoder 001 edid to HDMI 1080p@60Hz, Audio 2CH PCM.", "edid 1 0"},
        {"SET ENC 1 EDID DEFAULT 6",
         "[ERROR]EDID parameter out of range. Type \"HELP\" for more information.", ""},
        {"SET ENC 1 EDID DEFAULT 9",
         "[ERROR]EDID parameter out of range. Type \"HELP\" for more information.", ""},
        {"SET ENC 2 EDID COPY 5", "[SUCCESS]Copy decoder 005 edid to encoder 002.", "copy 2 5"},
        {"SET ENC 2 EDID COPY 0", "[ERROR]Copy decoder range 1~762.", ""},
        {"SET MAC AA-BB-CC-DD-EE-0F", "[SUCCESS]Set MAC aa-bb-cc-dd-ee-0f", "mac aa-bb-cc-dd-ee-0f"},
        {"SET MAC AA:BB:CC:DD:EE", "[ERROR]MAC format error", ""},
        {"SET MAC GG:BB:CC:DD:EE:FF", "[ERROR]MAC format error", ""},
        {"!MAC SET 02:00:00:00:00:07", "Set MAC 02:00:00:00:00:07", "mac 02:00:00:00:00:07"},
        {"!MAC SET 02:00:00:00:00", "Set MAC FORMAT ERROR", ""},
        {"SET MODEL ABC", "[SUCCESS]Set MODEL ABC", "model ABC"},
        {"SET MODEL AB", "[ERROR]MODEL error", ""}, // three bytes with the CR
        {"SET MODEL PWZ K7600 X", "[SUCCESS]Set MODEL PWZ K7600 X", "model PWZ K7600 X"},
    };
    for (const Case& c : cases) {
        std::string want = c.reply + kEnd;
        port.send(std::string(c.line) + "\r");
        EXPECT_EQ(port.answer(want.size()), want) << c.line;
        EXPECT_EQ(take_actions(), *c.action != '\0' ? std::string(c.action) + "\n" : "") << c.line;
    }
    EXPECT_EQ(port.pending(), "");
}

// HELP (as a prefix) writes the 27 lines.
inline void ExpectHelp(Port& port)
{
    port.send("HELPME\r"); // a keyword is a prefix
    std::string text = port.read(1 << 16, 500);
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2)
        ++lines;
    EXPECT_EQ(lines, 27u);
    EXPECT_EQ(text.rfind("/*Commands For Encoder And Decoder Control*/\r\n", 0), 0u);
    EXPECT_NE(text.find("\r\nSET ENC [enc] ID [id]\\r : Set the index ID of the encoder.\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n              Note: enc=0 mean no source in this case\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n\t      08: User EDID 2]\r\n"), std::string::npos);
    const std::string last = "\t    [18:1680x1050@60 19:1920x1200@60]\r\n";
    EXPECT_EQ(text.size() - text.rfind(last), last.size()) << "the last line";
    EXPECT_EQ(take_actions(), "");
}

// Two commands in one chunk, then lines that get no reply and never hold up
// the command behind them.
inline void ExpectChunkAndGarbage(Port& port)
{
    const std::string mac = "[SUCCESS]MAC is 00:11:22:33:44:aa." + kEnd;
    port.send("GET MAC\rSET DEC 1 ID 3\r");
    EXPECT_EQ(port.answer(mac.size()), mac);
    const std::string id = "[SUCCESS]Set decoder 001 ID to 003." + kEnd;
    EXPECT_EQ(port.answer(id.size()), id);
    const char* const garbage[] = {
        "HELLO",
        "SET",
        "SET DEC",
        "SET DEC 1",
        "SET DEC 1 SWITCH 5", // without ALL
        "SET DEC 1 OUTPUT 5", // without RESOLUTION
        "SET DEC 1 ID",
        "SET DEC -1 ID 2",
        "SET ENC 1 EDID",
        "SET ENC 1 EDID COPY",
        "!MAC",
        "GET",
        "\x01\x02\xff\xfe",
    };
    for (const char* g : garbage) {
        port.send(std::string(g) + "\r");
        port.send("GET MAC\r");
        EXPECT_EQ(port.answer(mac.size()), mac) << g;
    }
    EXPECT_EQ(port.pending(), "");
    EXPECT_EQ(take_actions(), "rxid 1 3\n");
}

} // namespace rs232
