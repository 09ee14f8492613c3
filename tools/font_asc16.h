// The on-screen font "ASC16.hzk": 256 glyphs of 8 x 16 pixels, 16 bytes each
// (glyph c at byte 16 * c; byte r is pixel row r, bit 0x80 its leftmost
// pixel). The printable characters come from the glyph table drawn for this
// project (tools/asc16_glyphs.txt); code 0 is blank and every other code
// shows its two hex digits in a frame, so that no code draws as nothing.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t FONT_ASC16_LEN = 256 * 16;

// Fills `pu8Font` (FONT_ASC16_LEN bytes). 0, or -1 when the glyph table is
// malformed (a row that is not 8 pixels, a glyph that is not 12 rows, a code
// given twice or a printable one missing).
int FONT_MakeAsc16(uint8_t* pu8Font);

// Writes the font to a box path (through the host layer, never through a
// link), replacing what is there. 0 or -1.
int FONT_WriteAsc16(const char* pszBoxPath);
