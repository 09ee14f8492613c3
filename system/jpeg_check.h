// Whether a picture can be the boot picture: a JPEG that decodes whole, at a
// size the no-signal picture's decoder channel takes (it shows nothing for a
// larger one, and nothing at all for a file that does not decode).
#pragma once

#include <cstdint>

// The largest picture the no-signal picture's decoder channel takes.
constexpr uint32_t MAIN_BOOT_PICTURE_MAX_WIDTH = 1920;
constexpr uint32_t MAIN_BOOT_PICTURE_MAX_HEIGHT = 1200;

// 0 when the `u32Len` bytes at `pu8Data` decode as a JPEG of at most
// MAIN_BOOT_PICTURE_MAX_WIDTH x MAIN_BOOT_PICTURE_MAX_HEIGHT, with its size in
// *pu32Width and *pu32Height (when not null); -1 otherwise (logged).
int MAIN_BootPicture_Check(const uint8_t* pu8Data, uint32_t u32Len, uint32_t* pu32Width, uint32_t* pu32Height);
