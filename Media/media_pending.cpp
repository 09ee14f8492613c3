// The JPEG snapshot encoder is not in this build yet: there is never a
// snapshot.
#include "Media/jpeg_snap.h"

int MAIN_Snap_SaveJpeg(VENC_STREAM_S* pstStream)
{
    (void)pstStream;
    return -1;
}
