// The HDMI transmitter behind the output: hot plug of scripted HDMI and DVI
// sinks on the platform's event thread, the EDID read with its retries, the
// colour settings and the hex dump.
#include "Media/media_mpi.h"
#include "platform/media/host_media.h"
#include "tests/support/media_support.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

namespace {

// Exercises the HDMI transmitter behind video output 0. SetUp brings the media layer up and points
// its sleep hook at record_sleep, so retry delays are recorded in s_sleeps instead of waited.
// TearDown clears that hook and resets the platform model. Plug swaps the scripted sink, then
// blocks until the platform's delivered-event counter rises, because the hot-plug handler runs on
// the platform's event thread. After that, the transmitter attributes, EDID read counts and log
// lines are read back through HOST_Media_HdmiState and the captured log.
std::vector<uint32_t> s_sleeps; // written by the sleep seam on the test thread

void record_sleep(uint32_t u32Ms)
{
    s_sleeps.push_back(u32Ms);
}

// Byte i is i * 7 + 1, cut to 8 bits. The first five are 1, 8, 15, 22 and 29, which the EDID log
// prints as "1 8 f 16 1d".
std::vector<uint8_t> edid_bytes(size_t n)
{
    std::vector<uint8_t> e(n);
    for (size_t i = 0; i < n; ++i)
        e[i] = static_cast<uint8_t>(i * 7 + 1);
    return e;
}

class Hdmi : public ::testing::Test {
  protected:
    void SetUp() override
    {
        MediaBringUp();
        Media_SetSleep(record_sleep);
        s_sleeps.clear();
    }
    void TearDown() override
    {
        Media_SetSleep(nullptr);
        HOST_Media_Reset();
    }
    void Start(uint32_t u32Rate = 48000, uint32_t enBits = 1)
    {
        // The record holds background colour 0, timing code 12 (1920 x 1080 at 60 in the timing
        // table), the audio rate and an audio width index. Rate 48000 with index 1 is the default
        // that the tests see as 16-bit.
        const MEDIA_VO_ATTR_S at{0, 12, u32Rate, enBits};
        ASSERT_EQ(HI_Media_Vo_Start(0, &at), 0);
    }
    // Plugs a sink and waits until the handler has run for it.
    HOST_HDMI_STATE_S Plug(HOST_HDMI_SINK_E sink, const std::vector<uint8_t>& edid = {})
    {
        // The counter is read before the sink changes, so the wait ends only after an event raised
        // by this change. It gives up after 10000 ms.
        uint32_t before = HOST_Media_HdmiState().u32EventsDelivered;
        HOST_Media_HdmiSetSink(sink, edid);
        EXPECT_TRUE(WaitFor([&] { return HOST_Media_HdmiState().u32EventsDelivered > before; }, 10000));
        return HOST_Media_HdmiState();
    }

    TestRunRoot root;
    LogCapture log{root};
};

} // namespace

TEST_F(Hdmi, AttachedSinkGetsTheHdmiOrDviColumn)
{
    Start();
    HOST_HDMI_STATE_S st = Plug(HOST_HDMI_SINK_HDMI);
    EXPECT_TRUE(st.bStarted);
    const MPI_HDMI_ATTR_S& a = st.stAttr;
    EXPECT_EQ(a.bHdmiMode, 1u);
    EXPECT_EQ(a.bVideoOutput, 1u);
    EXPECT_EQ(a.enVideoFmt, 0u) << "1080p60";
    EXPECT_EQ(a.enVidOutMode, 0u);
    EXPECT_EQ(a.eOutCscQuantization, 1u) << "as read";
    EXPECT_EQ(a.enDeepColorMode, 255u);
    EXPECT_EQ(a.bAudioEnable, 1u);
    EXPECT_EQ(a.enSampleRate, 48000u);
    EXPECT_EQ(a.enBitDepth, 16u);
    EXPECT_EQ(a.bAviInfoFrame, 1u);
    EXPECT_EQ(a.bAudioInfoFrame, 1u);
    // The SPD, MPEG, debug, HDCP and 3D flags are all cleared, while u83DParam and enDefaultMode
    // keep the values the transmitter reported.
    EXPECT_EQ(a.bEnableSpdInfoFrame + a.bEnableMpegInfoFrame + a.bDebugFlag + a.bHDCPEnable + a.b3DEnable, 0u);
    EXPECT_EQ(a.u83DParam, 9u) << "fields after the table keep what was read";
    EXPECT_EQ(a.enDefaultMode, 1u);
    std::string text = log.Text();
    EXPECT_NE(text.find("HdmiCallBack: event 16 videooutput 0\n"), std::string::npos);
    EXPECT_NE(text.find("bConnected=1\n"), std::string::npos);
    EXPECT_NE(text.find("bSupportHdmi=1\n"), std::string::npos);
    EXPECT_NE(text.find("HDMI mode\n"), std::string::npos);

    // A DVI display in its place: no audio, no infoframes, whatever was kept.
    st = Plug(HOST_HDMI_SINK_DVI);
    EXPECT_TRUE(st.bStarted);
    EXPECT_EQ(st.stAttr.bHdmiMode, 0u);
    EXPECT_EQ(st.stAttr.bAudioEnable, 0u);
    // Bit depth keeps the value set for the HDMI sink, even though a DVI sink gets no audio.
    EXPECT_EQ(st.stAttr.enBitDepth, 16u);
    EXPECT_EQ(st.stAttr.bAviInfoFrame + st.stAttr.bAudioInfoFrame, 0u);
    EXPECT_NE(log.Text().find("DVI mode\n"), std::string::npos);

    // Unplugged: stopped, still open; plugged again: started again.
    st = Plug(HOST_HDMI_SINK_NONE);
    EXPECT_FALSE(st.bStarted);
    EXPECT_TRUE(st.bOpen);
    uint32_t starts = st.u32Starts;
    st = Plug(HOST_HDMI_SINK_HDMI);
    EXPECT_TRUE(st.bStarted);
    // A replug starts the transmitter exactly once more.
    EXPECT_EQ(st.u32Starts, starts + 1);

    // The stop-all step before an upgrade sends 17 on its own thread.
    EXPECT_EQ(Media_Hdmi_Event(17, nullptr), 0);
    // Event 17 stops the transmitter without closing it.
    EXPECT_FALSE(HOST_Media_HdmiState().bStarted);
    EXPECT_TRUE(HOST_Media_HdmiState().bOpen);

    ASSERT_EQ(HI_Media_Vo_Stop(0), 0);
    EXPECT_FALSE(HOST_Media_HdmiState().bInit) << "stopped, closed and de-initialised with the output";
    EXPECT_NE(log.Text().find("HDMI stop success.\n"), std::string::npos);
}

TEST_F(Hdmi, OutputWithoutAudioMarkers)
{
    struct Case {
        uint32_t rate, bits;
    } cases[] = {{96000, 1}, {48000, 3}};
    for (const Case& c : cases) {
        // A rate of 96000, or a width index of 3, gives an HDMI sink with audio disabled. The
        // audio infoframe and the 48000 rate stay as they were.
        Start(c.rate, c.bits);
        HOST_HDMI_STATE_S st = Plug(HOST_HDMI_SINK_HDMI);
        EXPECT_EQ(st.stAttr.bHdmiMode, 1u) << c.rate;
        EXPECT_EQ(st.stAttr.bAudioEnable, 0u) << c.rate;
        EXPECT_EQ(st.stAttr.enBitDepth, 16u) << c.rate;
        EXPECT_EQ(st.stAttr.enSampleRate, 48000u) << "the rate stays as the transmitter had it";
        EXPECT_EQ(st.stAttr.bAudioInfoFrame, 1u);
        // Stopping the output and removing the sink give the next case a fresh start and a fresh
        // attach event.
        ASSERT_EQ(HI_Media_Vo_Stop(0), 0);
        HOST_Media_HdmiSetSink(HOST_HDMI_SINK_NONE);
    }
}

TEST_F(Hdmi, AttachEventWithoutSinkOnlyLogs)
{
    Start();
    log.Mark();
    // Event 16 with no sink only logs. Exactly four lines are written and nothing is started.
    EXPECT_EQ(Media_Hdmi_Event(16, nullptr), 0);
    std::string text = log.Text();
    EXPECT_NE(text.find("HdmiCallBack: event 16 videooutput"), std::string::npos);
    EXPECT_NE(text.find("event=16\n"), std::string::npos);
    EXPECT_NE(text.find("bConnected=0\n"), std::string::npos);
    EXPECT_NE(text.find("bSupportHdmi=0\n"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    EXPECT_FALSE(HOST_Media_HdmiState().bStarted);
    EXPECT_EQ(HOST_Media_HdmiState().u32Starts, 0u);
}

TEST_F(Hdmi, EdidOfHdmiAndDviSinks)
{
    Start();
    std::vector<uint8_t> buf(512, 0);
    uint32_t len = 0;
    // With no sink, the call returns -1 before any EDID read is attempted.
    EXPECT_EQ(HI_Media_Vo_GetEdid(0, &len, buf.data()), -1) << "no sink";
    EXPECT_EQ(HOST_Media_HdmiState().u32EdidReads, 0u);

    Plug(HOST_HDMI_SINK_HDMI, edid_bytes(256));
    log.Mark();
    ASSERT_EQ(HI_Media_Vo_GetEdid(0, &len, buf.data()), 0);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 256), edid_bytes(256));
    // An HDMI sink that answers at once is read on the first try, with no sleep.
    EXPECT_NE(log.Text().find("[HI_Media_Vo_GetEdid]HI_MPI_HDMI_Force_GetEDID cnt 0 success\n"), std::string::npos);
    EXPECT_NE(log.Text().find("edid len 256 data 1 8 f 16 1d\n"), std::string::npos);
    EXPECT_TRUE(s_sleeps.empty());

    // A DVI display's one block is reported as two; the second is the caller's.
    std::fill(buf.begin(), buf.end(), 0);
    Plug(HOST_HDMI_SINK_DVI, edid_bytes(128));
    // The DVI sink's 128 bytes come back with a length of 256. The bytes after 128 are not
    // written, so they keep the zeros the caller filled in.
    ASSERT_EQ(HI_Media_Vo_GetEdid(0, &len, buf.data()), 0);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 128), edid_bytes(128));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 128, buf.end()), std::vector<uint8_t>(384, 0));

    // A DVI display that never answers: one try.
    Plug(HOST_HDMI_SINK_DVI);
    uint32_t reads = HOST_Media_HdmiState().u32EdidReads;
    // A silent DVI sink costs exactly one read and no sleep before -1.
    EXPECT_EQ(HI_Media_Vo_GetEdid(0, &len, buf.data()), -1);
    EXPECT_EQ(HOST_Media_HdmiState().u32EdidReads, reads + 1);
    EXPECT_TRUE(s_sleeps.empty());
}

TEST_F(Hdmi, SilentHdmiSinkIsAskedFiveTimes)
{
    Start();
    Plug(HOST_HDMI_SINK_HDMI);
    log.Mark();
    std::vector<uint8_t> buf(512, 0);
    uint32_t len = 0;
    // A silent HDMI sink is read five times, with a 500 ms sleep after each read, before -1. Each
    // try logs its count from 0 to 4, and a final line follows.
    EXPECT_EQ(HI_Media_Vo_GetEdid(0, &len, buf.data()), -1);
    EXPECT_EQ(HOST_Media_HdmiState().u32EdidReads, 5u);
    EXPECT_EQ(s_sleeps, std::vector<uint32_t>(5, 500)) << "500 ms after each try, the fifth too";
    std::string text = log.Text();
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(
            text.find("HI_MPI_HDMI_Force_GetEDID failed with 0xa029800e!cnt " + std::to_string(i) + ",get again\n"),
            std::string::npos)
            << i;
    EXPECT_NE(text.find("HI_MPI_HDMI_Force_GetEDID failed with 0xa029800e!\n"), std::string::npos);
}

TEST_F(Hdmi, LumaIsRemappedOnTheWayOut)
{
    struct Case {
        uint32_t luma, sent;
    } cases[] = {{0, 0}, {25, 26}, {49, 52}, {50, 53}, {51, 54}, {52, 54}, {75, 76}, {100, 100}};
    for (const Case& c : cases) {
        MEDIA_VIDEO_CSC_S csc{c.luma, 40, 60, 70};
        ASSERT_EQ(HI_Media_Vo_SetVideoCSC(0, 0, &csc), 0) << c.luma;
        // The remapped value is written back into the caller's record, and a read-back returns
        // that value.
        EXPECT_EQ(csc.u32Luma, c.sent) << "the caller's record holds the remapped value";
        MEDIA_VIDEO_CSC_S back{};
        ASSERT_EQ(HI_Media_Vo_GetVideoCSC(0, &back), 0);
        EXPECT_EQ(back.u32Luma, c.sent) << c.luma;
        EXPECT_EQ(back.u32Contrast, 40u);
        EXPECT_EQ(back.u32Hue, 60u);
        EXPECT_EQ(back.u32Saturation, 70u);
    }
    EXPECT_NE(log.Text().find("HI_Media_Vo_SetVideoCSC: luma 53 contrast 40 hue 60 saturation 70\n"),
              std::string::npos);

    MEDIA_VIDEO_CSC_S out_of_range{50, 101, 50, 50};
    // The platform refuses a contrast of 101, and the call returns -1.
    EXPECT_EQ(HI_Media_Vo_SetVideoCSC(0, 0, &out_of_range), -1);
    EXPECT_NE(log.Text().find("HI_MPI_VO_SetHdmiParam failed with 0xa00f8003!\n"), std::string::npos);
    // The read fails for two calls, covering both the Set and the Get that follow.
    HOST_Media_FailCall("HI_MPI_VO_GetHdmiParam", 0xA00F8010, 2);
    MEDIA_VIDEO_CSC_S csc{50, 50, 50, 50};
    EXPECT_EQ(HI_Media_Vo_SetVideoCSC(0, 0, &csc), -1);
    // The parameter read comes before the remap is written back, so a failed read leaves the
    // caller's luma at 50.
    EXPECT_EQ(csc.u32Luma, 50u) << "untouched when the read fails";
    EXPECT_EQ(HI_Media_Vo_GetVideoCSC(0, &csc), -1);
    EXPECT_NE(log.Text().find("HI_MPI_VO_GetHdmiParam failed with 0xa00f8010!\n"), std::string::npos);
}

TEST_F(Hdmi, HexDumpLinesOfSixteen)
{
    std::vector<uint8_t> data(33);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(MAIN_HexDump("key", data.data(), 33), 0);
    std::string text = log.Text();
    // Every piece is a log call of its own, each with its time-stamp prefix.
    std::string plain;
    // Each piece of the dump is a separate log call with its own prefix. The loop keeps the text
    // between each "]: " and the next '['. This works only while the dumped text itself contains
    // no '['.
    for (size_t at = 0; (at = text.find("]: ", at)) != std::string::npos; at += 3) {
        size_t end = text.find('[', at);
        plain += text.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
    }
    std::string row1, row2;
    for (int i = 0; i < 16; ++i) {
        char b[8];
        snprintf(b, sizeof b, "0x%02x ", i);
        row1 += b;
        snprintf(b, sizeof b, "0x%02x ", i + 16);
        row2 += b;
    }
    // Bytes 0..32 form two rows of 16, then a last row holding 0x20 alone. Each byte is written as
    // "0x%02x " and each row ends with a newline.
    EXPECT_EQ(plain, "key\n" + row1 + "\n" + row2 + "\n0x20 \n");
}
