// The JPEG snapshot encoder's output: the latest picture in "/tmp/snap.jpg".
#pragma once

struct VENC_STREAM_S;

int MAIN_Snap_SaveJpeg(VENC_STREAM_S* pstStream);
