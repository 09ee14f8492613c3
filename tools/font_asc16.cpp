// The on-screen font maker (see font_asc16.h).
#include "tools/font_asc16.h"

#include "platform/host_root.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <unistd.h>

// Read line by line: empty lines and lines starting with '#' are skipped, a line ": XX" gives a
// code in hex, and the 12 lines after it are that glyph's rows of eight '#' or '.' characters.
extern const char g_azAsc16GlyphArt[];

namespace {

constexpr int kArtRows = 12;
// The 12 drawn rows fill cell rows 2 to 13; rows 0, 1, 14 and 15 stay blank from the memset.
constexpr int kArtTop = 2; // the art's first row is the cell's row 2
constexpr int kFirstPrintable = 0x20;
constexpr int kLastPrintable = 0x7E;

// Hex digits of 3 x 5 pixels, row by row, for the codes without a drawing.
const char* const kMiniDigits[16] = {
    "###.#.#.#.#.###", ".#.##..#..#.###", "###..#####..###", "###..####..####", "#.##.####..#..#", "####..###..####",
    "####..####.####", "###..#..#.#..#.", "####.#####.####", "####.####..####", ".#.#.####.##.#.", "##.#.###.##.##.",
    ".###..#..#...##", "##.#.##.##.###.", "####..##.#..###", "####..##.#..#..",
};

void put_mini_digit(uint8_t* pu8Glyph, int s32Digit, int s32Top)
{
    const char* d = kMiniDigits[s32Digit];
    // Each digit fills columns 2 to 4 (masks 0x20, 0x10, 0x08), ORed in so the frame's bits
    // remain.
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 3; ++c)
            if (d[r * 3 + c] == '#')
                pu8Glyph[s32Top + r] = static_cast<uint8_t>(pu8Glyph[s32Top + r] | (0x80 >> (2 + c)));
}

// A frame with the code's two hex digits, one above the other.
void make_code_glyph(uint8_t* pu8Glyph, int s32Code)
{
    // 0xFE is columns 0 to 6 and 0x82 columns 0 and 6: a box from row 1 to 15 with the high digit
    // in rows 3 to 7 and the low one in rows 9 to 13, so code 0x1B shows 1 over B.
    pu8Glyph[1] = pu8Glyph[15] = 0xFE;
    for (int r = 2; r < 15; ++r)
        pu8Glyph[r] = 0x82;
    put_mini_digit(pu8Glyph, s32Code >> 4, 3);
    put_mini_digit(pu8Glyph, s32Code & 15, 9);
}

bool parse_row(const std::string& line, uint8_t* pu8Row)
{
    // Exactly eight characters, so a row ending in a carriage return is rejected.
    if (line.size() != 8 || line.find_first_not_of("#.") != std::string::npos)
        return false;
    uint8_t v = 0;
    for (int c = 0; c < 8; ++c)
        if (line[static_cast<size_t>(c)] == '#')
            v = static_cast<uint8_t>(v | (0x80 >> c));
    *pu8Row = v;
    return true;
}

} // namespace

int FONT_MakeAsc16(uint8_t* pu8Font)
{
    memset(pu8Font, 0, FONT_ASC16_LEN);
    bool drawn[256] = {};
    std::istringstream art(g_azAsc16GlyphArt);
    std::string line;
    while (std::getline(art, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        unsigned int code = 0;
        char extra = 0;
        // A sscanf result of 1 means nothing follows the hex digits, since any extra character
        // would also fill `extra` and give 2; drawn[code] rejects a code given twice.
        if (line.compare(0, 2, ": ") != 0 || sscanf(line.c_str() + 2, "%2x%c", &code, &extra) != 1 || code > 255 ||
            drawn[code])
            return -1;
        drawn[code] = true;
        uint8_t* glyph = pu8Font + code * 16;
        // The rows are read here, so a row starting with '#' is never taken for a skipped line; a
        // missing or bad row fails the whole font.
        for (int r = 0; r < kArtRows; ++r)
            if (!std::getline(art, line) || !parse_row(line, &glyph[kArtTop + r]))
                return -1;
    }
    // Starting at 1 keeps code 0 blank unless it is drawn; any drawn non-printable code keeps its
    // drawing.
    for (int code = 1; code < 256; ++code) {
        bool printable = code >= kFirstPrintable && code <= kLastPrintable;
        if (printable && !drawn[code])
            return -1;
        if (!printable && !drawn[code])
            make_code_glyph(pu8Font + code * 16, code);
    }
    return 0;
}

int FONT_WriteAsc16(const char* pszBoxPath)
{
    uint8_t au8Font[FONT_ASC16_LEN];
    if (FONT_MakeAsc16(au8Font) != 0)
        return -1;
    std::string path = HOST_Path(pszBoxPath);
    // As for the boot picture, removing first lets the exclusive create make a new file.
    if (path.empty() || (unlink(path.c_str()) != 0 && errno != ENOENT))
        return -1;
    HOST_Fd fd(HOST_OpenFile(pszBoxPath, O_WRONLY | O_CREAT | O_EXCL, 0644));
    return fd && write(fd.get(), au8Font, sizeof au8Font) == static_cast<ssize_t>(sizeof au8Font) ? 0 : -1;
}
