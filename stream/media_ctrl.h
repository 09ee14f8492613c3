// The media context and the decode, display and snapshot pipeline.
#pragma once

#include <cstdint>

struct MAIN_MEDIA_ATTR_S {
    int32_t s32VdecChn;
    int32_t s32VoDev;
    int32_t s32VoChn;
    int32_t enVoIntfSync;  // current output timing code
    uint32_t u32MaxWidth;
    uint32_t u32MaxHeight;
    uint32_t u32SampleRate;
};

extern MAIN_MEDIA_ATTR_S g_stMediaAttr;

int MAIN_Media_DefConfig(MAIN_MEDIA_ATTR_S* pstMedia);
int MAIN_Media_Start(MAIN_MEDIA_ATTR_S* pstMedia);

// The interface-sync code of an output-format index (1..19; 12 otherwise).
int32_t MAIN_Media_ScaleToVoSync(int32_t s32Index);
// Rebuilds the video output at `s32IntfSync` while the stream keeps running and
// records the code in the context; with the code in force it only clears the
// output channel.
int MAIN_Media_VO_Rebuild(MAIN_MEDIA_ATTR_S* pstMedia, int32_t s32IntfSync);
