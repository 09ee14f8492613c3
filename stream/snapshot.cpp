// Snapshots (see snapshot.h). The callback runs on the snapshot encoder's
// thread; the writer it calls holds the snapshot-file mutex itself.
#include "stream/snapshot.h"

#include "Media/jpeg_snap.h"

int MAIN_Media_SnapCallback(int32_t s32User, VENC_STREAM_S* pstStream)
{
    (void)s32User;
    MAIN_Snap_SaveJpeg(pstStream);
    return 0;
}
