// Periodic JPEG snapshots of the decoded picture.
#pragma once

#include <cstdint>

struct VENC_STREAM_S;

int MAIN_Snapshot_start(void);

// The snapshot encoder's stream callback, registered by the pipeline start:
// hands each encoded picture to MAIN_Snap_SaveJpeg and returns 0 whatever
// that answers. The user word is not used.
int MAIN_Media_SnapCallback(int32_t s32User, VENC_STREAM_S* pstStream);
