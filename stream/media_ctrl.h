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
