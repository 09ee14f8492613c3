// The media layer: the logged layer over the SoC's media platform with which
// the rest of the system brings the media system up and creates, binds,
// resets and tears down the video decoder channels, the processing groups,
// the video output and the HDMI transmitter, the JPEG snapshot encoder, the
// audio decoder and the audio outputs.
//
// Operations make one to three platform calls in a fixed order, log a
// failing call with its name and the platform's code, and return 0, -1 or
// the platform's code as each says. They keep no state of their own (the
// HDMI settings remembered for the hot-plug handling, the snapshot callback
// and the once-only AAC registration aside) and run on the caller's thread;
// the platform serialises its own calls. Device, group and
// channel numbers come from the callers' media context.
#pragma once

#include <cstdint>

// The platform's output-timing code (interface-sync code); the table of
// sizes, rates and HDMI formats is media_vo.cpp's.
typedef uint32_t VO_INTF_SYNC_E;

// ---- media system and buffer pools ----

constexpr uint32_t MEDIA_VB_MAX_POOLS = 16;

struct MEDIA_VB_POOL_S {
    uint32_t u32BlkSize; // bytes
    uint32_t u32BlkCnt;
};

// A compact pool table: only the first u32PoolCnt pairs are read; a count
// above 16 counts as 16.
struct MEDIA_VB_TABLE_S {
    uint32_t u32PoolCnt;
    MEDIA_VB_POOL_S astPool[MEDIA_VB_MAX_POOLS];
};

// Tears down what an earlier bring-up left and sets up the common pools and
// the system layer. 0 or -1.
int HI_Media_Init(const MEDIA_VB_TABLE_S* pstTable);
// Gives the video decoder its private pools. Always 0.
int HI_Media_vdecInit(const MEDIA_VB_TABLE_S* pstTable);
// Takes the system layer and the pools down. Always 0.
int Media_Sys_Exit(void);
int HI_Media_Exit(void);

// ---- video decoder channels and binds ----

enum MEDIA_VDEC_TYPE_E : uint32_t { MEDIA_VDEC_H264 = 0, MEDIA_VDEC_H265 = 1, MEDIA_VDEC_JPEG = 2 };

struct MEDIA_VDEC_ATTR_S {
    uint32_t enType;   // MEDIA_VDEC_TYPE_E
    uint32_t u32Width; // largest picture the channel accepts
    uint32_t u32Height;
};

// One stream packet, as the platform takes it: a NAL unit in Annex-B form
// with its time stamp, or a whole JPEG file. The two last words are 0.
struct MEDIA_VDEC_STREAM_S {
    const uint8_t* pu8Addr;
    uint32_t u32Len;
    uint64_t u64PTS; // microseconds
    uint32_t bFrameEnd;
    uint32_t bStreamEnd;
};

// 0, -1 for an unknown codec, or the platform's code of the failing create
// or start (0xA0058004 when the channel exists).
int HI_Media_Vdec_CreateChn(int32_t s32Chn, const MEDIA_VDEC_ATTR_S* pstAttr);
int HI_Media_Vdec_DestroyChn(int32_t s32Chn);
// -1 when the channel does not exist, else 0.
int HI_Media_Vdec_CheckChn(int32_t s32Chn);
// Stream packets waiting in the decoder; not logged.
uint32_t HI_Media_Vdec_GetLeftStreamFrames(int32_t s32Chn);
// Stops the channel's reception, resets it and starts reception again:
// silently, and logged (whose result is that of the restart).
int HI_Media_Vdec_ResetChn(int32_t s32Chn);
int HI_Media_Vdec_Reset(int32_t s32Chn);
// Never waits for room: a refused packet is logged and dropped. Always 0.
int HI_Media_Vdec_SendStream(int32_t s32Chn, const MEDIA_VDEC_STREAM_S* pstStream);
int HI_Media_VDEC_StopRecvStream(int32_t s32Chn);
int HI_Media_VDEC_StartRecvStream(int32_t s32Chn);

// Binds and unbinds: 0, or -1 after logging the platform's code.
int HI_Media_Vdec_BindVpss(int32_t s32VdecChn, int32_t s32Grp);
int HI_Media_Vdec_UnBindVpss(int32_t s32VdecChn, int32_t s32Grp);
int HI_Media_Venc_BindVdec(int32_t s32VencChn, int32_t s32Grp, int32_t s32GrpChn);
int HI_Media_Vdec_BindVenc(int32_t s32VdecChn, int32_t s32VencChn);
int HI_Media_Vdec_BindVo(int32_t s32VdecChn, int32_t s32VoLayer, int32_t s32VoChn);
int HI_Media_Vdec_UnBindVo(int32_t s32VdecChn, int32_t s32VoLayer, int32_t s32VoChn);
// Logs which source feeds the group. Always 0.
int HI_Media_Get_Vdec_BindVpss(int32_t s32VdecChn, int32_t s32Grp);

// ---- video processing groups ----

struct MEDIA_VPSS_ATTR_S {
    uint32_t u32MaxW;
    uint32_t u32MaxH;
    uint32_t bYuv422; // 0: 4:2:0 semi-planar
};

// The crop of a group in thousandths of its input picture; enable 0 is no crop.
struct MEDIA_VPSS_CROP_S {
    uint32_t bEnable;
    int32_t s32X;
    int32_t s32Y;
    uint32_t u32Width;
    uint32_t u32Height;
};

struct MEDIA_SIZE_S {
    uint32_t u32Width;
    uint32_t u32Height;
};

// Create and start a group with `u32ChnCnt` channels: the display group's
// channels scale to the output they feed, the snapshot group's to 240 x 240.
// 0; -1 after a logged failure; the platform's code of a failed read.
int HI_Media_Vpss_Start(int32_t s32Grp, uint32_t u32ChnCnt, const MEDIA_VPSS_ATTR_S* pstAttr);
int HI_Media_Vpss_StartSnap(int32_t s32Grp, uint32_t u32ChnCnt, const MEDIA_VPSS_ATTR_S* pstAttr);
int HI_Media_Vpss_Stop(int32_t s32Grp, uint32_t u32ChnCnt);
int HI_Media_Vpss_SetCrop(int32_t s32Grp, const MEDIA_VPSS_CROP_S* pstCrop);
int HI_Media_Vpss_GetCrop(int32_t s32Grp, MEDIA_VPSS_CROP_S* pstCrop);
int Media_Vpss_DisableChn(int32_t s32Grp, int32_t s32Chn);
int Media_Vpss_DestroyGrp(int32_t s32Grp);
int Media_Vpss_SetPreScale(int32_t s32Grp, uint32_t u32Width, uint32_t u32Height);
int Media_Vpss_SetPreScaleEx(int32_t s32Grp, const MEDIA_SIZE_S* pstSize);
// The platform's result; not logged.
int HI_Media_Vpss_ResetGrp(int32_t s32Grp);

// ---- video output and output timings ----

struct MEDIA_VO_ATTR_S {
    uint32_t u32BgColor; // 0xRRGGBB
    VO_INTF_SYNC_E enIntfSync;
    uint32_t u32SampleRate; // HDMI audio, Hz
    uint32_t enBitWidth;    // 0: 8 bits, 1: 16, 2: 24
};

// Starts device, layer, HDMI transmitter and channel 0 at the timing of
// `pstAttr`; stops them. 0 or -1. A start and a stop never overlap.
int HI_Media_Vo_Start(int32_t s32VoDev, const MEDIA_VO_ATTR_S* pstAttr);
int HI_Media_Vo_Stop(int32_t s32VoDev);
int Media_VO_StopDevLayer(int32_t s32VoDev);
int Media_VO_DisableChn(int32_t s32VoLayer, int32_t s32VoChn);
// The picture size and frame rate of a timing: 0, or -1 (logged) for a code
// without a size.
int Media_VO_GetWH(VO_INTF_SYNC_E enIntfSync, uint32_t* pu32W, uint32_t* pu32H, uint32_t* pu32Frm);
// The HDMI transmitter's video format of a timing; writes nothing for a code
// without one.
void Media_Hdmi_GetFmt(VO_INTF_SYNC_E enIntfSync, uint32_t* penFmt);
// Drops what the channel shows (0 or the platform's code, logged); the keep
// form leaves the shown picture (not logged).
int HI_Media_Vo_ClearChn(int32_t s32VoLayer, int32_t s32VoChn);
int HI_Media_Vo_ClearChnKeep(int32_t s32VoLayer, int32_t s32VoChn);
int HI_Media_VO_BindVpss(int32_t s32VoLayer, int32_t s32VoChn, int32_t s32Grp, int32_t s32GrpChn);
int HI_Media_VO_UnBindVpss(int32_t s32VoLayer, int32_t s32VoChn, int32_t s32Grp, int32_t s32GrpChn);
// Rotates the stream decoder's pictures (channel 0), whatever group and
// channel are named.
int HI_Media_Vdec_SetRotate(int32_t s32Grp, int32_t s32Chn, uint32_t u32Mode);
int HI_Media_VoPause(int32_t s32VoLayer, int32_t s32VoChn);
int HI_Media_VoResume(int32_t s32VoLayer, int32_t s32VoChn);

// ---- HDMI transmitter, hot plug, EDID and colour ----

// Picture colour settings as the configuration holds them.
struct MEDIA_VIDEO_CSC_S {
    uint32_t u32Luma;
    uint32_t u32Contrast;
    uint32_t u32Hue;
    uint32_t u32Saturation;
};

struct MEDIA_HDMI_AUDIO_S {
    uint32_t u32SampleRate;
    uint32_t enBitWidth; // 0: 8 bits, 1: 16, 2: 24
};

// The HDMI output's hot-plug handler, run on "HI_HDMI_Event": configures and
// starts the transmitter for an attached sink (16), stops it on unplug (17).
void HdmiCallBack(int32_t s32Event, void* pPrivateData);
// Hands an event to the handler on the caller's thread. Always 0.
int Media_Hdmi_Event(int32_t s32Event, void* pPrivateData);
int Media_Hdmi_Stop(void);
int Media_Hdmi_SetAudio(const MEDIA_HDMI_AUDIO_S* pstAudio);
// The sink's EDID into a zero-filled buffer of at least 512 bytes. 0 or -1.
int HI_Media_Vo_GetEdid(uint32_t u32Unused, uint32_t* pu32Len, uint8_t* pu8Edid);
int HI_Media_Vo_GetVideoCSC(int32_t s32VoDev, MEDIA_VIDEO_CSC_S* pstCsc);
// Applies the four colour values to the HDMI output's picture; the record's
// luma is rewritten to the platform's scale on the way. 0 or -1.
int HI_Media_Vo_SetVideoCSC(int32_t s32VoDev, int32_t s32VoChn, MEDIA_VIDEO_CSC_S* pstCsc);
// Logs a byte buffer in hex, 16 bytes a line. Always 0.
int MAIN_HexDump(const char* pszTitle, const uint8_t* pu8Data, uint32_t u32Len);

// ---- JPEG snapshot encoder ----

struct VENC_STREAM_S; // the platform's encoded picture: its packs and their count

// Takes each encoded snapshot; 0 or non-zero (a failure is only logged).
typedef int (*MEDIA_VENC_STREAM_CB)(int32_t s32VencChn, VENC_STREAM_S* pstStream);

// Creates the 240 x 240 JPEG encoder channel. 0 or the platform's code.
int HI_Media_VEnc_CreateChn(int32_t s32VencChn);
// Registers the snapshot callback, in place of any earlier one. Always 0.
int HI_MEDIA_Venc_RegisterNotify(MEDIA_VENC_STREAM_CB pfnCallback);
// Encodes the next picture of the snapshot group, waiting at most 2 s for
// it, and hands it to the callback. 0 (also when the channel had nothing to
// give) or -1.
int HI_Media_SnapShot(int32_t s32VencChn);
// Asks encoder channel 0 for one picture; a channel still receiving from an
// earlier request is stopped and reset. The platform's answer.
int HI_Media_Venc_StartRecvOnce(void);

// ---- audio output and audio decoder ----

// The attribute block both audio output devices run with.
struct MEDIA_AO_ATTR_S {
    uint32_t u32CurSampleRate; // the rate the stream playback runs at; not read here
    uint32_t enSamplerate;     // Hz: 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 or 48000
    uint32_t enBitwidth;       // 1: 16 bits
    uint32_t enSoundmode;      // 0 mono, 1 stereo
    uint32_t u32PtNumPerFrm;   // samples per frame
};

// An output channel's frame buffer, in frames.
struct MEDIA_AO_CHN_STAT_S {
    uint32_t u32Total;
    uint32_t u32Free;
    uint32_t u32Busy;
};

// A frame of linear PCM, as the platform takes it.
struct MEDIA_AUDIO_FRAME_S {
    uint32_t enBitwidth;     // 1: 16 bits
    uint32_t enSoundmode;    // 0 mono, 1 stereo
    const void* pVirAddr[2]; // channel 0 and, in stereo, channel 1
    uint64_t u64TimeStamp;
    uint32_t u32Seq;
    uint32_t u32Len; // bytes of each channel
    uint32_t u32PoolId[2];
};

// A compressed packet for the audio decoder.
struct MEDIA_AUDIO_STREAM_S {
    const uint8_t* pStream;
    uint32_t u32Len;
    uint64_t u64TimeStamp;
    uint32_t u32Seq;
};

enum MEDIA_ADEC_TYPE_E : int32_t {
    MEDIA_ADEC_ADPCM = 0,
    MEDIA_ADEC_G711A = 1,
    MEDIA_ADEC_G711U = 2,
    MEDIA_ADEC_G726 = 3,
    MEDIA_ADEC_AAC = 4,
};

// Whether the audio outputs play a rate: one of the nine of enSamplerate.
bool Media_Ao_RatePlayable(uint32_t u32Rate);
// Starts an output device with the block's rate, width, sound mode and frame
// size (30 frames a channel). 0, or -1 after a logged failure; a rate outside
// the list above is refused before the platform is asked.
int HI_Media_Ai_start(int32_t s32AoDev, const MEDIA_AO_ATTR_S* pstAttr);
// Disables the device's channels and the device. 0 or -1 (logged).
int HI_Media_Ao_Stop(int32_t s32AoDev);
// Queues a frame without waiting for room: 0, or -1 with the platform's code
// in the error word. Nothing is logged.
int HI_Media_Ao_SendFrame(int32_t s32AoDev, int32_t s32AoChn, const MEDIA_AUDIO_FRAME_S* pstFrame, int32_t* ps32Err);
// The channel's buffer; all three counts 0 after a failed query (logged).
// Always 0.
int HI_Media_AO_QueryChnStat(int32_t s32AoDev, int32_t s32AoChn, MEDIA_AO_CHN_STAT_S* pstStat);
// Logs the channel's three counts. Always 0.
int HI_Media_Ao_QueryLog(int32_t s32AoDev, int32_t s32AoChn);
// Creates a decoder channel of a MEDIA_ADEC_TYPE_E; the first AAC channel of
// the process registers the AAC decoders first. 0, -1, or the platform's code.
int HI_Media_Adec_CreateChn(int32_t s32AdecChn, int32_t enType);
int HI_Media_Adec_DestroyChn(int32_t s32AdecChn);
// Queues a packet without waiting for room; a refused one is logged and
// dropped. Always 0.
int HI_Media_Adec_SendStream(int32_t s32AdecChn, const MEDIA_AUDIO_STREAM_S* pstStream);
// Binds and unbinds: the platform's result, not logged.
int HI_Media_Adec_BindAo(int32_t s32AdecChn, int32_t s32AoDev, int32_t s32AoChn);
int HI_Media_Adec_UnBindAo(int32_t s32AdecChn, int32_t s32AoDev, int32_t s32AoChn);
int HI_Media_Ai_BindAo(int32_t s32AiDev, int32_t s32AiChn, int32_t s32AoDev, int32_t s32AoChn);
int HI_Media_Ai_UnBindAo(int32_t s32AiDev, int32_t s32AiChn, int32_t s32AoDev, int32_t s32AoChn);
