// Host stand-in of the SoC maker's AAC library, which the system reaches only
// through its AAC adapter (Media/audio_aac_adp.h).
//
// The decoder takes ADTS frames (transport type 0; the library's other two
// transport types are not in the stand-in, whose open refuses them) and
// decodes them with libavcodec's AAC decoder into 16-bit samples, at most two
// channels of at most 2048 samples each, channel 0's samples first, then
// channel 1's. The encoder makes AAC-LC frames with libavcodec's AAC encoder;
// the other coder formats are not in the stand-in.
//
// A handle serves one thread at a time; different handles are independent.
// The host's fault switch (host_media.h) reaches AACInitDecoder, AACDecodeFrame
// and AACEncoderOpen by name.
#pragma once

#include <cstdint>

// Results of the stand-in's operations besides 0.
enum AAC_LIB_ERR_E : int32_t {
    AAC_ERR_NO_SYNC = -1,       // no ADTS header in what is left
    AAC_ERR_NEED_MORE = -2,     // the frame at the read position is not whole yet; nothing taken
    AAC_ERR_BAD_HEADER = -3,    // the header at the read position is not an ADTS header; one byte taken
    AAC_ERR_DECODE = -4,        // the frame did not decode; the frame is taken
    AAC_ERR_CHANNELS = -5,      // more than two channels; the frame is taken
    AAC_ERR_NOT_SUPPORTED = -6, // a coder format or transport type the stand-in does not have
    AAC_ERR_PARAM = -7,         // a null argument or a value out of range
    AAC_ERR_NO_MEMORY = -8,
};

enum AAC_TRANS_TYPE_E : int32_t {
    AAC_TRANS_TYPE_ADTS = 0,
    AAC_TRANS_TYPE_LOAS = 1,
    AAC_TRANS_TYPE_RAW = 2,
};

enum AAC_CODER_FORMAT_E : int32_t {
    AAC_CODER_AACLC = 0,
    AAC_CODER_EAAC = 1,
    AAC_CODER_EAACPLUS = 2,
    AAC_CODER_AACLD = 3,
    AAC_CODER_AACELD = 4,
};

// Samples per channel the decoder puts out at most, and channels.
constexpr int32_t AAC_MAX_OUT_SAMPLES = 2048;
constexpr int32_t AAC_MAX_OUT_CHANNELS = 2;

// What the last decoded frame was: nine words.
struct AAC_FRAME_INFO_S {
    int32_t s32BitRate;        // bits per second of the frame
    int32_t s32Channels;       // channels put out
    int32_t s32CoreSampleRate; // the rate in the header
    int32_t s32OutSampleRate;  // the rate put out (twice the core with SBR)
    int32_t s32BitsPerSample;  // 16
    int32_t s32OutSamples;     // samples put out, all channels together
    int32_t s32Profile;        // the header's profile (object type - 1)
    int32_t s32TnsUsed;
    int32_t s32PnsUsed;
};

struct AAC_DECODER_S;
typedef AAC_DECODER_S* AAC_DECODER_H;

// Null when the transport type is not one the stand-in decodes, or on failure.
AAC_DECODER_H AACInitDecoder(int32_t enTransType);
void AACFreeDecoder(AAC_DECODER_H hDecoder);
// Moves the read position to the next ADTS header and returns the bytes
// skipped; without one, skips what cannot start one and returns
// AAC_ERR_NO_SYNC.
int32_t AACDecodeFindSyncHeader(AAC_DECODER_H hDecoder, uint8_t** ppu8Buf, int32_t* ps32BytesLeft);
// Decodes the frame at the read position into `ps16Out` (room for
// AAC_MAX_OUT_CHANNELS x AAC_MAX_OUT_SAMPLES samples) and takes it; 0 or an
// AAC_LIB_ERR_E.
int32_t AACDecodeFrame(AAC_DECODER_H hDecoder, uint8_t** ppu8Buf, int32_t* ps32BytesLeft, int16_t* ps16Out);
void AACGetLastFrameInfo(AAC_DECODER_H hDecoder, AAC_FRAME_INFO_S* pstInfo);

// Encoder configuration.
struct AAC_ENC_CONFIG_S {
    int32_t enCoderFormat; // AAC_CODER_FORMAT_E
    int32_t s32Quality;    // 0 (best) to 3
    int32_t s32BitsPerSample;
    int32_t s32SampleRate;
    int32_t s32BitRate;
    int32_t s32ChannelsIn;
    int32_t s32ChannelsOut;
    int32_t s32BandWidth; // Hz; 0 lets the encoder choose
    int32_t enTransType;  // AAC_TRANS_TYPE_E
};

struct AAC_ENCODER_S;
typedef AAC_ENCODER_S* AAC_ENCODER_H;

// AAC-LC, 16 bits, 48000 Hz, 128000 bit/s, stereo, ADTS.
int32_t AACInitDefaultConfig(AAC_ENC_CONFIG_S* pstConfig);
int32_t AACEncoderOpen(AAC_ENCODER_H* phEncoder, const AAC_ENC_CONFIG_S* pstConfig);
// Encodes 1024 interleaved samples per channel. The encoder looks one frame
// ahead: the first call puts out nothing (0 bytes) and each later call the
// frame before. `pu8Out` has room for 1536 bytes per channel.
int32_t AACEncoderFrame(AAC_ENCODER_H hEncoder, const int16_t* ps16Input, uint8_t* pu8Out, int32_t* ps32OutBytes);
int32_t AACEncoderClose(AAC_ENCODER_H hEncoder);
