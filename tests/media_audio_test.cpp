// Audio through the media layer and the platform stand-in: the two output
// devices, which play their queues in real time at the rate of their clock
// words and write what they play to WAV files; the decoder channel with the
// AAC adapter and the built-in G.711 decoders; and the adapter's operations,
// decoder and encoder, called as the platform calls them.
#include "Media/audio_aac_adp.h"
#include "Media/media_mpi.h"
#include "platform/host_root.h"
#include "platform/media/host_media.h"
#include "tests/support/media_support.h"
#include "tests/support/process.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace {

// Builds the expected error word from a module and an error number with the platform's own macro,
// so the tests compare against the codes the calls return without spelling them out in hex.
constexpr uint32_t err(uint32_t mod, uint32_t e)
{
    return MPI_ERR_CODE(mod, e);
}

// Device 1 is the HDMI output and device 0 the analogue one; the tests name the devices only
// through these two constants.
constexpr int32_t kHdmiAo = 1;
constexpr int32_t kAudioAo = 0;

// Pearson correlation of two equal-length sample runs. It returns 0 for differing lengths, for
// empty input, or when either run is constant, so a silent or truncated recording fails a check of
// at least 0.99 instead of dividing by zero. Example: a = {1,2,3} and b = {2,4,6} give means 2 and
// 4, sab = 2+0+2 = 4, saa = 2 and sbb = 8, so the result is 4 / sqrt(16) = 1.
double correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= static_cast<double>(a.size());
    mb /= static_cast<double>(b.size());
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return saa == 0 || sbb == 0 ? 0 : sab / std::sqrt(saa * sbb);
}

// Reads the calling thread's name with prctl. The buffer is zero-filled and larger than the 16
// bytes PR_GET_NAME writes, so the returned string always ends within it.
std::string thread_name()
{
    char name[17] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    return name;
}

// Each test brings the media layer up fresh and resets the host media state afterwards. Device,
// channel, recording and injected-fault state therefore never carries from one test into the next,
// and every test gets its own run root and log capture.
class Audio : public ::testing::Test {
  protected:
    void SetUp() override { MediaBringUp(); }
    void TearDown() override { HOST_Media_Reset(); }

    // The rate goes into both of the first two fields. As the first test checks, `mode` ends up as
    // the device's sound mode and 1024 as its points per frame.
    static MEDIA_AO_ATTR_S Attr(uint32_t rate = 48000, uint32_t mode = 1)
    {
        return MEDIA_AO_ATTR_S{rate, rate, 1, mode, 1024};
    }

    // Reads one 32-bit word at a physical address through the run root's /dev/mem file, using the
    // address as the file offset; a short read fails the current test but still returns 0.
    uint32_t reg(uint32_t addr) const
    {
        uint32_t v = 0;
        int fd = open(root.path("/dev/mem").c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, &v, sizeof v, addr), 4);
        close(fd);
        return v;
    }
    // Writes one 32-bit word at a physical address through the same file, so a test can change a
    // device register behind the media layer's back.
    void set_reg(uint32_t addr, uint32_t v) const
    {
        int fd = open(root.path("/dev/mem").c_str(), O_WRONLY);
        EXPECT_EQ(pwrite(fd, &v, sizeof v, addr), 4);
        close(fd);
    }

    // Waits until channel 0 of the device has played `samples` of each channel.
    bool Played(int32_t dev, uint64_t samples) const
    {
        // Counts only channel 0, because in stereo both sides play from channel 0's queue;
        // `samples` is per side, not interleaved.
        return WaitFor([&] { return HOST_Media_AoState(dev).astChn[0].u64Samples >= samples; }, 20000);
    }

    Wav Recording(int32_t dev) const
    {
        // Recording is switched off before the file is read, so the WAV holds everything played up
        // to now.
        EXPECT_EQ(HOST_Media_AoRecord(dev, false), 0);
        return ReadWav(HOST_RecordPath(("ao" + std::to_string(dev) + ".wav").c_str()));
    }

    // Flushes stdout first so buffered printf output lands inside the capture. Each call must pair
    // with an earlier CaptureStdout, since ending a capture that was never started fails.
    std::string Stdout()
    {
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    TestRunRoot root;
    // Declared after `root`, which it is built from; members initialise in declaration order, so
    // moving this above `root` would hand it an unbuilt root.
    LogCapture log{root};
};

// A stereo frame in the encoder's layout: channel 0 at 0, the rate word at
// 2048, channel 1 at 4096; the samples count up from `first`.
struct PcmFrame {
    // Fills 1024 samples per side, 2 bytes each: left occupies bytes 0..2047, right bytes
    // 4096..6143, and bytes 2048..4095 stay zero. With first = 5 the left side reads 5, 6, 7, …
    // and the right side -5, -6, -7, …, so a swapped or dropped side shows up at once.
    explicit PcmFrame(int16_t first)
    {
        for (int i = 0; i < 1024; ++i) {
            int16_t l = static_cast<int16_t>(first + i);
            int16_t r = static_cast<int16_t>(-first - i);
            memcpy(&bytes[static_cast<size_t>(i) * 2], &l, 2);
            memcpy(&bytes[4096 + static_cast<size_t>(i) * 2], &r, 2);
        }
    }
    // The 2048 is the byte length of each side, i.e. 1024 samples of 2 bytes; the encoder test
    // shows a length of 1000 being read as 500 points.
    MEDIA_AUDIO_FRAME_S frame() const { return MEDIA_AUDIO_FRAME_S{1, 1, {bytes, bytes + 4096}, 0, 0, 2048, {0, 0}}; }
    uint8_t bytes[6144] = {};
};

} // namespace

TEST_F(Audio, OutputStartsWithTheBlocksAttributesAndStops)
{
    // Sound mode 1 enables channel 0 twice and leaves channel 1 off, while mode 0 enables each
    // channel once. The counts are compared as differences, because the enable counters keep
    // growing across both passes of the loop.
    struct Case {
        uint32_t mode;
        uint32_t enables[2]; // requests per channel
    } cases[] = {{1, {2, 0}}, {0, {1, 1}}};
    for (const Case& c : cases) {
        // Snapshots the counters before this pass's start, so the expected numbers hold whatever
        // the previous pass left behind.
        uint32_t before[2] = {HOST_Media_AoState(kAudioAo).astChn[0].u32Enables,
                              HOST_Media_AoState(kAudioAo).astChn[1].u32Enables};
        // Marks the log, so the later search only sees lines from this pass.
        log.Mark();
        const MEDIA_AO_ATTR_S attr = Attr(44100, c.mode);
        ASSERT_EQ(HI_Media_Ai_start(kAudioAo, &attr), 0) << "mode " << c.mode;
        HOST_AO_STATE_S st = HOST_Media_AoState(kAudioAo);
        EXPECT_TRUE(st.bEnabled);
        const MPI_AIO_ATTR_S& a = st.stAttr;
        uint32_t words[10] = {a.enSamplerate, a.enBitwidth,     a.enWorkmode, a.enSoundmode,  a.u32EXFlag,
                              a.u32FrmNum,    a.u32PtNumPerFrm, a.u32ChnCnt,  a.au32Words[0], a.au32Words[1]};
        // Rate, bit width, work mode, the case's sound mode, flag, 30 queued frames, 1024 points
        // per frame and 2 channels, followed by the two extra words exactly as the platform stores
        // them.
        uint32_t expected[10] = {44100, 1, 0, c.mode, 1, 30, 1024, 2, 4, 0};
        EXPECT_EQ(std::vector<uint32_t>(words, words + 10), std::vector<uint32_t>(expected, expected + 10));
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(st.astChn[ch].u32Enables - before[ch], c.enables[ch]) << "mode " << c.mode << " chn " << ch;
            EXPECT_EQ(st.astChn[ch].bEnabled, c.enables[ch] > 0);
        }
        EXPECT_EQ(reg(HOST_AO_CLOCK_WORD[kAudioAo]), 0x1D6666u) << "the device's clock is set for its rate";

        ASSERT_EQ(HI_Media_Ao_Stop(kAudioAo), 0);
        st = HOST_Media_AoState(kAudioAo);
        EXPECT_FALSE(st.bEnabled);
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_EQ(st.astChn[ch].u32Disables, st.astChn[ch].u32Enables) << "every enable request is undone";
        // Only checks that the timing line appears; the time it reports varies from run to run.
        EXPECT_NE(log.Text().find("1.3 use time "), std::string::npos);
    }
}

TEST_F(Audio, OutputFailuresAreLoggedAndReported)
{
    const MEDIA_AO_ATTR_S attr = Attr();
    // Device 2 is out of range, so the first platform call refuses it and the start returns -1.
    EXPECT_EQ(HI_Media_Ai_start(2, &attr), -1);
    EXPECT_NE(log.Text().find("HI_MPI_AO_SetPubAttr failed with 0xa0168001!\n"), std::string::npos);

    // A rate the audio path has no clock for never reaches the device.
    log.Mark();
    // 96000 Hz is refused before any attribute write reaches the device, which the zero count of
    // attribute sets below confirms.
    const MEDIA_AO_ATTR_S odd = Attr(96000);
    EXPECT_EQ(HI_Media_Ai_start(kHdmiAo, &odd), -1);
    EXPECT_NE(log.Text().find("HI_MPI_AO_SetPubAttr failed with 0xa0168003!\n"), std::string::npos);
    EXPECT_EQ(HOST_Media_AoState(kHdmiAo).u32PubSets, 0u);

    struct Case {
        const char* call;
        const char* line;
    } starts[] = {{"HI_MPI_AO_Enable", "HI_MPI_AO_Enable failed with 0xa0168010!\n"},
                  {"HI_MPI_AO_EnableChn", "HI_MPI_AO_EnableChn failed with 0xa0168010!\n"}};
    for (const Case& c : starts) {
        log.Mark();
        // Makes the named platform call fail with the given code, so each case stops the start at
        // a different step.
        HOST_Media_FailCall(c.call, 0xA0168010);
        EXPECT_EQ(HI_Media_Ai_start(kHdmiAo, &attr), -1) << c.call;
        EXPECT_NE(log.Text().find(c.line), std::string::npos) << c.call;
        // Stops after each failed start, so the next case begins from a stopped device.
        HI_Media_Ao_Stop(kHdmiAo);
    }

    log.Mark();
    EXPECT_EQ(HI_Media_Ao_Stop(2), -1);
    // Only the tail of the line is matched, because the prefix carries the function and its
    // position.
    EXPECT_NE(log.Text().find("]: failed with 0xa0168001!\n"), std::string::npos);

    // A refused channel disable leaves the device running.
    ASSERT_EQ(HI_Media_Ai_start(kHdmiAo, &attr), 0);
    // With the channel disable refused, the stop fails before the device itself is disabled.
    HOST_Media_FailCall("HI_MPI_AO_DisableChn", 0xA0168012);
    EXPECT_EQ(HI_Media_Ao_Stop(kHdmiAo), -1);
    EXPECT_TRUE(HOST_Media_AoState(kHdmiAo).bEnabled);

    // Channel 2 does not exist: zero counts, a line, and 0.
    log.Mark();
    // Prefilled with 7s so the zero sum proves the call overwrote every count, not merely left
    // them untouched.
    MEDIA_AO_CHN_STAT_S stat{7, 7, 7};
    EXPECT_EQ(HI_Media_AO_QueryChnStat(kHdmiAo, 2, &stat), 0);
    EXPECT_EQ(stat.u32Total + stat.u32Free + stat.u32Busy, 0u);
    EXPECT_NE(log.Text().find("HI_Media_AO_QueryChnStat: HI_MPI_AO_QueryChnStat AoDevId 1 AoChn 2 failed with "
                              "0xa0168002\n"),
              std::string::npos);
    EXPECT_EQ(HI_Media_AO_QueryChnStat(kHdmiAo, 1, &stat), 0) << "channel 1 is asked, though stereo queues on 0";
    // 30 is the queue depth the device was started with, and nothing has been sent yet.
    EXPECT_EQ(stat.u32Total, 30u);
    EXPECT_EQ(stat.u32Busy, 0u);
}

TEST_F(Audio, FullOutputRefusesAFrameAtOnce)
{
    const MEDIA_AO_ATTR_S attr = Attr();
    ASSERT_EQ(HI_Media_Ai_start(kHdmiAo, &attr), 0);
    // Holding the device keeps it from playing, so exactly 30 frames fill the 30-frame queue.
    HOST_Media_AoHold(kHdmiAo, true);
    PcmFrame pcm(0);
    const MEDIA_AUDIO_FRAME_S f = pcm.frame();
    int32_t code = 0;
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(HI_Media_Ao_SendFrame(kHdmiAo, 0, &f, &code), 0) << i;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(HI_Media_Ao_SendFrame(kHdmiAo, 0, &f, &code), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << "a full queue does not wait";
    // The platform's buffer-full code is handed back through `code`, while the function itself
    // returns -1.
    EXPECT_EQ(static_cast<uint32_t>(code), err(MPI_MOD_AO, MPI_EBUF_FULL));
    MEDIA_AO_CHN_STAT_S stat{};
    HI_Media_AO_QueryChnStat(kHdmiAo, 0, &stat);
    EXPECT_EQ(stat.u32Total, 30u);
    EXPECT_EQ(stat.u32Free, 0u);
    EXPECT_EQ(stat.u32Busy, 30u);
    HI_Media_AO_QueryChnStat(kHdmiAo, 1, &stat);
    EXPECT_EQ(stat.u32Busy, 30u) << "in stereo, channel 1 reports the queue both sides play from";
    // The log line carries total, free and busy counts: 30, 0 and 30 for a full queue.
    EXPECT_EQ(HI_Media_Ao_QueryLog(kHdmiAo, 0), 0);
    EXPECT_NE(log.Text().find("]: 30 0 30\n"), std::string::npos);

    HOST_Media_AoHold(kHdmiAo, false);
    // Once the hold is released the queue must drain completely, and the played counter must show
    // all 30 frames went out, none dropped.
    EXPECT_TRUE(WaitFor(
        [&] {
            HI_Media_AO_QueryChnStat(kHdmiAo, 0, &stat);
            return stat.u32Busy == 0 && stat.u32Free == 30;
        },
        20000));
    EXPECT_EQ(HOST_Media_AoState(kHdmiAo).astChn[0].u32Played, 30u);
}

TEST_F(Audio, QueuesPlayInRealTimeAtTheClockWordsRate)
{
    const MEDIA_AO_ATTR_S attr = Attr();
    ASSERT_EQ(HI_Media_Ai_start(kAudioAo, &attr), 0);
    // The nominal clock word the layer writes for 48000 Hz; the next block scales from it.
    EXPECT_EQ(reg(HOST_AO_CLOCK_WORD[kAudioAo]), 0x200000u);
    PcmFrame pcm(0);
    const MEDIA_AUDIO_FRAME_S f = pcm.frame();
    int32_t code = 0;
    const int frames = 20;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i)
        ASSERT_EQ(HI_Media_Ao_SendFrame(kAudioAo, 0, &f, &code), 0);
    ASSERT_TRUE(Played(kAudioAo, frames * 1024));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // 20 frames of 1024 samples at 48000 Hz last about 0.427 s, so anything under about 0.405 s
    // means playback ran ahead of the clock.
    EXPECT_GE(seconds, 0.95 * frames * 1024 / 48000) << "no faster than the rate";
    EXPECT_EQ(HOST_Media_AoState(kAudioAo).dRateHz, 48000);

    // A word 5 % above the nominal one plays 5 % faster; device 1 keeps its own.
    set_reg(HOST_AO_CLOCK_WORD[kAudioAo], 0x200000 + 0x200000 / 20);
    // One more frame is sent so the device plays again and picks up the new word.
    ASSERT_EQ(HI_Media_Ao_SendFrame(kAudioAo, 0, &f, &code), 0);
    EXPECT_TRUE(WaitFor([] { return std::abs(HOST_Media_AoState(kAudioAo).dRateHz - 50400) < 1; }, 20000))
        << HOST_Media_AoState(kAudioAo).dRateHz;
    // 21 frames × 1024 = 21504 samples per side played in total.
    ASSERT_TRUE(Played(kAudioAo, (frames + 1) * 1024));

    // Rates without a clock word play at their own rate, whatever the word.
    ASSERT_EQ(HI_Media_Ao_Stop(kAudioAo), 0);
    // 22050 Hz gets no clock word, so the register keeps the value written above and the device
    // plays at 22050 regardless.
    const MEDIA_AO_ATTR_S rate22k = Attr(22050);
    ASSERT_EQ(HI_Media_Ai_start(kAudioAo, &rate22k), 0);
    EXPECT_EQ(reg(HOST_AO_CLOCK_WORD[kAudioAo]), 0x200000u + 0x200000 / 20) << "no word to write";
    ASSERT_EQ(HI_Media_Ao_SendFrame(kAudioAo, 0, &f, &code), 0);
    ASSERT_TRUE(Played(kAudioAo, (frames + 2) * 1024));
    EXPECT_EQ(HOST_Media_AoState(kAudioAo).dRateHz, 22050);
}

TEST_F(Audio, PcmAndG711FramesComeOutUnchangedInLength)
{
    const MEDIA_AO_ATTR_S attr = Attr();
    ASSERT_EQ(HI_Media_Ai_start(kHdmiAo, &attr), 0);
    ASSERT_EQ(HI_Media_Ai_start(kAudioAo, &attr), 0);
    ASSERT_EQ(HOST_Media_AoRecord(kHdmiAo, true), 0);
    ASSERT_EQ(HOST_Media_AoRecord(kAudioAo, true), 0);

    // PCM straight to the HDMI output.
    const int frames = 10;
    // The expected output is built interleaved, left then right for each sample, matching how the
    // WAV stores stereo samples.
    std::vector<int16_t> sent;
    for (int i = 0; i < frames; ++i) {
        PcmFrame pcm(static_cast<int16_t>(i * 1024));
        const MEDIA_AUDIO_FRAME_S f = pcm.frame();
        int32_t code = 0;
        ASSERT_EQ(HI_Media_Ao_SendFrame(kHdmiAo, 0, &f, &code), 0);
        for (int s = 0; s < 1024; ++s) {
            sent.push_back(static_cast<int16_t>(i * 1024 + s));
            sent.push_back(static_cast<int16_t>(-(i * 1024 + s)));
        }
    }

    // G.711 A-law through a decoder channel to the analogue output.
    std::string alaw;
    // 3200 bytes from a fixed formula give varied A-law codes, sent as ten 320-byte packets.
    for (int i = 0; i < 10 * 320; ++i)
        alaw.push_back(static_cast<char>((i * 37 + i / 7) & 0xFF));
    ASSERT_EQ(HI_Media_Adec_CreateChn(0, MEDIA_ADEC_G711A), 0);
    ASSERT_EQ(HI_Media_Adec_BindAo(0, kAudioAo, 0), 0);
    for (size_t at = 0; at < alaw.size(); at += 320) {
        const MEDIA_AUDIO_STREAM_S pkt{reinterpret_cast<const uint8_t*>(alaw.data() + at), 320, 0, 0};
        EXPECT_EQ(HI_Media_Adec_SendStream(0, &pkt), 0);
    }

    ASSERT_TRUE(Played(kHdmiAo, frames * 1024));
    // A-law decodes one sample per byte, so 3200 samples per side mark the end of the stream.
    ASSERT_TRUE(Played(kAudioAo, alaw.size()));
    Wav hdmi = Recording(kHdmiAo);
    EXPECT_EQ(hdmi.u32Rate, 48000u);
    EXPECT_EQ(hdmi.u32Chans, 2u);
    EXPECT_EQ(hdmi.samples, sent) << "PCM comes out sample for sample";

    Wav analogue = Recording(kAudioAo);
    ASSERT_EQ(analogue.u32Chans, 2u);
    std::vector<int16_t> left = Channel(analogue.samples, 2, 0);
    EXPECT_EQ(left.size(), alaw.size()) << "one sample per G.711 byte";
    EXPECT_EQ(Channel(analogue.samples, 2, 1), left) << "mono plays on both sides";
    std::string in = root.dir() + "/g711.alaw";
    root.write("/g711.alaw", alaw);
    // ffmpeg decodes the same bytes as 8000 Hz mono into raw 16-bit little-endian samples for
    // comparison.
    ASSERT_TRUE(RunFfmpeg({"-f", "alaw", "-ar", "8000", "-ac", "1", "-i", in, "-f", "s16le", in + ".raw"}));
    EXPECT_EQ(left, ToSamples(ReadFileText(in + ".raw"))) << "decoded as ffmpeg decodes A-law";
    // One decoded frame per 320-byte packet sent.
    EXPECT_EQ(HOST_Media_AdecState(0).u32Frames, 10u);
}

TEST_F(Audio, AacFromFfmpegReachesBothOutputsAsFfmpegDecodesIt)
{
    std::string aac = root.dir() + "/tone.aac";
    // Two sines, 440 Hz and 660 Hz, merged into one stereo second at 48000 Hz, so each side has
    // its own tone and a swapped pair of sides would show up.
    ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=48000", "-f", "lavfi", "-i",
                           "sine=frequency=660:duration=1:sample_rate=48000", "-filter_complex", "amerge=inputs=2",
                           "-c:a", "aac", "-b:a", "128k", "-f", "adts", aac}));
    // The reference decode is interleaved stereo, so ref.size() / 2 is the number of samples per
    // side.
    ASSERT_TRUE(RunFfmpeg({"-i", aac, "-f", "s16le", "-acodec", "pcm_s16le", aac + ".raw"}));
    std::vector<int16_t> ref = ToSamples(ReadFileText(aac + ".raw"));
    ASSERT_GT(ref.size(), 48000u);

    const MEDIA_AO_ATTR_S attr = Attr();
    for (int32_t dev : {kHdmiAo, kAudioAo}) {
        ASSERT_EQ(HI_Media_Ai_start(dev, &attr), 0);
        ASSERT_EQ(HOST_Media_AoRecord(dev, true), 0);
    }
    ASSERT_EQ(HI_Media_Adec_CreateChn(0, MEDIA_ADEC_AAC), 0);
    // One decoder channel is bound to both devices, so both recordings must carry the same decoded
    // audio.
    EXPECT_EQ(HI_Media_Adec_BindAo(0, kHdmiAo, 0), 0);
    EXPECT_EQ(HI_Media_Adec_BindAo(0, kAudioAo, 0), 0);
    HOST_ADEC_STATE_S st = HOST_Media_AdecState(0);
    // Type 37 is the entry the adapter registers as "Aac", as the registration test lists; the
    // buffer holds 20 packets.
    EXPECT_EQ(st.stAttr.enType, 37u);
    EXPECT_EQ(st.stAttr.u32BufSize, 20u);
    EXPECT_EQ(st.stAttr.enMode, 1u);

    // The decoder takes a byte stream: pieces that cut frames anywhere.
    std::string file = ReadFileText(aac);
    // 700-byte pieces split ADTS frames at arbitrary points, so the decoder must join the bytes
    // itself.
    for (size_t at = 0; at < file.size(); at += 700) {
        // Each send first waits until fewer than 20 packets are pending, because a full buffer
        // drops the packet, as a later test shows.
        ASSERT_TRUE(WaitFor([] { return HOST_Media_AdecState(0).u32LeftPackets < 20; }, 20000));
        const MEDIA_AUDIO_STREAM_S pkt{reinterpret_cast<const uint8_t*>(file.data() + at),
                                       static_cast<uint32_t>(std::min<size_t>(700, file.size() - at)), 0, 0};
        EXPECT_EQ(HI_Media_Adec_SendStream(0, &pkt), 0);
    }
    for (int32_t dev : {kHdmiAo, kAudioAo})
        ASSERT_TRUE(Played(dev, ref.size() / 2)) << dev;
    st = HOST_Media_AdecState(0);
    // Each AAC frame yields 1024 samples per side, so the frame count is the per-side sample count
    // divided by 1024.
    EXPECT_EQ(st.u32Frames, ref.size() / 2 / 1024);
    EXPECT_EQ(st.u32Errors, 0u);
    EXPECT_EQ(st.au32FrmInfo[0], 48000u) << "frame information: output rate first";
    EXPECT_EQ(st.au32FrmInfo[2], 1u) << "AAC-LC";
    // The middle frame-information word only has to exceed 64000; its exact value depends on the
    // stream.
    EXPECT_GT(st.au32FrmInfo[1], 64000u);

    for (int32_t dev : {kHdmiAo, kAudioAo}) {
        Wav w = Recording(dev);
        ASSERT_EQ(w.u32Chans, 2u);
        ASSERT_EQ(w.samples.size(), ref.size()) << "device " << dev;
        for (uint32_t c = 0; c < 2; ++c)
            EXPECT_GE(correlation(Channel(w.samples, 2, c), Channel(ref, 2, c)), 0.99) << dev << " side " << c;
    }

    // Both bindings are removed before the channel is destroyed, and afterwards the channel must
    // be gone.
    EXPECT_EQ(HI_Media_Adec_UnBindAo(0, kHdmiAo, 0), 0);
    EXPECT_EQ(HI_Media_Adec_UnBindAo(0, kAudioAo, 0), 0);
    EXPECT_EQ(HI_Media_Adec_DestroyChn(0), 0);
    EXPECT_FALSE(HOST_Media_AdecState(0).bExists);
}

TEST_F(Audio, DecoderChannelsRegistrationAndTheirRefusals)
{
    // Neither 5 nor -1 is a type the layer accepts; both are refused before any platform channel
    // is created.
    for (int32_t type : {5, -1}) {
        log.Mark();
        EXPECT_EQ(HI_Media_Adec_CreateChn(0, type), -1);
        EXPECT_NE(log.Text().find("HI_Media_Adec_CreateChn: invalid aenc payload type:" + std::to_string(type) + "\n"),
                  std::string::npos);
        EXPECT_FALSE(HOST_Media_AdecState(0).bExists);
    }
    auto registered = [] {
        std::string names;
        for (const HOST_AUDIO_CODEC_S& c : HOST_Media_AdecDecoders())
            names += std::to_string(c.enType) + ":" + c.name + " ";
        return names;
    };
    // Only the four built-in decoders are registered before any AAC channel exists.
    EXPECT_EQ(registered(), "19:G711A 20:G711U 21:G726 49:ADPCM ");

    // The first AAC channel registers the adapter; later ones do not.
    ASSERT_EQ(HI_Media_Adec_CreateChn(0, MEDIA_ADEC_AAC), 0);
    EXPECT_EQ(registered(), "19:G711A 20:G711U 21:G726 49:ADPCM 37:Aac 42:Aaclc ");
    log.Mark();
    // The second creation on channel 0 returns the platform's code itself, not -1.
    EXPECT_EQ(HI_Media_Adec_CreateChn(0, MEDIA_ADEC_AAC), static_cast<int>(err(MPI_MOD_ADEC, MPI_EEXIST)));
    EXPECT_NE(log.Text().find("HI_Media_Adec_CreateChn: HI_MPI_ADEC_CreateChn(0) failed with 0xa0188004!\n"),
              std::string::npos);
    // Registration is made to fail, yet channel 1 is created, which shows the layer did not
    // register a second time.
    HOST_Media_FailCall("HI_MPI_ADEC_RegisterDecoder", 0xA0188001, -1);
    EXPECT_EQ(HI_Media_Adec_CreateChn(1, MEDIA_ADEC_AAC), 0) << "no second registration";
    HOST_Media_ClearFaults();

    // A second registration stops at "Aac" and leaves "Aaclc" as it was.
    EXPECT_EQ(HI_MPI_ADEC_AacInit(), static_cast<int32_t>(err(MPI_MOD_ADEC, MPI_EEXIST)));
    EXPECT_EQ(registered(), "19:G711A 20:G711U 21:G726 49:ADPCM 37:Aac 42:Aaclc ");

    // The stand-in has no G.726 or ADPCM decoder.
    EXPECT_EQ(HI_Media_Adec_CreateChn(2, MEDIA_ADEC_G726), static_cast<int>(err(MPI_MOD_ADEC, MPI_ENOT_SUPPORT)));
    HI_Media_Adec_DestroyChn(0);
    HI_Media_Adec_DestroyChn(1);
    // Channel 1 was already destroyed on the previous line.
    EXPECT_EQ(HI_Media_Adec_DestroyChn(1), 0) << "a missing channel is no failure to the caller";

    EXPECT_EQ(HI_MPI_AENC_AacInit(), 0);
    // The encoder registers once; a second call reports that the encoder already exists.
    EXPECT_EQ(HI_MPI_AENC_AacInit(), static_cast<int32_t>(err(MPI_MOD_AENC, MPI_EEXIST)));
    EXPECT_EQ(HOST_Media_AencEncoders().back().name, "Aaclc");
}

TEST_F(Audio, FailedRegistrationIsNotTriedAgain)
{
    // The registration failure makes the layer's first AAC creation fail and log.
    HOST_Media_FailCall("HI_MPI_ADEC_RegisterDecoder", 0xA0188001);
    EXPECT_EQ(HI_Media_Adec_CreateChn(0, MEDIA_ADEC_AAC), -1);
    EXPECT_NE(log.Text().find("HI_MPI_ADEC_AacInit failed with 0xa0188001!\n"), std::string::npos);
    // The next creation goes straight to the platform, which has no AAC decoder.
    EXPECT_EQ(HI_Media_Adec_CreateChn(0, MEDIA_ADEC_AAC), static_cast<int>(err(MPI_MOD_ADEC, MPI_ENOT_SUPPORT)));
    // Still only the four built-in decoders: the failed registration added nothing.
    EXPECT_EQ(HOST_Media_AdecDecoders().size(), 4u);
}

TEST_F(Audio, FullDecoderBufferDropsThePacketAtOnce)
{
    ASSERT_EQ(HI_Media_Adec_CreateChn(0, MEDIA_ADEC_G711U), 0);
    // Holding the channel keeps it from decoding, so 20 packets fill its 20-packet buffer.
    HOST_Media_AdecHold(0, true);
    const uint8_t bytes[160] = {};
    const MEDIA_AUDIO_STREAM_S pkt{bytes, sizeof bytes, 0, 0};
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(HI_Media_Adec_SendStream(0, &pkt), 0);
    // No failure line may appear while the buffer still has room.
    EXPECT_EQ(log.Text().find("SendStream failed"), std::string::npos);
    auto t0 = std::chrono::steady_clock::now();
    // The 21st send is dropped without waiting: it returns 0 to the caller and only logs the
    // platform's refusal.
    EXPECT_EQ(HI_Media_Adec_SendStream(0, &pkt), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_NE(log.Text().find("HI_MPI_ADEC_SendStream failed errno 0xa018800f \n"), std::string::npos);
    // Only the 20 packets that fit were taken.
    EXPECT_EQ(HOST_Media_AdecState(0).u32Packets, 20u);
    HOST_Media_AdecHold(0, false);
    // Packets are decoded even with no output bound to the channel.
    EXPECT_TRUE(WaitFor([] { return HOST_Media_AdecState(0).u32Frames == 20; }, 20000)) << "unbound: decoded anyway";
}

namespace {

// Records the name of the thread each decoder callback runs on. The mutex is needed because
// decoding runs on the channel's own thread while the test thread reads the names.
struct SeenThreads {
    std::mutex mutex;
    std::string open, decode, close;
};
SeenThreads s_seen;

// Hands back the shared record as the decoder's state, so open succeeds with a non-null handle.
int32_t probe_open(void*, void** pp)
{
    std::lock_guard<std::mutex> lock(s_seen.mutex);
    s_seen.open = thread_name();
    *pp = &s_seen;
    return 0;
}

// Consumes all input by advancing the pointer past `*left` bytes and zeroing `*left`. It then
// reports 512 bytes of silent mono output, so each packet yields one frame.
int32_t probe_decode(void*, uint8_t** pp, int32_t* left, int16_t* out, uint32_t* len, uint32_t* chns)
{
    {
        std::lock_guard<std::mutex> lock(s_seen.mutex);
        s_seen.decode = thread_name();
    }
    memset(out, 0, 512);
    *pp += *left;
    *left = 0;
    *len = 512;
    *chns = 1;
    return 0;
}

int32_t probe_close(void*)
{
    std::lock_guard<std::mutex> lock(s_seen.mutex);
    s_seen.close = thread_name();
    return 0;
}

} // namespace

TEST_F(Audio, DecodersOpenOnTheCreatorDecodeOnTheirThreadCloseOnTheDestroyer)
{
    MPI_ADEC_DECODER_S dec{};
    // Type 99 matches no built-in decoder, so the channel created below can only use the probe.
    dec.enType = 99;
    snprintf(dec.aszName, sizeof dec.aszName, "probe");
    dec.pfnOpenDecoder = probe_open;
    dec.pfnDecodeFrm = probe_decode;
    dec.pfnCloseDecoder = probe_close;
    int32_t handle = -1;
    ASSERT_EQ(HI_MPI_ADEC_RegisterDecoder(&handle, &dec), 0);
    // Creating the channel on a named thread shows the open callback runs on the thread that calls
    // create.
    std::thread([] {
        prctl(PR_SET_NAME, "creator", 0, 0, 0);
        MPI_ADEC_CHN_ATTR_S attr{99, 4, MPI_ADEC_MODE_PACK, nullptr};
        EXPECT_EQ(HI_MPI_ADEC_CreateChn(5, &attr), 0);
    }).join();
    const uint8_t byte = 1;
    const MPI_AUDIO_STREAM_S pkt{&byte, 1, 0, 0};
    // One byte is enough: the probe consumes any input as one frame.
    ASSERT_EQ(HI_MPI_ADEC_SendStream(5, &pkt, 1), 0);
    ASSERT_TRUE(WaitFor([] { return HOST_Media_AdecState(5).u32Frames == 1; }, 20000));
    // Destroying on another named thread shows the close callback runs on the caller's thread, not
    // on the decode thread.
    std::thread([] {
        prctl(PR_SET_NAME, "destroyer", 0, 0, 0);
        EXPECT_EQ(HI_MPI_ADEC_DestroyChn(5), 0);
    }).join();
    std::lock_guard<std::mutex> lock(s_seen.mutex);
    EXPECT_EQ(s_seen.open, "creator");
    // The name the platform gives each decoder channel's own thread.
    EXPECT_EQ(s_seen.decode, "hi_Adec_Dec");
    EXPECT_EQ(s_seen.close, "destroyer");
}

// ---- the adapter's operations, as the platform calls them ----

namespace {

// The first frame of an ADTS file made by ffmpeg.
std::string first_adts_frame(const TestRunRoot& root, int channels)
{
    // A 0.2 s ffmpeg tone with the given channel count, written as ADTS; the function returns an
    // empty string if ffmpeg fails.
    std::string aac = root.dir() + "/one.aac";
    if (!RunFfmpeg({"-f", "lavfi", "-i", "sine=frequency=1000:duration=0.2:sample_rate=48000", "-ac",
                    std::to_string(channels), "-c:a", "aac", "-f", "adts", aac}))
        return {};
    std::string s = ReadFileText(aac);
    // The ADTS frame length is 13 bits, header included: the low 2 bits of byte 3, all of byte 4
    // and the top 3 bits of byte 5. For example, 0 in byte 3's low bits, 0x2A in byte 4 and 0xE0
    // in byte 5 give 42 × 8 + 7 = 343.
    size_t len = (static_cast<size_t>(static_cast<uint8_t>(s[3]) & 3) << 11) |
                 static_cast<size_t>(static_cast<uint8_t>(s[4])) << 3 | static_cast<uint8_t>(s[5]) >> 5;
    return s.substr(0, len);
}

struct Decode {
    int32_t ret;
    uint32_t len;
    uint32_t chns;
    int32_t left;
};

// Takes the bytes by value so the adapter can move its pointer within a private copy. The preset
// values 12345 for len and 99 for channels show which outputs a call leaves untouched, and `left`
// starts at the full input size.
Decode decode(void* dec, std::string bytes, uint32_t len = 12345)
{
    std::vector<int16_t> out(2 * MPI_ADEC_MAX_OUT_SAMPLES);
    uint8_t* p = reinterpret_cast<uint8_t*>(bytes.data());
    Decode d{0, len, 99, static_cast<int32_t>(bytes.size())};
    d.ret = DecodeAACFrm(dec, &p, &d.left, out.data(), &d.len, &d.chns);
    return d;
}

} // namespace

TEST_F(Audio, AdapterDecodeEdges)
{
    std::string frame = first_adts_frame(root, 2);
    ASSERT_FALSE(frame.empty());

    testing::internal::CaptureStdout();
    // Transport type 3 is outside what the AAC decoder accepts, so open fails and prints both the
    // check's line and its own.
    ADEC_ATTR_AAC_S bad{3};
    void* dec = nullptr;
    EXPECT_EQ(OpenAACDecoder(&bad, &dec), static_cast<int32_t>(0xA0188003));
    std::string out = Stdout();
    EXPECT_NE(out.find("[Func]:AdecCheckAACAttr [Line]:"), std::string::npos);
    EXPECT_NE(out.find("[Info]:invalid enTransType for AAC decoder\n"), std::string::npos);
    EXPECT_NE(out.find("[Func]:OpenAACDecoder [Line]:"), std::string::npos);
    EXPECT_NE(out.find(" s32Ret:0xa0188003.#########\n"), std::string::npos);

    ADEC_ATTR_AAC_S adts{0};
    ASSERT_EQ(OpenAACDecoder(&adts, &dec), 0);

    struct Case {
        const char* what;
        std::string input;
        int32_t chans; // frame information the library reports (0: as decoded)
        int32_t samples;
        int32_t ret;
        uint32_t len;
        uint32_t chns;
        const char* print;
    } cases[] = {
        {"no frame start", std::string(100, '\x11'), 0, 0, static_cast<int32_t>(0xA0188041), 12345, 1,
         "AAC decoder can't find sync header"},
        {"1024 stereo", frame, 0, 0, 0, 2048, 2, nullptr},
        {"960 a side", frame, 2, 1920, static_cast<int32_t>(0xA0188040), 12345, 1, "[Info]:aac decoder failed!\n"},
        {"no channels told", frame, 0, 1024, 0, 2048, 1, nullptr},
        {"a frame not whole", frame.substr(0, frame.size() - 1), 0, 0, AAC_ERR_NEED_MORE, 12345, 1, nullptr},
    };
    for (const Case& c : cases) {
        // The override only applies to the next frame, so it is set just before the decode it is
        // meant for.
        if (c.samples != 0)
            HOST_Media_AacOverrideNextFrame(c.chans, c.samples);
        testing::internal::CaptureStdout();
        Decode d = decode(dec, c.input);
        out = Stdout();
        EXPECT_EQ(d.ret, c.ret) << c.what;
        // len is the byte count of one side: 1024 samples × 2 bytes = 2048.
        EXPECT_EQ(d.len, c.len) << c.what;
        EXPECT_EQ(d.chns, c.chns) << c.what;
        if (c.print != nullptr)
            EXPECT_NE(out.find(c.print), std::string::npos) << c.what << ": " << out;
        else
            EXPECT_EQ(out, "") << c.what;
    }

    ADEC_AAC_FRAME_INFO_S info{};
    // Frame information comes from the last frame decoded successfully.
    EXPECT_EQ(GetAACFrmInfo(dec, &info), 0);
    EXPECT_EQ(info.s32SampleRate, 48000);
    EXPECT_EQ(info.s32Profile, 1);
    EXPECT_GT(info.s32BitRate, 0);

    // A reset that cannot make a new library decoder leaves none, and the
    // object refuses work instead of handing the library a null handle.
    HOST_Media_FailCall("AACInitDecoder", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ResetAACDecoder(dec), static_cast<int32_t>(0xA0188040));
    EXPECT_NE(Stdout().find("[Info]:AACResetDecoder failed\n"), std::string::npos);
    EXPECT_EQ(decode(dec, frame).ret, static_cast<int32_t>(0xA0188040));
    EXPECT_EQ(GetAACFrmInfo(dec, &info), static_cast<int32_t>(0xA0188040));
    // A reset that succeeds gives the object a working library decoder again.
    EXPECT_EQ(ResetAACDecoder(dec), 0) << "a later reset makes one again";
    EXPECT_EQ(decode(dec, frame).ret, 0);
    HOST_Media_FailCall("AACInitDecoder", 1);
    EXPECT_EQ(ResetAACDecoder(dec), static_cast<int32_t>(0xA0188040));
    // Closing still succeeds when the last reset left no library decoder.
    EXPECT_EQ(CloseAACDecoder(dec), 0);

    HOST_Media_FailCall("AACInitDecoder", 1);
    testing::internal::CaptureStdout();
    // A failed library init makes open fail with the decoder's code and print why.
    EXPECT_EQ(OpenAACDecoder(&adts, &dec), static_cast<int32_t>(0xA0188040));
    EXPECT_NE(Stdout().find("[Info]:AACInitDecoder failed\n"), std::string::npos);
}

TEST_F(Audio, AdapterEndsTheProcessOnANullArgument)
{
    // Each null argument makes the adapter end the process with status 255, so it runs as a death
    // test in a child process.
    EXPECT_EXIT(
        {
            ADEC_ATTR_AAC_S attr{0};
            OpenAACDecoder(&attr, nullptr);
        },
        testing::ExitedWithCode(255), "");
    EXPECT_EXIT(CloseAACDecoder(nullptr), testing::ExitedWithCode(255), "");
}

TEST_F(Audio, EncoderHalfChecksItsAttributesAndEncodesWhatDecodes)
{
    struct AttrCase {
        AENC_ATTR_AAC_S attr;
        const char* print;
    } attrs[] = {
        {{AAC_CODER_AACLC, 128000, 48000, MPI_AUDIO_BIT_WIDTH_24, 1, 0, 0}, "invalid bitwidth for AAC encoder"},
        {{AAC_CODER_EAACPLUS, 32000, 48000, MPI_AUDIO_BIT_WIDTH_16, 0, 0, 0}, "invalid sound mode for AAC encoder"},
        {{AAC_CODER_AACLC, 128000, 48000, MPI_AUDIO_BIT_WIDTH_16, 2, 0, 0}, "invalid sound mode for AAC encoder"},
        {{AAC_CODER_AACLD, 128000, 48000, MPI_AUDIO_BIT_WIDTH_16, 1, AAC_TRANS_TYPE_ADTS, 0},
         "AACLD or AACELD not support AAC_TRANS_TYPE_ADTS"},
        {{AAC_CODER_AACLC, 400000, 48000, MPI_AUDIO_BIT_WIDTH_16, 1, 0, 0},
         "AACLC 48000 Hz bitRate(400000) should be 48000 ~ 320000, recommed 128000"},
        {{AAC_CODER_AACLC, 300000, 48000, MPI_AUDIO_BIT_WIDTH_16, 0, 0, 0},
         "AACLC 48000 Hz bitRate(300000) should be 48000 ~ 288000, recommed 96000"},
        {{AAC_CODER_AACLC, 64000, 11025, MPI_AUDIO_BIT_WIDTH_16, 0, 0, 0}, "AACLC invalid samplerate(11025)"},
    };
    for (const AttrCase& c : attrs) {
        void* enc = nullptr;
        AENC_ATTR_AAC_S a = c.attr;
        testing::internal::CaptureStdout();
        EXPECT_EQ(OpenAACEncoder(&a, &enc), static_cast<int32_t>(0xA0178003)) << c.print;
        EXPECT_NE(Stdout().find(c.print), std::string::npos) << c.print;
    }

    AAC_ENC_CONFIG_S base{};
    // Starts from the library default, which must itself pass the check, and then changes one
    // field per case.
    ASSERT_EQ(AACInitDefaultConfig(&base), 0);
    EXPECT_EQ(AencAACCheckConfig(&base), 0);
    struct ConfigCase {
        void (*change)(AAC_ENC_CONFIG_S*);
        const char* print;
    } configs[] = {
        {[](AAC_ENC_CONFIG_S* c) { c->enCoderFormat = 5; }, "aacenc coderFormat(5) invalid"},
        {[](AAC_ENC_CONFIG_S* c) { c->s32Quality = 4; }, "aacenc quality(4) invalid"},
        {[](AAC_ENC_CONFIG_S* c) { c->s32BitsPerSample = 24; }, "aacenc bitsPerSample(24) should be 16"},
        {[](AAC_ENC_CONFIG_S* c) { c->enTransType = 3; }, "invalid transtype(3), not in [0, 2]"},
        {[](AAC_ENC_CONFIG_S* c) { c->s32BandWidth = 999; }, "AAC bandWidth(999) should be 0, or 1000 ~ 24000"},
        {[](AAC_ENC_CONFIG_S* c) { c->s32ChannelsOut = 1; }, "AACLC channels in (2) and out (1) invalid"},
    };
    for (const ConfigCase& c : configs) {
        AAC_ENC_CONFIG_S cfg = base;
        c.change(&cfg);
        testing::internal::CaptureStdout();
        EXPECT_EQ(AencAACCheckConfig(&cfg), static_cast<int32_t>(0xA0178003)) << c.print;
        EXPECT_NE(Stdout().find(c.print), std::string::npos) << c.print;
    }
    testing::internal::CaptureStdout();
    // A null configuration gets a different code from a bad field.
    EXPECT_EQ(AencAACCheckConfig(nullptr), static_cast<int32_t>(0xA0178006));
    EXPECT_NE(Stdout().find("pconfig is null"), std::string::npos);

    // A tone through the encoder comes back through the decoder.
    AENC_ATTR_AAC_S attr{AAC_CODER_AACLC, 128000, 48000, MPI_AUDIO_BIT_WIDTH_16, 1, AAC_TRANS_TYPE_ADTS, 0};
    void* enc = nullptr;
    ASSERT_EQ(OpenAACEncoder(&attr, &enc), 0);
    ADEC_ATTR_AAC_S adts{0};
    void* dec = nullptr;
    ASSERT_EQ(OpenAACDecoder(&adts, &dec), 0);
    std::vector<int16_t> in, outLeft;
    std::vector<int16_t> left(1024), right(1024), pcm(2 * MPI_ADEC_MAX_OUT_SAMPLES);
    uint8_t stream[1536];
    for (int f = 0; f < 20; ++f) {
        for (int i = 0; i < 1024; ++i) {
            // A 750 Hz tone at amplitude 8000, identical on both sides, continuous across frames
            // because the phase uses the running sample index.
            left[static_cast<size_t>(i)] =
                static_cast<int16_t>(8000 * std::sin(2 * M_PI * 750 * (f * 1024 + i) / 48000.0));
            right[static_cast<size_t>(i)] = left[static_cast<size_t>(i)];
        }
        in.insert(in.end(), left.begin(), left.end());
        const MPI_AUDIO_FRAME_S frame{1, 1, {left.data(), right.data()}, 0, 0, 2048, {0, 0}};
        uint32_t len = 0;
        ASSERT_EQ(EncodeAACFrm(enc, &frame, stream, &len), 0) << f;
        if (len == 0)
            continue; // the encoder looks one frame ahead
        uint8_t* p = stream;
        int32_t bytes = static_cast<int32_t>(len);
        uint32_t outLen = 0, chns = 0;
        ASSERT_EQ(DecodeAACFrm(dec, &p, &bytes, pcm.data(), &outLen, &chns), 0) << f;
        // The decoder must consume the whole encoded frame.
        EXPECT_EQ(bytes, 0);
        EXPECT_EQ(chns, 2u);
        // Keeps only the left side: outLen is the byte count of one side, so outLen / 2 samples.
        outLeft.insert(outLeft.end(), pcm.begin(), pcm.begin() + outLen / 2);
    }
    // The comparison reads output up to sample 8192 + 2048 = 10240, i.e. 10 frames of 1024
    // samples.
    ASSERT_GE(outLeft.size(), 10u * 1024);
    // The codec delays the tone; compare a settled stretch at the best lag.
    std::vector<int16_t> a(in.begin() + 4096, in.begin() + 8192);
    double best = 0;
    // Tries every lag from 0 to 2048 samples and keeps the best match, so the check holds whatever
    // delay the codec adds.
    for (size_t lag = 0; lag <= 2048; ++lag)
        best = std::max(best, correlation(a, std::vector<int16_t>(outLeft.begin() + 4096 + static_cast<long>(lag),
                                                                  outLeft.begin() + 8192 + static_cast<long>(lag))));
    EXPECT_GE(best, 0.99);

    // A mono frame sent to an encoder opened in sound mode 1 is refused.
    const MPI_AUDIO_FRAME_S mono{1, 0, {left.data(), nullptr}, 0, 0, 2048, {0, 0}};
    uint32_t len = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(EncodeAACFrm(enc, &mono, stream, &len), static_cast<int32_t>(0xA0178003));
    EXPECT_NE(Stdout().find("AAC encode receive a frame which not match its Soundmode"), std::string::npos);
    // 1000 bytes a side is 500 points, which the error line reports; AAC-LC needs 1024.
    const MPI_AUDIO_FRAME_S shortFrame{1, 1, {left.data(), right.data()}, 0, 0, 1000, {0, 0}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(EncodeAACFrm(enc, &shortFrame, stream, &len), static_cast<int32_t>(0xA0178003));
    EXPECT_NE(Stdout().find("invalid u32PtNums500 for AACType:0"), std::string::npos);
    EXPECT_EQ(CloseAACEncoder(enc), 0);
    EXPECT_EQ(CloseAACDecoder(dec), 0);
}
