// Host side of the media platform stand-in: what a PC has in place of the
// box's HDMI cable and display, and what tests read back.
//
// - The screen: what the display on the transceiver's first output shows:
//   the picture video output device 0 shows, with the on-screen graphics
//   layer blended over it as the HDMI output carries both, or black while
//   that output's TMDS is off; written to "$RX_ROOT/.host/screen.png" (a
//   temporary file renamed into place, at most once a second while the
//   picture, the layer or the display's signal changes) so that a person
//   running the decoder on a PC can look at it; tests grab it directly.
// - The HDMI sink at the end of the cable: none, an HDMI display or a DVI
//   display, with the EDID bytes it answers with.
// - The speakers: what the audio outputs play, written on request to WAV
//   files "$RX_ROOT/.host/ao0.wav" and "ao1.wav".
// - Read-back of the units' state, so that tests see the real effect of the
//   media layer's calls, and a fault switch that makes a named platform call
//   fail with a given code (for the error paths a healthy platform never takes).
#pragma once

#include "platform/media/mpi.h"

#include <cstdint>
#include <string>
#include <vector>

// ---- screen ----

struct HOST_SCREEN_S {
    uint32_t u32Width; // 0 while the device or its layer is off
    uint32_t u32Height;
    std::vector<uint8_t> rgb; // width x height RGB triples, row by row
    int64_t s64Pts;           // time stamp of the last picture shown, -1 none
    uint32_t u32Pictures;     // pictures shown since the device was enabled
};

// What output device `s32Dev` shows now (device 0 as its display sees it:
// the graphics layer over its picture, all black while the transceiver's
// first output has its TMDS off). -1 for a bad device number.
int HOST_Media_ScreenGrab(int32_t s32Dev, HOST_SCREEN_S* pstScreen);
// Writes what the device shows as a PNG file at a box path (temporary file
// and rename). 0 or -1.
int HOST_Media_ScreenSavePng(int32_t s32Dev, const std::string& boxPath);

// Packed RGB24 rows as a JPEG file, compressed as the snapshot encoder does
// (for pictures a test or a tool makes). False when it fails.
bool HOST_Media_EncodeJpeg(const uint8_t* pu8Rgb, uint32_t u32Width, uint32_t u32Height, std::vector<uint8_t>* out);

// ---- HDMI sink ----

enum HOST_HDMI_SINK_E { HOST_HDMI_SINK_NONE, HOST_HDMI_SINK_HDMI, HOST_HDMI_SINK_DVI };

// Plugs in (or pulls, with NONE) a sink. Its EDID is `edid` (at most 512
// bytes); a sink without EDID bytes never answers an EDID read. While the
// transmitter is initialised, attaching raises event 16 and pulling event 17
// on "HI_HDMI_Event"; a new sink in place of another raises 16 again.
void HOST_Media_HdmiSetSink(HOST_HDMI_SINK_E enSink, const std::vector<uint8_t>& edid = {});

struct HOST_HDMI_STATE_S {
    int bInit;
    int bOpen;
    int bStarted;
    int bAvMute;
    int bCallback;               // a callback is registered
    uint32_t u32Starts;          // successful starts since the process began
    uint32_t u32EventsDelivered; // events handed to a callback
    uint32_t u32EdidReads;       // EDID reads asked for
    MPI_HDMI_ATTR_S stAttr;      // the transmitter's attributes now
};
HOST_HDMI_STATE_S HOST_Media_HdmiState(void);

// ---- state read-back ----

struct HOST_VB_STATE_S {
    int bVbInit;
    int bSysInit;
    int bVbConfigured;
    MPI_VB_CONF_S stConf;
    MPI_SYS_CONF_S stSysConf;
    int abModInit[MPI_VB_MAX_USERS];
    int abModConfigured[MPI_VB_MAX_USERS];
    MPI_VB_CONF_S astModConf[MPI_VB_MAX_USERS];
};
HOST_VB_STATE_S HOST_Media_VbState(void);

struct HOST_VDEC_STATE_S {
    int bExists;
    int bReceiving;
    uint32_t u32Resets;
    uint32_t u32DisplayMode;
    uint32_t u32Rotate;
    MPI_VDEC_CHN_ATTR_S stAttr;
    MPI_VDEC_CHN_STATUS_S stStatus;
};
HOST_VDEC_STATE_S HOST_Media_VdecState(int32_t s32Chn);

struct HOST_VPSS_CHN_STATE_S {
    int bEnabled;
    MPI_VPSS_CHN_ATTR_S stAttr;
    MPI_VPSS_CHN_MODE_S stMode;
};

struct HOST_VPSS_STATE_S {
    int bExists;
    int bStarted;
    uint32_t u32Resets;
    MPI_VPSS_GRP_ATTR_S stAttr;
    MPI_VPSS_CROP_S stCrop;
    MPI_VPSS_PRESCALE_S stPreScale;
    HOST_VPSS_CHN_STATE_S astChn[MPI_VPSS_MAX_CHN];
};
HOST_VPSS_STATE_S HOST_Media_VpssState(int32_t s32Grp);

struct HOST_VO_CHN_STATE_S {
    int bEnabled;
    int bPaused;
    int bShowing; // holds a picture
    MPI_VO_CHN_ATTR_S stAttr;
};

struct HOST_VO_STATE_S {
    int bPubSet;
    int bEnabled;
    int bLayerSet;
    int bLayerEnabled;
    MPI_VO_PUB_ATTR_S stPub;
    MPI_VO_LAYER_ATTR_S stLayer;
    MPI_VO_HDMI_PARAM_S stHdmiParam;
    HOST_VO_CHN_STATE_S astChn[MPI_VO_MAX_CHN];
};
HOST_VO_STATE_S HOST_Media_VoState(int32_t s32Dev);

struct HOST_VENC_STATE_S {
    int bExists;
    int bReceiving;
    int32_t s32LeftPics; // pictures the channel still takes
    uint32_t u32Encoded; // pictures encoded since the channel was made
    uint32_t u32Dropped; // pictures that found the stream buffer full
    uint32_t u32Ready;   // encoded pictures not got yet
    uint32_t u32Taken;   // pictures got and not released yet
    uint32_t u32Resets;
    MPI_VENC_CHN_ATTR_S stAttr;
    std::vector<uint8_t> lastJpeg; // the JPEG file of the last picture encoded
};
HOST_VENC_STATE_S HOST_Media_VencState(int32_t s32Chn);

// ---- audio ----

// The audio clock words of output devices 0 and 1 in the register space.
// A device plays at its rate times word / nominal word of that rate (rates
// with a nominal word: 48000 0x200000, 44100 0x1D6666, 32000 and 16000
// 0x155555; other rates play unscaled, as does a word of 0). Enabling a
// device writes the nominal word.
constexpr uint32_t HOST_AO_CLOCK_WORD[MPI_AO_MAX_DEV] = {0x13040140, 0x13040148};

struct HOST_AO_CHN_STATE_S {
    int bEnabled;
    uint32_t u32Enables;  // successful enable calls since the process began
    uint32_t u32Disables; // successful disable calls
    uint32_t u32Busy;     // frames queued now, the one playing included
    uint32_t u32Played;   // frames played to the end
    uint64_t u64Samples;  // samples of each channel played
};

struct HOST_AO_STATE_S {
    int bPubSet;
    int bEnabled;
    uint32_t u32PubSets; // attributes accepted since the process began
    MPI_AIO_ATTR_S stAttr;
    double dRateHz; // the rate the device plays at now (0 while off)
    HOST_AO_CHN_STATE_S astChn[MPI_AO_MAX_CHN];
};
HOST_AO_STATE_S HOST_Media_AoState(int32_t s32Dev);

// Stops a device's clock (true) or lets it run again (false), so that tests
// can fill the queues.
void HOST_Media_AoHold(int32_t s32Dev, bool bHold);

// Writes what channel 0 of the device plays to "$RX_ROOT/.host/ao<dev>.wav"
// (16-bit PCM at the device's rate, its channel count), from now until
// recording is switched off; the header is kept up to date after each frame.
// The file starts afresh when recording starts and when the device comes up
// with another rate or channel count. 0, or -1 for a bad device number or a
// file that cannot be written.
int HOST_Media_AoRecord(int32_t s32Dev, bool bOn);

struct HOST_ADEC_STATE_S {
    int bExists;
    MPI_ADEC_CHN_ATTR_S stAttr;
    uint32_t u32Packets;     // packets taken since the channel was made
    uint32_t u32LeftPackets; // packets waiting in the buffer
    uint32_t u32Frames;      // frames decoded
    uint32_t u32Errors;      // decoder failures that took input
    int32_t s32LastError;    // the decoder's last failure
    uint32_t au32FrmInfo[8]; // the decoder's frame information after its last frame
};
HOST_ADEC_STATE_S HOST_Media_AdecState(int32_t s32Chn);

// Holds a decoder channel's thread off its buffer, as a busy decoder would.
void HOST_Media_AdecHold(int32_t s32Chn, bool bHold);

// Payload types and names of the registered decoders and encoders, built-in
// ones first.
struct HOST_AUDIO_CODEC_S {
    uint32_t enType;
    std::string name;
};
std::vector<HOST_AUDIO_CODEC_S> HOST_Media_AdecDecoders(void);
std::vector<HOST_AUDIO_CODEC_S> HOST_Media_AencEncoders(void);

// The AAC library stand-in (aac_lib.h): the next frame it decodes reports
// this channel count and total of output samples in its frame information,
// as a stream with other framing would.
void HOST_Media_AacOverrideNextFrame(int32_t s32Channels, int32_t s32OutSamples);

// The source bound to `dest`; false when none is.
bool HOST_Media_BindSource(const MPI_BIND_CHN_S& dest, MPI_BIND_CHN_S* pstSrc);

// ---- settings and faults ----

// Holds a decoder channel's thread off its stream buffer (true) or lets it
// go on (false), as a busy decoder would, so that tests can fill the buffer.
void HOST_Media_VdecHold(int32_t s32Chn, bool bHold);

// Decoder threads of libavcodec per decoder channel, for channels made from
// now on. The default, 1, decodes on the channel's own thread alone, which
// keeps far ahead of any stream the box receives; more threads are for
// measuring.
void HOST_Media_SetDecodeThreads(int s32Threads);

// Makes the next `s32Count` calls of the platform function named `name`
// (as "HI_MPI_VPSS_GetChnAttr") fail with `u32Code`; -1 for every call until
// HOST_Media_ClearFaults.
void HOST_Media_FailCall(const char* name, uint32_t u32Code, int32_t s32Count = 1);
void HOST_Media_ClearFaults(void);

// Records the name of every platform call (as "HI_MPI_VO_PauseChn") made
// from now on, by any thread, in the order made, until switched off; both
// start the record afresh. HOST_Media_CallTrace hands the record over and
// empties it.
void HOST_Media_TraceCalls(bool bOn);
std::vector<std::string> HOST_Media_CallTrace(void);

// Takes everything down, as at power-on: units, binds, pools, the HDMI
// transmitter and its thread, the scripted sink, the registered audio codecs,
// the audio recordings, the faults and the call trace. Every thread of the
// stand-in has ended when it returns.
void HOST_Media_Reset(void);
