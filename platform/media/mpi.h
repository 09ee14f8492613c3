// Host stand-in of the SoC's media platform: the calls the media layer makes.
//
// On the box these calls reach the SoC maker's media platform. Here they reach
// a stand-in with the same object model (create, bind, start, stop, destroy,
// and the platform's error for each wrong order) that really does the work:
// the video decoder decodes H.264, H.265 and JPEG with libavcodec, each channel
// on a thread of its own behind a bounded stream buffer; processing groups crop
// and scale with libswscale; the video output holds the picture it shows (the
// "screen", see host_media.h); the HDMI transmitter talks to a sink that tests
// script and reports hot-plug events on its thread "HI_HDMI_Event"; the JPEG
// encoder makes real JPEG files with libjpeg-turbo; the audio decoder runs the
// decoders registered with it on its thread "hi_Adec_Dec"; the audio outputs
// play their queues in real time at the rate their clock words set.
//
// Every call is serialised by the stand-in, as the platform does, and returns
// at once: no call waits for a decoder, and a stream packet sent with time-out
// 0 is refused at once when the buffer is full. Nothing here reaches a device
// of the machine.
//
// Only the media layer (Media/) and the host layer see this header. Records
// hold the fields their callers fill or read, in the order the platform takes
// them; words whose meaning the stand-in does not need are kept as given.
#pragma once

#include <cstdint>

// Error codes: 0xA0mm8eee, module mm, error eee.
constexpr uint32_t MPI_ERR_CODE(uint32_t u32Mod, uint32_t u32Err)
{
    return 0xA0000000u | (u32Mod << 16) | 0x8000u | u32Err;
}

// Module numbers; the units that take part in binds use them as bind ids too.
enum MPI_MOD_E : int32_t {
    MPI_MOD_VB = 1,
    MPI_MOD_SYS = 2,
    MPI_MOD_VDEC = 5,
    MPI_MOD_VPSS = 7,
    MPI_MOD_VENC = 8,
    MPI_MOD_VO = 15,
    MPI_MOD_AI = 21,
    MPI_MOD_AO = 22,
    MPI_MOD_AENC = 23,
    MPI_MOD_ADEC = 24,
    MPI_MOD_HDMI = 41,
};

enum MPI_ERRNO_E : uint32_t {
    MPI_EINVAL_DEV = 1,     // device number out of range
    MPI_EINVAL_CHN = 2,     // channel or group number out of range
    MPI_EILLEGAL_PARAM = 3, // a value out of range
    MPI_EEXIST = 4,         // the object exists already
    MPI_EUNEXIST = 5,       // no such object
    MPI_ENULL_PTR = 6,
    MPI_ENOT_CONFIG = 7, // attributes were never set
    MPI_ENOT_SUPPORT = 8,
    MPI_ENOT_PERM = 9, // not allowed in the object's present state
    MPI_ENOMEM = 12,
    MPI_ENOBUF = 13, // no buffer pool for the unit
    MPI_EBUF_EMPTY = 14,
    MPI_EBUF_FULL = 15,
    MPI_ENOT_READY = 16, // the system layer is not up
    MPI_EBUSY = 18,
};

// ---- system layer, binds and buffer pools ----

constexpr uint32_t MPI_VB_MAX_POOLS = 16;
constexpr uint32_t MPI_VB_MAX_USERS = 22;    // pool users 0 to 21
constexpr uint32_t MPI_VB_MAX_POOL_ID = 256; // pool ids 0 to 255

struct MPI_VB_POOL_S {
    uint32_t u32BlkSize;
    uint32_t u32BlkCnt;
    char acMmzName[16];
};

struct MPI_VB_CONF_S {
    uint32_t u32PoolCnt;
    MPI_VB_POOL_S astPool[MPI_VB_MAX_POOLS];
};

struct MPI_SYS_CONF_S {
    uint32_t u32AlignWidth; // stride alignment of picture buffers
};

// One end of a bind: module, device, channel.
struct MPI_BIND_CHN_S {
    int32_t enModId;
    int32_t s32DevId;
    int32_t s32ChnId;
};

int32_t HI_MPI_SYS_SetConf(const MPI_SYS_CONF_S* pstConf);
int32_t HI_MPI_SYS_Init(void);
int32_t HI_MPI_SYS_Exit(void);
int32_t HI_MPI_SYS_Bind(const MPI_BIND_CHN_S* pstSrc, const MPI_BIND_CHN_S* pstDest);
int32_t HI_MPI_SYS_UnBind(const MPI_BIND_CHN_S* pstSrc, const MPI_BIND_CHN_S* pstDest);
int32_t HI_MPI_SYS_GetBindbyDest(const MPI_BIND_CHN_S* pstDest, MPI_BIND_CHN_S* pstSrc);

int32_t HI_MPI_VB_SetConf(const MPI_VB_CONF_S* pstConf);
int32_t HI_MPI_VB_Init(void);
int32_t HI_MPI_VB_Exit(void);
int32_t HI_MPI_VB_DestroyPool(uint32_t u32PoolId);
int32_t HI_MPI_VB_SetModPoolConf(int32_t s32User, const MPI_VB_CONF_S* pstConf);
int32_t HI_MPI_VB_InitModCommPool(int32_t s32User);
int32_t HI_MPI_VB_ExitModCommPool(int32_t s32User);

// The pool user of the video decoder.
constexpr int32_t MPI_VB_USER_VDEC = 4;

// ---- video decoder ----

constexpr int32_t MPI_VDEC_MAX_CHN = 16;

enum MPI_PAYLOAD_E : uint32_t {
    MPI_PT_JPEG = 26,
    MPI_PT_H264 = 96,
    MPI_PT_H265 = 265,
    MPI_PT_MJPEG = 1002,
};

struct MPI_VDEC_CHN_ATTR_S {
    uint32_t enType;      // MPI_PAYLOAD_E
    uint32_t u32BufSize;  // stream buffer in bytes
    uint32_t u32Word2;    // taken as given
    uint32_t u32PicWidth; // largest picture the channel accepts
    uint32_t u32PicHeight;
    uint32_t au32TypeWords[3]; // per-payload words, taken as given
};

// One stream packet. The stand-in copies the bytes; the caller's buffer is
// free again when the call returns. A packet with bStreamEnd set (its bytes,
// if any, come first) makes the channel decode and show everything it holds.
struct MPI_VDEC_STREAM_S {
    const uint8_t* pu8Addr;
    uint32_t u32Len;
    uint64_t u64PTS; // microseconds
    uint32_t bFrameEnd;
    uint32_t bStreamEnd;
};

struct MPI_VDEC_CHN_STATUS_S {
    uint32_t enType;
    uint32_t u32LeftStreamBytes;
    uint32_t u32LeftStreamFrames; // packets waiting in the stream buffer
    uint32_t bReceiving;
    uint32_t u32RecvFrames;    // packets taken since the channel was made or reset
    uint32_t u32DecodedFrames; // pictures decoded since then
    uint32_t u32ErrorFrames;   // packets the decoder refused, pictures above the size
};

int32_t HI_MPI_VDEC_CreateChn(int32_t s32Chn, const MPI_VDEC_CHN_ATTR_S* pstAttr);
int32_t HI_MPI_VDEC_DestroyChn(int32_t s32Chn);
int32_t HI_MPI_VDEC_SetDisplayMode(int32_t s32Chn, uint32_t u32Mode);
int32_t HI_MPI_VDEC_StartRecvStream(int32_t s32Chn);
int32_t HI_MPI_VDEC_StopRecvStream(int32_t s32Chn);
int32_t HI_MPI_VDEC_ResetChn(int32_t s32Chn);
int32_t HI_MPI_VDEC_Query(int32_t s32Chn, MPI_VDEC_CHN_STATUS_S* pstStatus);
// s32MilliSec: 0 never waits for room, -1 waits as long as it takes.
int32_t HI_MPI_VDEC_SendStream(int32_t s32Chn, const MPI_VDEC_STREAM_S* pstStream, int32_t s32MilliSec);
// Mode 0 to 3: 0, 90, 180 or 270 degrees clockwise.
int32_t HI_MPI_VDEC_SetRotate(int32_t s32Chn, uint32_t u32Mode);

// ---- video processing groups ----

constexpr int32_t MPI_VPSS_MAX_GRP = 16;
constexpr int32_t MPI_VPSS_MAX_CHN = 4;

// Pixel formats of pictures between the units.
enum MPI_PIXEL_FORMAT_E : uint32_t {
    MPI_PIXEL_YUV_SP_422 = 22,
    MPI_PIXEL_YUV_SP_420 = 23,
};

struct MPI_VPSS_GRP_ATTR_S {
    uint32_t u32MaxW;
    uint32_t u32MaxH;
    uint32_t enPixFmt;
    uint32_t au32Words[6];
};

struct MPI_VPSS_CHN_ATTR_S {
    uint32_t au32Words[8];
};

// Channel mode 0 scales to what the bound output asks for (up to the given
// size); mode 1 always scales to the given size.
enum MPI_VPSS_CHN_MODE_E : uint32_t {
    MPI_VPSS_CHN_MODE_AUTO = 0,
    MPI_VPSS_CHN_MODE_USER = 1,
};

struct MPI_VPSS_CHN_MODE_S {
    uint32_t enChnMode;
    uint32_t u32Width;
    uint32_t u32Height;
    uint32_t u32Word3;
    uint32_t au32Words[8];
    uint32_t enPixelFormat;
    uint32_t u32Word13;
};

// Coordinates in thousandths of the input picture (mode 0, the only one).
struct MPI_VPSS_CROP_S {
    uint32_t bEnable;
    uint32_t enCoordinate;
    int32_t s32X;
    int32_t s32Y;
    uint32_t u32Width;
    uint32_t u32Height;
};

struct MPI_VPSS_PRESCALE_S {
    uint32_t bPreScale;
    uint32_t u32Width;
    uint32_t u32Height;
};

int32_t HI_MPI_VPSS_CreateGrp(int32_t s32Grp, const MPI_VPSS_GRP_ATTR_S* pstAttr);
int32_t HI_MPI_VPSS_DestroyGrp(int32_t s32Grp);
int32_t HI_MPI_VPSS_StartGrp(int32_t s32Grp);
int32_t HI_MPI_VPSS_StopGrp(int32_t s32Grp);
int32_t HI_MPI_VPSS_ResetGrp(int32_t s32Grp);
int32_t HI_MPI_VPSS_GetChnAttr(int32_t s32Grp, int32_t s32Chn, MPI_VPSS_CHN_ATTR_S* pstAttr);
int32_t HI_MPI_VPSS_SetChnAttr(int32_t s32Grp, int32_t s32Chn, const MPI_VPSS_CHN_ATTR_S* pstAttr);
int32_t HI_MPI_VPSS_GetChnMode(int32_t s32Grp, int32_t s32Chn, MPI_VPSS_CHN_MODE_S* pstMode);
int32_t HI_MPI_VPSS_SetChnMode(int32_t s32Grp, int32_t s32Chn, const MPI_VPSS_CHN_MODE_S* pstMode);
int32_t HI_MPI_VPSS_EnableChn(int32_t s32Grp, int32_t s32Chn);
int32_t HI_MPI_VPSS_DisableChn(int32_t s32Grp, int32_t s32Chn);
int32_t HI_MPI_VPSS_SetGrpCrop(int32_t s32Grp, const MPI_VPSS_CROP_S* pstCrop);
int32_t HI_MPI_VPSS_GetGrpCrop(int32_t s32Grp, MPI_VPSS_CROP_S* pstCrop);
int32_t HI_MPI_VPSS_SetPreScale(int32_t s32Grp, const MPI_VPSS_PRESCALE_S* pstPreScale);

// ---- video output ----

constexpr int32_t MPI_VO_MAX_DEV = 2; // layer n belongs to device n
constexpr int32_t MPI_VO_MAX_CHN = 16;
constexpr uint32_t MPI_VO_INTF_HDMI = 0x20;
constexpr uint32_t MPI_VO_SYNC_USER = 33; // timing from the sync-detail record
constexpr uint32_t MPI_VO_SYNC_END = 34;  // codes below this are the platform's

struct MPI_RECT_S {
    int32_t s32X;
    int32_t s32Y;
    uint32_t u32Width;
    uint32_t u32Height;
};

struct MPI_SIZE_S {
    uint32_t u32Width;
    uint32_t u32Height;
};

// The raster of the user timing.
struct MPI_VO_SYNC_INFO_S {
    uint32_t bSyncMode;
    uint32_t bProgressive;
    uint8_t u8Field;
    uint16_t u16VAct;
    uint16_t u16VBack;
    uint16_t u16VFront;
    uint16_t u16HAct;
    uint16_t u16HBack;
    uint16_t u16HFront;
    uint16_t u16HMid;
    uint16_t u16BotVAct;
    uint16_t u16BotVBack;
    uint16_t u16BotVFront;
    uint16_t u16HSyncWidth;
    uint16_t u16VSyncWidth;
    uint32_t bInvDataEnable;
    uint32_t bInvHSync;
    uint32_t bInvVSync;
};

struct MPI_VO_PUB_ATTR_S {
    uint32_t u32BgColor; // 0xRRGGBB
    uint32_t enIntfType;
    uint32_t enIntfSync;
    MPI_VO_SYNC_INFO_S stSyncInfo;
};

struct MPI_VO_LAYER_ATTR_S {
    MPI_RECT_S stDispRect;
    MPI_SIZE_S stImageSize;
    uint32_t u32DispFrmRt;
    uint32_t enPixFormat;
    uint32_t abFlags[2];
};

struct MPI_VO_CHN_ATTR_S {
    uint32_t u32Priority;
    MPI_RECT_S stRect;
    uint32_t bDeflicker;
};

// Picture settings of the HDMI output, 0 to 100 each.
struct MPI_VO_HDMI_PARAM_S {
    uint32_t u32CscMatrix;
    uint32_t u32Luma;
    uint32_t u32Contrast;
    uint32_t u32Hue;
    uint32_t u32Saturation;
};

int32_t HI_MPI_VO_SetPubAttr(int32_t s32Dev, const MPI_VO_PUB_ATTR_S* pstAttr);
int32_t HI_MPI_VO_Enable(int32_t s32Dev);
int32_t HI_MPI_VO_Disable(int32_t s32Dev);
int32_t HI_MPI_VO_SetVideoLayerAttr(int32_t s32Layer, const MPI_VO_LAYER_ATTR_S* pstAttr);
int32_t HI_MPI_VO_EnableVideoLayer(int32_t s32Layer);
int32_t HI_MPI_VO_DisableVideoLayer(int32_t s32Layer);
int32_t HI_MPI_VO_SetChnAttr(int32_t s32Layer, int32_t s32Chn, const MPI_VO_CHN_ATTR_S* pstAttr);
int32_t HI_MPI_VO_EnableChn(int32_t s32Layer, int32_t s32Chn);
int32_t HI_MPI_VO_DisableChn(int32_t s32Layer, int32_t s32Chn);
// bClrAll 1 drops the shown picture too, 0 keeps it.
int32_t HI_MPI_VO_ClearChnBuffer(int32_t s32Layer, int32_t s32Chn, uint32_t bClrAll);
int32_t HI_MPI_VO_PauseChn(int32_t s32Layer, int32_t s32Chn);
int32_t HI_MPI_VO_ResumeChn(int32_t s32Layer, int32_t s32Chn);
int32_t HI_MPI_VO_GetHdmiParam(int32_t s32Dev, MPI_VO_HDMI_PARAM_S* pstParam);
int32_t HI_MPI_VO_SetHdmiParam(int32_t s32Dev, const MPI_VO_HDMI_PARAM_S* pstParam);

// ---- HDMI transmitter ----

enum MPI_HDMI_EVENT_E : int32_t {
    MPI_HDMI_EVENT_HOTPLUG = 16,
    MPI_HDMI_EVENT_NO_PLUG = 17,
};

constexpr uint32_t MPI_HDMI_VIDEO_FMT_USER = 48; // the output's own timing
constexpr uint32_t MPI_HDMI_VIDEO_FMT_END = 49;
constexpr uint32_t MPI_HDMI_EDID_MAX = 512;

struct MPI_HDMI_SINK_CAP_S {
    uint32_t bConnected;
    uint32_t bSupportHdmi; // 0: a DVI sink
};

struct MPI_HDMI_EDID_S {
    uint32_t bEdidValid;
    uint32_t u32Edidlength;
    uint8_t u8Edid[MPI_HDMI_EDID_MAX];
};

struct MPI_HDMI_ATTR_S {
    uint32_t bHdmiMode; // 1 HDMI, 0 DVI
    uint32_t bVideoOutput;
    uint32_t enVideoFmt;
    uint32_t enVidOutMode;
    uint32_t eOutCscQuantization;
    uint32_t enDeepColorMode;
    uint32_t bxvYCCMode;
    uint32_t bAudioEnable;
    uint32_t enSoundIntf;
    uint32_t bMultiChannel;
    uint32_t enSampleRate;
    uint8_t u8DownSampleParm;
    uint32_t enBitDepth;
    uint8_t u8I2SCtlVbit;
    uint32_t bAviInfoFrame;
    uint32_t bAudioInfoFrame;
    uint32_t bEnableSpdInfoFrame;
    uint32_t bEnableMpegInfoFrame;
    uint32_t bDebugFlag;
    uint32_t bHDCPEnable;
    uint32_t b3DEnable;
    uint32_t u83DParam;
    uint32_t enDefaultMode;
};

typedef void (*MPI_HDMI_CALLBACK_FN)(int32_t s32Event, void* pPrivateData);

struct MPI_HDMI_CALLBACK_S {
    MPI_HDMI_CALLBACK_FN pfnHdmiEventCallback;
    void* pPrivateData;
};

int32_t HI_MPI_HDMI_Init(void);
int32_t HI_MPI_HDMI_DeInit(void);
int32_t HI_MPI_HDMI_Open(int32_t s32Id);
int32_t HI_MPI_HDMI_Close(int32_t s32Id);
int32_t HI_MPI_HDMI_Start(int32_t s32Id);
int32_t HI_MPI_HDMI_Stop(int32_t s32Id);
int32_t HI_MPI_HDMI_GetSinkCapability(int32_t s32Id, MPI_HDMI_SINK_CAP_S* pstCap);
int32_t HI_MPI_HDMI_GetAttr(int32_t s32Id, MPI_HDMI_ATTR_S* pstAttr);
int32_t HI_MPI_HDMI_SetAttr(int32_t s32Id, const MPI_HDMI_ATTR_S* pstAttr);
int32_t HI_MPI_HDMI_RegCallbackFunc(int32_t s32Id, const MPI_HDMI_CALLBACK_S* pstCallback);
int32_t HI_MPI_HDMI_Force_GetEDID(int32_t s32Id, MPI_HDMI_EDID_S* pstEdid);
int32_t HI_MPI_HDMI_SetAVMute(int32_t s32Id, uint32_t bAvMute);

// ---- JPEG encoder ----

constexpr int32_t MPI_VENC_MAX_CHN = 16;

// The JPEG part of an encoder channel's attribute.
struct MPI_VENC_ATTR_JPEG_S {
    uint32_t u32MaxPicWidth;
    uint32_t u32MaxPicHeight;
    uint32_t u32BufSize; // the stream buffer, bytes
    uint32_t u32Word3;   // taken as given
    uint32_t u32PicWidth;
    uint32_t u32PicHeight;
    uint32_t u32Word6; // taken as given
};

struct MPI_VENC_CHN_ATTR_S {
    uint32_t enType; // MPI_PT_JPEG, the only type of the stand-in
    MPI_VENC_ATTR_JPEG_S stJpeg;
};

struct MPI_VENC_RECV_PIC_PARAM_S {
    int32_t s32RecvPicNum; // pictures to take, then the channel takes no more
};

struct MPI_VENC_CHN_STAT_S {
    uint32_t u32LeftPics;         // pictures still to be taken
    uint32_t u32LeftStreamBytes;  // bytes in the stream buffer
    uint32_t u32LeftStreamFrames; // encoded pictures waiting to be got
    uint32_t u32CurPacks;         // packs of the next picture to be got, 0 without one
    uint32_t u32LeftRecvPics;
    uint32_t u32LeftEncPics;
};

// One part of an encoded picture: its bytes are u32Len - u32Offset long and
// begin u32Offset bytes after pu8Addr.
struct MPI_VENC_PACK_S {
    const uint8_t* pu8Addr;
    uint32_t u32Len;
    uint32_t u32Offset;
    uint64_t u64PTS;
};

// One encoded picture. The caller gives the pack array and its size; the
// stand-in fills the packs (pointing into its stream buffer, valid until the
// picture is released) and sets the count. The system's snapshot callback
// names this record.
struct VENC_STREAM_S {
    MPI_VENC_PACK_S* pstPack;
    uint32_t u32PackCount;
    uint32_t u32Seq;
};

struct MPI_VENC_STREAM_BUF_INFO_S {
    uint64_t u64PhyAddr;
    const void* pUserAddr;
    uint32_t u32BufSize;
};

int32_t HI_MPI_VENC_CreateChn(int32_t s32Chn, const MPI_VENC_CHN_ATTR_S* pstAttr);
int32_t HI_MPI_VENC_DestroyChn(int32_t s32Chn);
// Refused with MPI_ENOT_PERM while the channel receives (until the stop).
int32_t HI_MPI_VENC_StartRecvPicEx(int32_t s32Chn, const MPI_VENC_RECV_PIC_PARAM_S* pstRecvParam);
int32_t HI_MPI_VENC_StopRecvPic(int32_t s32Chn);
// Drops every picture the channel holds; the channel must not receive.
int32_t HI_MPI_VENC_ResetChn(int32_t s32Chn);
// A descriptor that select() and poll() report readable while an encoded
// picture waits to be got; it belongs to the channel and lives as long.
int32_t HI_MPI_VENC_GetFd(int32_t s32Chn);
int32_t HI_MPI_VENC_Query(int32_t s32Chn, MPI_VENC_CHN_STAT_S* pstStat);
// s32MilliSec: 0 never waits, -1 waits as long as it takes.
int32_t HI_MPI_VENC_GetStream(int32_t s32Chn, VENC_STREAM_S* pstStream, int32_t s32MilliSec);
int32_t HI_MPI_VENC_GetStreamBufInfo(int32_t s32Chn, MPI_VENC_STREAM_BUF_INFO_S* pstInfo);
// Gives the oldest picture got back; its packs are invalid afterwards.
int32_t HI_MPI_VENC_ReleaseStream(int32_t s32Chn, VENC_STREAM_S* pstStream);

// ---- audio output, audio decoder, codec registration ----

constexpr int32_t MPI_AO_MAX_DEV = 2;
constexpr int32_t MPI_AO_MAX_CHN = 2;
constexpr int32_t MPI_ADEC_MAX_CHN = 32;
// Bytes of one stream packet for a decoder channel.
constexpr uint32_t MPI_ADEC_MAX_PACKET = 8192;
// What a decoder may put out in one call: samples per channel, of 16 bits, for
// at most two channels.
constexpr uint32_t MPI_ADEC_MAX_OUT_SAMPLES = 4096;
// Decoders and encoders the registries hold, built-in ones included.
constexpr int32_t MPI_AUDIO_MAX_CODECS = 20;

enum MPI_AUDIO_PAYLOAD_E : uint32_t {
    MPI_PT_G711A = 19,
    MPI_PT_G711U = 20,
    MPI_PT_G726 = 21,
    MPI_PT_AAC = 37,
    MPI_PT_AACLC = 42,
    MPI_PT_ADPCMA = 49,
};

enum MPI_AUDIO_BIT_WIDTH_E : uint32_t {
    MPI_AUDIO_BIT_WIDTH_8 = 0,
    MPI_AUDIO_BIT_WIDTH_16 = 1,
    MPI_AUDIO_BIT_WIDTH_24 = 2,
};

enum MPI_AUDIO_SOUND_MODE_E : uint32_t {
    MPI_AUDIO_SOUND_MODE_MONO = 0,
    MPI_AUDIO_SOUND_MODE_STEREO = 1,
};

struct MPI_AIO_ATTR_S {
    uint32_t enSamplerate; // Hz
    uint32_t enBitwidth;   // MPI_AUDIO_BIT_WIDTH_E
    uint32_t enWorkmode;
    uint32_t enSoundmode; // MPI_AUDIO_SOUND_MODE_E
    uint32_t u32EXFlag;   // taken as given
    uint32_t u32FrmNum;   // frames a channel buffer holds
    uint32_t u32PtNumPerFrm;
    uint32_t u32ChnCnt;
    uint32_t au32Words[2]; // taken as given
};

// A frame of linear PCM. The stand-in copies the samples; the caller's
// buffers are free again when the call returns.
struct MPI_AUDIO_FRAME_S {
    uint32_t enBitwidth;
    uint32_t enSoundmode;
    const void* pVirAddr[2]; // channel 0 (left) and, in stereo, channel 1
    uint64_t u64TimeStamp;
    uint32_t u32Seq;
    uint32_t u32Len; // bytes of each channel
    uint32_t u32PoolId[2];
};

struct MPI_AO_CHN_STATE_S {
    uint32_t u32ChnTotalNum;
    uint32_t u32ChnFreeNum;
    uint32_t u32ChnBusyNum; // frames queued, the one playing included
};

int32_t HI_MPI_AO_SetPubAttr(int32_t s32Dev, const MPI_AIO_ATTR_S* pstAttr);
int32_t HI_MPI_AO_GetPubAttr(int32_t s32Dev, MPI_AIO_ATTR_S* pstAttr);
// Enabling a device sets its audio clock word to the nominal value of its
// rate (host_media.h); the queues then play at the rate the word sets.
int32_t HI_MPI_AO_Enable(int32_t s32Dev);
int32_t HI_MPI_AO_Disable(int32_t s32Dev);
// A device has u32ChnCnt / (sound mode + 1) channels; enabling one that is
// enabled, or disabling one that is not, succeeds.
int32_t HI_MPI_AO_EnableChn(int32_t s32Dev, int32_t s32Chn);
int32_t HI_MPI_AO_DisableChn(int32_t s32Dev, int32_t s32Chn);
// s32MilliSec: 0 never waits for room, -1 waits as long as it takes.
int32_t HI_MPI_AO_SendFrame(int32_t s32Dev, int32_t s32Chn, const MPI_AUDIO_FRAME_S* pstFrame, int32_t s32MilliSec);
// Channels 0 and 1 of a device with attributes can be asked.
int32_t HI_MPI_AO_QueryChnStat(int32_t s32Dev, int32_t s32Chn, MPI_AO_CHN_STATE_S* pstStatus);

enum MPI_ADEC_MODE_E : uint32_t {
    MPI_ADEC_MODE_PACK = 0,   // each packet is decoded on its own
    MPI_ADEC_MODE_STREAM = 1, // packets are one byte stream, cut into frames by the decoder
};

struct MPI_ADEC_CHN_ATTR_S {
    uint32_t enType;     // payload type of a registered or built-in decoder
    uint32_t u32BufSize; // packets the channel buffer holds
    uint32_t enMode;     // MPI_ADEC_MODE_E
    void* pValue;        // the decoder's own attribute, handed to its open
};

struct MPI_AUDIO_STREAM_S {
    const uint8_t* pStream;
    uint32_t u32Len;
    uint64_t u64TimeStamp;
    uint32_t u32Seq;
};

// A decoder registered with the audio decoder. Open runs on the thread that
// creates a channel, decode and frame information on the channel's thread
// "hi_Adec_Dec", close on the thread that destroys the channel. Decode takes
// one frame from the input (advancing the read position and lowering the
// count of bytes left) and puts out up to MPI_ADEC_MAX_OUT_SAMPLES samples of
// each channel: channel 0's, then channel 1's, each *pu32OutLen bytes long.
struct MPI_ADEC_DECODER_S {
    uint32_t enType;
    char aszName[17];
    int32_t (*pfnOpenDecoder)(void* pDecoderAttr, void** ppDecoder);
    int32_t (*pfnDecodeFrm)(void* pDecoder, uint8_t** ppu8InBuf, int32_t* ps32LeftByte, int16_t* ps16OutBuf,
                            uint32_t* pu32OutLen, uint32_t* pu32Chns);
    int32_t (*pfnGetFrmInfo)(void* pDecoder, void* pInfo);
    int32_t (*pfnCloseDecoder)(void* pDecoder);
    int32_t (*pfnResetDecoder)(void* pDecoder);
};

// An encoder registered with the audio encoder (registration only here).
struct MPI_AENC_ENCODER_S {
    uint32_t enType;
    uint32_t u32MaxFrmLen;
    char aszName[17];
    int32_t (*pfnOpenEncoder)(void* pEncoderAttr, void** ppEncoder);
    int32_t (*pfnEncodeFrm)(void* pEncoder, const MPI_AUDIO_FRAME_S* pstData, uint8_t* pu8Outbuf, uint32_t* pu32OutLen);
    int32_t (*pfnCloseEncoder)(void* pEncoder);
};

// Registration refuses a payload type that is taken (G.711, G.726 and ADPCM
// are built in) with MPI_EEXIST.
int32_t HI_MPI_ADEC_RegisterDecoder(int32_t* ps32Handle, const MPI_ADEC_DECODER_S* pstDecoder);
int32_t HI_MPI_AENC_RegisterEncoder(int32_t* ps32Handle, const MPI_AENC_ENCODER_S* pstEncoder);

// The channel's decoder is opened here; its failure is the creation's result.
int32_t HI_MPI_ADEC_CreateChn(int32_t s32Chn, const MPI_ADEC_CHN_ATTR_S* pstAttr);
int32_t HI_MPI_ADEC_DestroyChn(int32_t s32Chn);
// bBlock 0 never waits for room in the channel buffer.
int32_t HI_MPI_ADEC_SendStream(int32_t s32Chn, const MPI_AUDIO_STREAM_S* pstStream, uint32_t bBlock);
