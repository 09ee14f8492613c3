// The boot picture (see boot_picture.h). Drawn pixel by pixel from the font's
// glyphs, each font pixel a square of pixels, and compressed by the media
// stand-in's JPEG encoder.
#include "tools/boot_picture.h"

#include "platform/host_root.h"
#include "platform/media/host_media.h"
#include "tools/font_asc16.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr uint32_t kW = TOOL_BOOT_PICTURE_WIDTH;
constexpr uint32_t kH = TOOL_BOOT_PICTURE_HEIGHT;

// A line of text centred on row `y0` (its top), each font pixel `k` pixels wide.
void draw_line(std::vector<uint8_t>& rgb, const uint8_t* font, const char* text, uint32_t y0, uint32_t k,
               const uint8_t (&colour)[3])
{
    uint32_t n = static_cast<uint32_t>(strlen(text));
    // Centres the text across the width: "Video over IP" at k = 10 is 13 * 8 * 10 = 1040 pixels
    // wide, so x0 = (1920 - 1040) / 2 = 440.
    uint32_t x0 = (kW - n * 8 * k) / 2;
    for (uint32_t i = 0; i < n; ++i) {
        // The character is read as unsigned, so codes 128 to 255 reach the upper glyphs.
        const uint8_t* glyph = font + 16 * static_cast<uint8_t>(text[i]);
        for (uint32_t r = 0; r < 16 * k; ++r)
            for (uint32_t c = 0; c < 8 * k; ++c) {
                // Dividing by k maps an output pixel back to its font pixel: with k = 10, c = 25
                // reads font column 2, mask 0x20; clear bits leave the gradient showing.
                if ((glyph[r / k] & (0x80 >> (c / k))) == 0)
                    continue;
                uint8_t* p = &rgb[((y0 + r) * kW + x0 + 8 * k * i + c) * 3];
                memcpy(p, colour, 3);
            }
    }
}

} // namespace

std::vector<uint8_t> TOOL_BootPictureRgb(void)
{
    std::vector<uint8_t> rgb(size_t{kW} * kH * 3);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            uint8_t* p = &rgb[(size_t{y} * kW + x) * 3];
            // Integer division makes the gradient: row 0 is (8, 16, 48) and row 1079 is (31, 63,
            // 143).
            p[0] = static_cast<uint8_t>(8 + 24 * y / kH);
            p[1] = static_cast<uint8_t>(16 + 48 * y / kH);
            p[2] = static_cast<uint8_t>(48 + 96 * y / kH);
        }
    uint8_t font[FONT_ASC16_LEN];
    // Without a font the gradient alone is returned.
    if (FONT_MakeAsc16(font) != 0)
        return rgb;
    // A line is 16 * k pixels tall: rows 320 to 479 here, 560 to 639 below.
    draw_line(rgb, font, "Video over IP", 320, 10, {240, 240, 240});
    draw_line(rgb, font, "No video source", 560, 5, {250, 200, 60});
    return rgb;
}

bool TOOL_BootPicture(std::vector<uint8_t>* pJpeg)
{
    std::vector<uint8_t> rgb = TOOL_BootPictureRgb();
    return HOST_Media_EncodeJpeg(rgb.data(), kW, kH, pJpeg);
}

int TOOL_WriteBootPicture(const char* pszBoxPath)
{
    std::vector<uint8_t> jpeg;
    if (!TOOL_BootPicture(&jpeg))
        return -1;
    std::string path = HOST_Path(pszBoxPath);
    // Removing what is there first (nothing there is fine) lets the exclusive create below make a
    // new file rather than open an existing one.
    if (path.empty() || (unlink(path.c_str()) != 0 && errno != ENOENT))
        return -1;
    HOST_Fd fd(HOST_OpenFile(pszBoxPath, O_WRONLY | O_CREAT | O_EXCL, 0644));
    // A short write counts as failure.
    return fd && write(fd.get(), jpeg.data(), jpeg.size()) == static_cast<ssize_t>(jpeg.size()) ? 0 : -1;
}
