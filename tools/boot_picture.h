// The boot picture a box has from the factory, "/mnt/mtd/Video-over-IP.jpg"
// (and its default copy "/mnt/mtd/Video-over-IP-Default.jpg"), which the
// decoder shows while it has no stream: 1920 x 1080, the words "Video over
// IP" and "No video source" drawn with the on-screen font over a dark
// gradient. Made here, for rx_mkroot and the tests.
#pragma once

#include <cstdint>
#include <vector>

constexpr uint32_t TOOL_BOOT_PICTURE_WIDTH = 1920;
constexpr uint32_t TOOL_BOOT_PICTURE_HEIGHT = 1080;

// The picture as RGB24 rows, and as a JPEG file (false when it cannot be made).
std::vector<uint8_t> TOOL_BootPictureRgb(void);
bool TOOL_BootPicture(std::vector<uint8_t>* pJpeg);

// Writes the JPEG file to a box path (through the host layer, never through
// a link), replacing what is there. 0 or -1.
int TOOL_WriteBootPicture(const char* pszBoxPath);
