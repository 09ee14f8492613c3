// The AAC adapter: the SoC maker's AAC library in the form of the media
// platform's external decoder (open, decode one frame, frame information,
// close, reset), registered with the audio decoder under payload types 37
// ("Aac") and 42 ("Aaclc"); and an encoder half in the same form that nothing
// registers.
//
// The operations are called by the platform: open on the thread that
// creates the decoder channel, decode and frame information on the
// platform's decoder thread "hi_Adec_Dec", close on the thread that destroys
// the channel. They print to standard output, not to the system's log, hold
// no state of the system and take no lock; each decoder object serves one
// channel. A null pointer argument is a programming error of the caller and
// ends the process.
#pragma once

#include "platform/media/aac_lib.h"
#include "platform/media/mpi.h"

#include <cstdint>

// The platform's audio decoder and encoder codes the adapter returns.
constexpr int32_t ADEC_AAC_ERR_ATTR = static_cast<int32_t>(MPI_ERR_CODE(MPI_MOD_ADEC, 0x03));
constexpr int32_t ADEC_AAC_ERR_NOMEM = static_cast<int32_t>(MPI_ERR_CODE(MPI_MOD_ADEC, 0x0C));
constexpr int32_t ADEC_AAC_ERR_DECODER = static_cast<int32_t>(MPI_ERR_CODE(MPI_MOD_ADEC, 0x40));
constexpr int32_t ADEC_AAC_ERR_NO_SYNC = static_cast<int32_t>(MPI_ERR_CODE(MPI_MOD_ADEC, 0x41));
constexpr int32_t AENC_AAC_ERR_ATTR = static_cast<int32_t>(MPI_ERR_CODE(MPI_MOD_AENC, 0x03));
constexpr int32_t AENC_AAC_ERR_NULL = static_cast<int32_t>(MPI_ERR_CODE(MPI_MOD_AENC, 0x06));
constexpr int32_t AENC_AAC_ERR_NOMEM = static_cast<int32_t>(MPI_ERR_CODE(MPI_MOD_AENC, 0x0C));

// The decoder's attribute word: the AAC transport type (AAC_TRANS_TYPE_E,
// 0 ADTS as the stream's depacketiser puts in front of every frame).
struct ADEC_ATTR_AAC_S {
    int32_t enTransType;
};

// What the decoder's frame information gives the platform.
struct ADEC_AAC_FRAME_INFO_S {
    int32_t s32SampleRate; // of the output
    int32_t s32BitRate;
    int32_t s32Profile;
    int32_t s32TnsUsed;
    int32_t s32PnsUsed;
};

// The encoder's attribute.
struct AENC_ATTR_AAC_S {
    int32_t enAACType; // AAC_CODER_FORMAT_E
    int32_t s32BitRate;
    int32_t s32SampleRate;
    int32_t enBitWidth;  // MPI_AUDIO_BIT_WIDTH_E; 16 bits only
    int32_t enSoundMode; // MPI_AUDIO_SOUND_MODE_E
    int32_t enTransType; // AAC_TRANS_TYPE_E
    int32_t s32BandWidth;
};

// Registers {37, "Aac"} and {42, "Aaclc"} with the audio decoder, stopping at
// the first refusal. 0 or the platform's code.
int32_t HI_MPI_ADEC_AacInit(void);
// The same for the encoder half; nothing calls it.
int32_t HI_MPI_AENC_AacInit(void);

// The registered decoder operations (MPI_ADEC_DECODER_S).
int32_t OpenAACDecoder(void* pDecoderAttr, void** ppDecoder);
int32_t DecodeAACFrm(void* pDecoder, uint8_t** ppu8InBuf, int32_t* ps32LeftByte, int16_t* ps16OutBuf,
                     uint32_t* pu32OutLen, uint32_t* pu32Chns);
int32_t GetAACFrmInfo(void* pDecoder, void* pInfo);
int32_t CloseAACDecoder(void* pDecoder);
int32_t ResetAACDecoder(void* pDecoder);

// The encoder half (MPI_AENC_ENCODER_S) and its checks.
int32_t AencCheckAACAttr(const AENC_ATTR_AAC_S* pstAttr);
int32_t AencAACCheckConfig(const AAC_ENC_CONFIG_S* pstConfig);
int32_t OpenAACEncoder(void* pEncoderAttr, void** ppEncoder);
int32_t EncodeAACFrm(void* pEncoder, const MPI_AUDIO_FRAME_S* pstData, uint8_t* pu8Outbuf, uint32_t* pu32OutLen);
int32_t CloseAACEncoder(void* pEncoder);
