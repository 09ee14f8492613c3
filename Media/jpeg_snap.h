// The JPEG snapshot encoder's output: the latest picture in "/tmp/snap.jpg".
//
// MAIN_Snap_SaveJpeg writes the picture to "/tmp/snaptmp.jpg" and renames it
// over "/tmp/snap.jpg" under g_SnapMutex, so that a reader holding the mutex
// (or relying on the rename alone) sees an old or a new picture whole.
#pragma once

#include "core/lock_order.h"

#include <atomic>
#include <cstdint>

struct VENC_STREAM_S;

// Covers the rename and the mode of "/tmp/snap.jpg" and the setting of
// g_bSnapValid by the writer, and a reader's whole read of the file.
extern MAIN_RankedMutex g_SnapMutex;
// 1 while "/tmp/snap.jpg" holds a picture of the current stream: set by the
// writer under g_SnapMutex, cleared (with the file removed) by the no-signal
// picture.
extern std::atomic<int32_t> g_bSnapValid;

// 0, or -1 after a logged failure (the published picture then stays as it was,
// or is the new one with the flag unchanged when only its mode failed).
int MAIN_Snap_SaveJpeg(VENC_STREAM_S* pstStream);
