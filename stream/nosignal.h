// The no-signal picture: the boot picture "/mnt/mtd/Video-over-IP.jpg",
// decoded by the JPEG decoder channel in place of the stream whenever the
// decoder has no stream to show.
#pragma once

#include "stream/media_ctrl.h"

#include <atomic>
#include <cstdint>

// Set while the no-signal picture is on screen and the address block is
// shown; the rebind to the stream clears both (and so does the output
// settings command while no source timing is known).
extern std::atomic<int32_t> g_bNoSignalPic;
extern std::atomic<int32_t> g_bShowIpInfo;

// The largest boot picture taken. A larger file is refused whole: the picture
// read before stays (none on the first read).
constexpr uint32_t MAIN_NOSIGNAL_PIC_MAX = 524288;

// Puts the boot picture on the display group through the JPEG decoder channel
// (moving the group onto it the first time), marks the snapshot stale and
// asks for the address block. Reads the file on the first call and after
// g_bNoSignalPicReload. 0 when the picture was sent; -1 when a bind, the
// channel, the file or its buffer failed. "StreamProcess" only.
int MAIN_Disconnect(MAIN_MEDIA_ATTR_S* pstMedia);
