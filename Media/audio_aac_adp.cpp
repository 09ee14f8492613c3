// The AAC adapter (see audio_aac_adp.h).
//
// Decoder object: the library's handle and the transport type it was opened
// with. A reset that cannot make a new handle leaves none; the object then
// refuses to decode and to report, never handing the missing handle to the
// library, and a later reset may make one again.
//
// Prints go to standard output in the "[Func]:... [Line]:... [Info]:..." form.
// Those of the decode path are caused by the stream, which comes from the
// network, so each of their call sites is rate-limited.
#include "Media/audio_aac_adp.h"

#include "core/main_log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

// The largest encoded frame length the encoder half declares to the platform when register_encoder
// registers it.
constexpr uint32_t kMaxEncodedFrame = 1536;

// The caller passes the function name instead of the macro using __func__, so that
// AencAACCheckConfig's lambda can print its enclosing function's name rather than the lambda's
// operator name. __LINE__ is the line where the macro is used.
#define AAC_PRINT(func, text) printf("[Func]:%s [Line]:%d [Info]:%s\n", func, __LINE__, text)

// AAC_PRINT at a call site whose cause is outside input.
#define AAC_PRINT_LIMITED(text)                                                                                        \
    do {                                                                                                               \
        static MAIN_LOG_LIMIT_S s_stPrintLimit;                                                                        \
        if (MAIN_Log_Admit(&s_stPrintLimit))                                                                           \
            AAC_PRINT(__func__, text);                                                                                 \
    } while (0)

// Flushes stdout before std::_Exit because _Exit ends the process without flushing stdio buffers,
// running destructors or calling atexit handlers. Without the flush, the assertion text could be
// lost.
#define AAC_ASSERT(cond)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            printf("\nASSERT failed at:\n  >File name: %s\n  >Function : %s\n  >Line No. : %d\n  >Condition: %s\n",    \
                   "Media/audio_aac_adp", __func__, __LINE__, #cond);                                                  \
            fflush(stdout);                                                                                            \
            std::_Exit(-1);                                                                                            \
        }                                                                                                              \
    } while (0)

// The object the decoder operations receive as void*. ResetAACDecoder reopens the library with
// enTransType, so the transport chosen at open survives every reset.
struct AacDecoder {
    // Null only after a reset whose AACInitDecoder failed. DecodeAACFrm and GetAACFrmInfo test it
    // before any library call.
    AAC_DECODER_H hLib;
    int32_t enTransType;
};

// The object the encoder operations receive. The attribute is copied in so that EncodeAACFrm can
// check each frame against the sound mode and coder type given at open.
struct AacEncoder {
    AAC_ENCODER_H hLib;
    AENC_ATTR_AAC_S stAttr;
};

// Accepts every transport value from ADTS to RAW inclusive. The value is not compared with what
// the stream actually carries.
int32_t AdecCheckAACAttr(const ADEC_ATTR_AAC_S& stAttr)
{
    if (stAttr.enTransType < AAC_TRANS_TYPE_ADTS || stAttr.enTransType > AAC_TRANS_TYPE_RAW) {
        AAC_PRINT(__func__, "invalid enTransType for AAC decoder");
        return ADEC_AAC_ERR_ATTR;
    }
    return 0;
}

// Fills the platform's decoder record with this file's five operations and returns the platform's
// result. snprintf truncates a long name to the field and always terminates it. The handle the
// platform writes back is not kept.
int32_t register_decoder(uint32_t enType, const char* pszName)
{
    MPI_ADEC_DECODER_S stDec{};
    stDec.enType = enType;
    snprintf(stDec.aszName, sizeof stDec.aszName, "%s", pszName);
    stDec.pfnOpenDecoder = OpenAACDecoder;
    stDec.pfnDecodeFrm = DecodeAACFrm;
    stDec.pfnGetFrmInfo = GetAACFrmInfo;
    stDec.pfnCloseDecoder = CloseAACDecoder;
    stDec.pfnResetDecoder = ResetAACDecoder;
    int32_t s32Handle = 0;
    return HI_MPI_ADEC_RegisterDecoder(&s32Handle, &stDec);
}

// The same for the encoder record. It has three operations (no reset or frame information) and a
// declared maximum frame length.
int32_t register_encoder(uint32_t enType, const char* pszName)
{
    MPI_AENC_ENCODER_S stEnc{};
    stEnc.enType = enType;
    stEnc.u32MaxFrmLen = kMaxEncodedFrame;
    snprintf(stEnc.aszName, sizeof stEnc.aszName, "%s", pszName);
    stEnc.pfnOpenEncoder = OpenAACEncoder;
    stEnc.pfnEncodeFrm = EncodeAACFrm;
    stEnc.pfnCloseEncoder = CloseAACEncoder;
    int32_t s32Handle = 0;
    return HI_MPI_AENC_RegisterEncoder(&s32Handle, &stEnc);
}

// The encoder's limits per coder format: its sample rates and its bit rates
// by channel count, with the rate a caller is advised to take.
struct BitRates {
    int32_t s32Min;
    int32_t s32Max;
    int32_t s32Recommended;
};

// One row per coder format: a printable name for refusal messages, the accepted sample rates in
// Hz, and whether one channel is allowed.
struct CoderLimits {
    const char* pszName;
    std::vector<int32_t> rates;
    bool bMono; // mono is possible
};

// Callers must check the range first. AencAACCheckConfig rejects formats outside AACLC to AACELD
// before it calls this.
const CoderLimits& limits_of(int32_t enFormat)
{
    // A function-local static, built once on the first call. The rows are in the order AACLC,
    // EAAC, EAACPLUS, AACLD, AACELD, and the format value picks a row by position.
    static const CoderLimits s_astLimits[] = {
        {"AACLC", {8000, 16000, 22050, 24000, 32000, 44100, 48000}, true},
        {"EAAC", {16000, 22050, 24000, 32000, 44100, 48000}, true},
        {"EAACPLUS", {16000, 22050, 24000, 32000, 44100, 48000}, false},
        {"AACLD", {16000, 22050, 24000, 32000, 44100, 48000}, true},
        {"AACELD", {16000, 22050, 24000, 32000, 44100, 48000}, true},
    };
    // Returns a reference into the static table, so it stays valid for the whole process.
    return s_astLimits[enFormat];
}

// AAC-LC scales with the sample rate (48000 to 288000 bit/s mono and to
// 320000 stereo at 48000 Hz); the others have fixed ranges.
BitRates bit_rates(int32_t enFormat, int32_t s32Rate, bool bStereo)
{
    // For AACLC the lowest bit rate equals the sample rate. Example at 8000 Hz: mono allows 8000
    // to min(48000, 288000) = 48000 and advises 16000. Stereo allows up to 96000 and advises 8000
    // * 8 / 3 = 21333 (integer division).
    switch (enFormat) {
    case AAC_CODER_AACLC: {
        int32_t s32Max = bStereo ? std::min(s32Rate * 12, 320000) : std::min(s32Rate * 6, 288000);
        // The multiplication by 8 comes before the division by 3, so only the final result is
        // truncated. The advice is then capped at the maximum. At 48000 Hz stereo that gives
        // 128000, under the 320000 cap.
        int32_t s32Rec = bStereo ? s32Rate * 8 / 3 : s32Rate * 2;
        return BitRates{s32Rate, s32Max, std::min(s32Rec, s32Max)};
    }
    case AAC_CODER_EAAC:
        return bStereo ? BitRates{24000, 128000, 48000} : BitRates{16000, 64000, 32000};
    // EAACPLUS has a single range because AencCheckAACAttr admits it only in stereo.
    case AAC_CODER_EAACPLUS:
        return BitRates{16000, 64000, 32000};
    default:
        // Covers AACLD, AACELD and any other value that reaches here.
        return bStereo ? BitRates{32000, 320000, 128000} : BitRates{16000, 256000, 64000};
    }
}

// Samples of each channel one frame of the coder format holds.
uint32_t frame_samples(int32_t enFormat)
{
    // EncodeAACFrm refuses any frame whose per-channel sample count differs from this value for
    // the encoder's format.
    switch (enFormat) {
    case AAC_CODER_AACLC:
        return 1024;
    case AAC_CODER_EAAC:
    case AAC_CODER_EAACPLUS:
        return 2048;
    default:
        return 512;
    }
}

} // namespace

// Registers both payload types, stopping at the first refusal. If the second registration fails,
// the first stays registered and its code is returned.
int32_t HI_MPI_ADEC_AacInit(void)
{
    if (int32_t s32Ret = register_decoder(MPI_PT_AAC, "Aac"))
        return s32Ret;
    return register_decoder(MPI_PT_AACLC, "Aaclc");
}

int32_t HI_MPI_AENC_AacInit(void)
{
    if (int32_t s32Ret = register_encoder(MPI_PT_AAC, "Aac"))
        return s32Ret;
    return register_encoder(MPI_PT_AACLC, "Aaclc");
}

int32_t OpenAACDecoder(void* pDecoderAttr, void** ppDecoder)
{
    AAC_ASSERT(pDecoderAttr != NULL);
    AAC_ASSERT(ppDecoder != NULL);
    // Copies the attribute, so nothing later depends on the caller's buffer.
    const ADEC_ATTR_AAC_S stAttr = *static_cast<const ADEC_ATTR_AAC_S*>(pDecoderAttr);
    if (int32_t s32Ret = AdecCheckAACAttr(stAttr)) {
        printf("[Func]:%s [Line]:%d s32Ret:0x%x.#########\n", __func__, __LINE__, static_cast<unsigned>(s32Ret));
        return s32Ret;
    }
    // The nothrow form turns allocation failure into ADEC_AAC_ERR_NOMEM instead of an exception.
    // The handle starts null until the library opens.
    auto* pstDec = new (std::nothrow) AacDecoder{nullptr, stAttr.enTransType};
    if (pstDec == nullptr) {
        AAC_PRINT(__func__, "no memory");
        return ADEC_AAC_ERR_NOMEM;
    }
    pstDec->hLib = AACInitDecoder(stAttr.enTransType);
    // On a failed library open the object is freed and *ppDecoder is left untouched, so the caller
    // gets no object to close.
    if (pstDec->hLib == nullptr) {
        delete pstDec;
        AAC_PRINT(__func__, "AACInitDecoder failed");
        return ADEC_AAC_ERR_DECODER;
    }
    *ppDecoder = pstDec;
    return 0;
}

// The path is: handle check, sync search, one frame decoded, then the library's frame information
// to validate the size and fill the outputs. *pu32Chns is 1 on every failure return.
int32_t DecodeAACFrm(void* pDecoder, uint8_t** ppu8InBuf, int32_t* ps32LeftByte, int16_t* ps16OutBuf,
                     uint32_t* pu32OutLen, uint32_t* pu32Chns)
{
    AAC_ASSERT(pDecoder != NULL);
    AAC_ASSERT(ppu8InBuf != NULL);
    AAC_ASSERT(ps32LeftByte != NULL);
    AAC_ASSERT(ps16OutBuf != NULL);
    AAC_ASSERT(pu32OutLen != NULL);
    AAC_ASSERT(pu32Chns != NULL);
    auto* pstDec = static_cast<AacDecoder*>(pDecoder);
    *pu32Chns = 1;
    if (pstDec->hLib == nullptr) {
        AAC_PRINT_LIMITED("aac decoder failed!");
        return ADEC_AAC_ERR_DECODER;
    }
    // The input pointer and remaining count are passed by address to both library calls, so the
    // caller sees them as the library leaves them.
    if (AACDecodeFindSyncHeader(pstDec->hLib, ppu8InBuf, ps32LeftByte) < 0) {
        AAC_PRINT_LIMITED("AAC decoder can't find sync header");
        return ADEC_AAC_ERR_NO_SYNC;
    }
    int32_t s32Ret = AACDecodeFrame(pstDec->hLib, ppu8InBuf, ps32LeftByte, ps16OutBuf);
    if (s32Ret != 0) {
        // A frame that is not whole yet waits for the next packet: not worth a line.
        if (s32Ret != AAC_ERR_NEED_MORE) {
            char text[64];
            snprintf(text, sizeof text, "aac decoder failed!, s32Ret:0x%x", static_cast<unsigned>(s32Ret));
            AAC_PRINT_LIMITED(text);
        }
        return s32Ret;
    }
    AAC_FRAME_INFO_S stInfo{};
    AACGetLastFrameInfo(pstDec->hLib, &stInfo);
    // A reported channel count of 0 counts as 1, which also keeps the next division from dividing
    // by zero.
    int32_t s32Chns = stInfo.s32Channels == 0 ? 1 : stInfo.s32Channels;
    // s32OutSamples spans all channels. For example, 2048 stereo gives 1024 per channel, and
    // *pu32OutLen becomes 1024 * 2 = 2048 bytes of 16-bit samples.
    int32_t s32Samples = stInfo.s32OutSamples / s32Chns;
    // Only the three frame sizes frame_samples knows are accepted; any other count is reported as
    // a decoder failure.
    if (s32Samples != 512 && s32Samples != 1024 && s32Samples != 2048) {
        AAC_PRINT_LIMITED("aac decoder failed!");
        return ADEC_AAC_ERR_DECODER;
    }
    *pu32Chns = static_cast<uint32_t>(s32Chns);
    *pu32OutLen = static_cast<uint32_t>(s32Samples) * 2;
    return 0;
}

// Refuses without a handle. Otherwise it copies five fields of the library's last frame
// information, in declaration order, into the platform's record.
int32_t GetAACFrmInfo(void* pDecoder, void* pInfo)
{
    AAC_ASSERT(pDecoder != NULL);
    AAC_ASSERT(pInfo != NULL);
    auto* pstDec = static_cast<AacDecoder*>(pDecoder);
    if (pstDec->hLib == nullptr)
        return ADEC_AAC_ERR_DECODER;
    AAC_FRAME_INFO_S stInfo{};
    AACGetLastFrameInfo(pstDec->hLib, &stInfo);
    *static_cast<ADEC_AAC_FRAME_INFO_S*>(pInfo) = ADEC_AAC_FRAME_INFO_S{
        stInfo.s32OutSampleRate, stInfo.s32BitRate, stInfo.s32Profile, stInfo.s32TnsUsed, stInfo.s32PnsUsed};
    return 0;
}

// Works whether or not a reset left a handle. The object must not be used after this returns.
int32_t CloseAACDecoder(void* pDecoder)
{
    AAC_ASSERT(pDecoder != NULL);
    auto* pstDec = static_cast<AacDecoder*>(pDecoder);
    if (pstDec->hLib != nullptr)
        AACFreeDecoder(pstDec->hLib);
    delete pstDec;
    return 0;
}

// Frees the old handle before making a new one. If AACInitDecoder fails, hLib stays null: decode
// and frame information refuse, while close and a later reset still work.
int32_t ResetAACDecoder(void* pDecoder)
{
    AAC_ASSERT(pDecoder != NULL);
    auto* pstDec = static_cast<AacDecoder*>(pDecoder);
    if (pstDec->hLib != nullptr)
        AACFreeDecoder(pstDec->hLib);
    pstDec->hLib = AACInitDecoder(pstDec->enTransType);
    if (pstDec->hLib == nullptr) {
        AAC_PRINT(__func__, "AACResetDecoder failed");
        return ADEC_AAC_ERR_DECODER;
    }
    return 0;
}

// Checks only width, sound mode and transport. Sample rate, bit rate and bandwidth are left to
// AencAACCheckConfig.
int32_t AencCheckAACAttr(const AENC_ATTR_AAC_S* pstAttr)
{
    AAC_ASSERT(pstAttr != NULL);
    if (pstAttr->enBitWidth != MPI_AUDIO_BIT_WIDTH_16) {
        AAC_PRINT(__func__, "invalid bitwidth for AAC encoder");
        return AENC_AAC_ERR_ATTR;
    }
    // Sound mode must be mono or stereo, and EAACPLUS additionally requires stereo.
    if ((pstAttr->enSoundMode != MPI_AUDIO_SOUND_MODE_MONO && pstAttr->enSoundMode != MPI_AUDIO_SOUND_MODE_STEREO) ||
        (pstAttr->enAACType == AAC_CODER_EAACPLUS && pstAttr->enSoundMode != MPI_AUDIO_SOUND_MODE_STEREO)) {
        AAC_PRINT(__func__, "invalid sound mode for AAC encoder");
        return AENC_AAC_ERR_ATTR;
    }
    if ((pstAttr->enAACType == AAC_CODER_AACLD || pstAttr->enAACType == AAC_CODER_AACELD) &&
        pstAttr->enTransType == AAC_TRANS_TYPE_ADTS) {
        AAC_PRINT(__func__, "AACLD or AACELD not support AAC_TRANS_TYPE_ADTS");
        return AENC_AAC_ERR_ATTR;
    }
    return 0;
}

// Checks in a fixed order and reports only the first violation. Each branch writes text before
// calling refuse, which prints it and passes the code through.
int32_t AencAACCheckConfig(const AAC_ENC_CONFIG_S* pstConfig)
{
    char text[128];
    auto refuse = [&](int32_t s32Code) {
        AAC_PRINT("AencAACCheckConfig", text);
        return s32Code;
    };
    if (pstConfig == nullptr) {
        snprintf(text, sizeof text, "pconfig is null");
        return refuse(AENC_AAC_ERR_NULL);
    }
    const AAC_ENC_CONFIG_S& c = *pstConfig;
    // This range check must precede limits_of, which indexes its table by this value.
    if (c.enCoderFormat < AAC_CODER_AACLC || c.enCoderFormat > AAC_CODER_AACELD) {
        snprintf(text, sizeof text, "aacenc coderFormat(%d) invalid", c.enCoderFormat);
        return refuse(AENC_AAC_ERR_ATTR);
    }
    // Quality must be 0, 1, 2 or 3.
    if (c.s32Quality < 0 || c.s32Quality >= 4) {
        snprintf(text, sizeof text, "aacenc quality(%d) invalid", c.s32Quality);
        return refuse(AENC_AAC_ERR_ATTR);
    }
    if (c.s32BitsPerSample != 16) {
        snprintf(text, sizeof text, "aacenc bitsPerSample(%d) should be 16", c.s32BitsPerSample);
        return refuse(AENC_AAC_ERR_ATTR);
    }
    if (c.enTransType < AAC_TRANS_TYPE_ADTS || c.enTransType > AAC_TRANS_TYPE_RAW) {
        snprintf(text, sizeof text, "invalid transtype(%d), not in [0, 2]", c.enTransType);
        return refuse(AENC_AAC_ERR_ATTR);
    }
    // A bandwidth of 0 passes. Otherwise it must lie between 1000 and half the sample rate, for
    // example 1000 to 24000 at 48000 Hz. The sample rate used for this bound has not been
    // validated yet.
    if (c.s32BandWidth != 0 && (c.s32BandWidth < 1000 || c.s32BandWidth > c.s32SampleRate / 2)) {
        snprintf(text, sizeof text, "AAC bandWidth(%d) should be 0, or 1000 ~ %d", c.s32BandWidth, c.s32SampleRate / 2);
        return refuse(AENC_AAC_ERR_ATTR);
    }
    const CoderLimits& lim = limits_of(c.enCoderFormat);
    bool bStereo = c.s32ChannelsIn == 2;
    // The input and output channel counts must be equal and 1 or 2. One channel is refused where
    // the row's bMono is false, which is EAACPLUS.
    if (c.s32ChannelsIn != c.s32ChannelsOut || c.s32ChannelsIn < 1 || c.s32ChannelsIn > 2 || (!bStereo && !lim.bMono)) {
        snprintf(text, sizeof text, "%s channels in (%d) and out (%d) invalid", lim.pszName, c.s32ChannelsIn,
                 c.s32ChannelsOut);
        return refuse(AENC_AAC_ERR_ATTR);
    }
    if (std::find(lim.rates.begin(), lim.rates.end(), c.s32SampleRate) == lim.rates.end()) {
        snprintf(text, sizeof text, "%s invalid samplerate(%d)", lim.pszName, c.s32SampleRate);
        return refuse(AENC_AAC_ERR_ATTR);
    }
    // Example: AACLC stereo at 48000 Hz must be within 48000 to 320000 bit/s, and 128000 is
    // printed as the advice.
    BitRates br = bit_rates(c.enCoderFormat, c.s32SampleRate, bStereo);
    if (c.s32BitRate < br.s32Min || c.s32BitRate > br.s32Max) {
        snprintf(text, sizeof text, "%s %d Hz bitRate(%d) should be %d ~ %d, recommed %d", lim.pszName, c.s32SampleRate,
                 c.s32BitRate, br.s32Min, br.s32Max, br.s32Recommended);
        return refuse(AENC_AAC_ERR_ATTR);
    }
    return 0;
}

// The path is: attribute check, allocation, the library's default configuration overwritten from
// the attribute, the full configuration check, then the library open. Every failure after
// allocation deletes the object and leaves *ppEncoder untouched.
int32_t OpenAACEncoder(void* pEncoderAttr, void** ppEncoder)
{
    AAC_ASSERT(pEncoderAttr != NULL);
    AAC_ASSERT(ppEncoder != NULL);
    const AENC_ATTR_AAC_S stAttr = *static_cast<const AENC_ATTR_AAC_S*>(pEncoderAttr);
    if (int32_t s32Ret = AencCheckAACAttr(&stAttr)) {
        printf("[Func]:%s [Line]:%d s32Ret:0x%x.#########\n", __func__, __LINE__, static_cast<unsigned>(s32Ret));
        return s32Ret;
    }
    auto* pstEnc = new (std::nothrow) AacEncoder{nullptr, stAttr};
    if (pstEnc == nullptr) {
        AAC_PRINT(__func__, "no memory");
        return AENC_AAC_ERR_NOMEM;
    }
    AAC_ENC_CONFIG_S stConfig{};
    AACInitDefaultConfig(&stConfig);
    // Two channels whenever the sound mode is stereo or the coder is EAACPLUS; otherwise one.
    // Input and output use the same count.
    int32_t s32Chans =
        stAttr.enSoundMode == MPI_AUDIO_SOUND_MODE_STEREO || stAttr.enAACType == AAC_CODER_EAACPLUS ? 2 : 1;
    stConfig.enCoderFormat = stAttr.enAACType;
    stConfig.s32BitsPerSample = 16;
    stConfig.s32SampleRate = stAttr.s32SampleRate;
    stConfig.s32BitRate = stAttr.s32BitRate;
    stConfig.s32BandWidth = stAttr.s32BandWidth;
    stConfig.enTransType = stAttr.enTransType;
    stConfig.s32ChannelsIn = s32Chans;
    stConfig.s32ChannelsOut = s32Chans;
    int32_t s32Ret = AencAACCheckConfig(&stConfig);
    if (s32Ret == 0)
        s32Ret = AACEncoderOpen(&pstEnc->hLib, &stConfig);
    if (s32Ret != 0) {
        printf("[Func]:%s [Line]:%d s32Ret:0x%x.#########\n", __func__, __LINE__, static_cast<unsigned>(s32Ret));
        delete pstEnc;
        return s32Ret;
    }
    *ppEncoder = pstEnc;
    return 0;
}

// A stereo encoder refuses a frame that is not stereo. A mono encoder accepts any frame and reads
// only channel 0.
int32_t EncodeAACFrm(void* pEncoder, const MPI_AUDIO_FRAME_S* pstData, uint8_t* pu8Outbuf, uint32_t* pu32OutLen)
{
    AAC_ASSERT(pEncoder != NULL);
    AAC_ASSERT(pstData != NULL);
    AAC_ASSERT(pu8Outbuf != NULL);
    AAC_ASSERT(pu32OutLen != NULL);
    auto* pstEnc = static_cast<AacEncoder*>(pEncoder);
    const AENC_ATTR_AAC_S& a = pstEnc->stAttr;
    bool bStereo = a.enSoundMode == MPI_AUDIO_SOUND_MODE_STEREO;
    if (bStereo && pstData->enSoundmode != MPI_AUDIO_SOUND_MODE_STEREO) {
        AAC_PRINT(__func__, "AAC encode receive a frame which not match its Soundmode");
        return AENC_AAC_ERR_ATTR;
    }
    if (a.enAACType < AAC_CODER_AACLC || a.enAACType > AAC_CODER_AACELD) {
        AAC_PRINT(__func__, "invalid AAC coder type");
        return AENC_AAC_ERR_ATTR;
    }
    AAC_ASSERT(pstData->pVirAddr[0] != NULL);
    AAC_ASSERT(!bStereo || pstData->pVirAddr[1] != NULL);
    // The bytes of channel 0 divided by the width code plus 1. With code 1 (16 bits), u32Len 2048
    // gives 1024 samples, which is what AACLC requires.
    uint32_t u32PtNums = pstData->u32Len / (pstData->enBitwidth + 1);
    if (u32PtNums != frame_samples(a.enAACType)) {
        char text[64];
        snprintf(text, sizeof text, "invalid u32PtNums%u for AACType:%d", u32PtNums, a.enAACType);
        AAC_PRINT(__func__, text);
        return AENC_AAC_ERR_ATTR;
    }
    const auto* left = static_cast<const int16_t*>(pstData->pVirAddr[0]);
    const auto* right = static_cast<const int16_t*>(pstData->pVirAddr[1]);
    // The buffer holds one frame, interleaved for stereo as left[0], right[0], left[1], right[1],
    // and so on. For mono it is a plain copy of channel 0.
    std::vector<int16_t> samples(bStereo ? u32PtNums * 2 : u32PtNums);
    for (uint32_t i = 0; i < u32PtNums; ++i) {
        if (bStereo) {
            samples[i * 2] = left[i];
            samples[i * 2 + 1] = right[i];
        } else {
            samples[i] = left[i];
        }
    }
    int32_t s32Bytes = 0;
    // *pu32OutLen is written only when the library succeeds. On failure, the library's code is
    // returned as it stands.
    int32_t s32Ret = AACEncoderFrame(pstEnc->hLib, samples.data(), pu8Outbuf, &s32Bytes);
    if (s32Ret != 0) {
        AAC_PRINT(__func__, "AAC encode failed");
        return s32Ret;
    }
    *pu32OutLen = static_cast<uint32_t>(s32Bytes);
    return 0;
}

// Closes the handle without a null test. OpenAACEncoder hands out an object only after
// AACEncoderOpen has succeeded.
int32_t CloseAACEncoder(void* pEncoder)
{
    AAC_ASSERT(pEncoder != NULL);
    auto* pstEnc = static_cast<AacEncoder*>(pEncoder);
    AACEncoderClose(pstEnc->hLib);
    delete pstEnc;
    return 0;
}
