// The media context and the decode, display and snapshot pipeline: its
// defaults, the build at start-up, and the rebuilds of the output ends when
// the timing or the audio rate changes.
#pragma once

#include "Media/hi_media.h"

#include <cstdint>

// Every channel, group and device of the pipeline and the attributes they are
// made with. Filled once by MAIN_Media_DefConfig; afterwards only the output
// timing (stVoAttr.enIntfSync, by MAIN_Media_VO_Rebuild), the codec of the
// stream decoder (stVdecAttr.enType) and the audio rates and frame size of
// stAoAttr change (see media_ctrl.cpp for who writes them on which thread).
struct MAIN_MEDIA_ATTR_S {
    int32_t VdecChn;     // video decoder channel of the stream
    int32_t JpegVdecChn; // decoder channel of the no-signal JPEG picture
    int32_t VpssGrp;     // processing group of the display path
    uint32_t u32VpssChnCnt;
    int32_t VpssChn; // display group channel bound to the video output
    int32_t VoDev;
    int32_t VoChn;
    MEDIA_VB_TABLE_S stVbConf;     // the common buffer pools
    MEDIA_VB_TABLE_S stVdecVbConf; // the video decoder's own pools
    MEDIA_VDEC_ATTR_S stVdecAttr;
    MEDIA_VDEC_ATTR_S stJpegVdecAttr;
    MEDIA_VPSS_ATTR_S stVpssAttr; // of both processing groups
    MEDIA_VO_ATTR_S stVoAttr;     // its interface-sync code is the output timing in force
    int32_t HdmiAoDev;            // audio output of the HDMI audio
    int32_t AudioAoDev;           // audio output of the analogue audio
    int32_t AdecChn;
    MEDIA_AO_ATTR_S stAoAttr; // of both audio outputs
    int32_t enAdecType;       // MEDIA_ADEC_TYPE_E of the AAC decoder channel
};

extern MAIN_MEDIA_ATTR_S g_stMediaAttr;

// The snapshot path: processing group 1 (240 x 240) into JPEG encoder
// channel 0.
constexpr int32_t MAIN_SNAP_VPSS_GRP = 1;
constexpr int32_t MAIN_SNAP_VENC_CHN = 0;

// Writes every default into the context; the output timing follows the
// configured output-format index. 0.
int MAIN_Media_DefConfig(MAIN_MEDIA_ATTR_S* pstMedia);
// Builds the whole pipeline; 0, or -1 after logging the first failing step
// (what was built stays).
int MAIN_Media_Start(MAIN_MEDIA_ATTR_S* pstMedia);

// The interface-sync code of an output-format index (1..19; 12 otherwise).
int32_t MAIN_Media_ScaleToVoSync(int32_t s32Index);
// Restarts the video output at `s32IntfSync` (28 counts as 12) while the
// stream keeps running and stores the code as the timing in force; with the
// code in force it only clears the output channel. Any thread. 0.
int MAIN_Media_VO_Rebuild(MAIN_MEDIA_ATTR_S* pstMedia, int32_t s32IntfSync);
// Restarts both audio outputs with the context's audio attribute, whose new
// rate the caller has written. About a second.
void MAIN_Media_AO_Rebuild(MAIN_MEDIA_ATTR_S* pstMedia);
// Stops both audio outputs and, after `u32RestMs`, starts them again with the
// context's audio attribute; failures are logged and the sequence goes on.
void MAIN_Media_AO_Restart(MAIN_MEDIA_ATTR_S* pstMedia, uint32_t u32RestMs);
// Clears the video output channel. 0.
int MAIN_Media_VO_ClearChn(MAIN_MEDIA_ATTR_S* pstMedia);
// The output timing in force, for readers on any thread.
VO_INTF_SYNC_E MAIN_Media_GetVoSync(MAIN_MEDIA_ATTR_S* pstMedia);
// The same of g_stMediaAttr without the output mutex, for a thread that polls
// it; a rebuild under way shows its new timing already.
VO_INTF_SYNC_E MAIN_Media_VoSyncNow(void);
// The picture size of the timing in force, and of any code (1920 x 1080 for a
// code without a size of its own). 0.
int MAIN_Get_VoSize(MAIN_MEDIA_ATTR_S* pstMedia, uint32_t* pu32Width, uint32_t* pu32Height);
int MAIN_Get_SyncSize(VO_INTF_SYNC_E enIntfSync, uint32_t* pu32Width, uint32_t* pu32Height);
