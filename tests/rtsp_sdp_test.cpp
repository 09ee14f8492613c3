// SDP parser and the rtpmap and fmtp readers.
#include "librtsp/src/rtsp/sdp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using Sdp = std::unique_ptr<sdp_t, decltype(&sdp_destroy)>;

// Wrapping the result with sdp_destroy as deleter frees each parsed description when the test
// scope ends, even after an ASSERT returns early.
Sdp parse(const std::string& text)
{
    return Sdp(sdp_parse(text.c_str()), sdp_destroy);
}

// The session-level c= carries a /127 suffix and the audio section has no c= line of its own, so
// the address tests below can check both the suffix handling and the fallback to the session
// address.
const char kCamera[] = "v=0\r\n"
                       "o=- 1 1 IN IP4 10.0.0.2\r\n"
                       "s=Live\r\n"
                       "c=IN IP4 224.2.36.42/127\r\n"
                       "t=0 0\r\n"
                       "a=control:*\r\n"
                       "m=video 0 RTP/AVP 96 97\r\n"
                       "a=rtpmap:96 H264/90000\r\n"
                       "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==\r\n"
                       "a=control:trackID=1\r\n"
                       "a=recvonly\r\n"
                       "m=audio 5004/2 RTP/AVP 8\r\n"
                       "b=AS:64\r\n"
                       "a=control:trackID=2\r\n";

TEST(RtspSdp, ParsesSessionAndMedia)
{
    auto s = parse(kCamera);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sdp_version(s.get()), 0);
    EXPECT_STREQ(sdp_session_name(s.get()), "Live");
    EXPECT_EQ(sdp_origin_network_type(s.get()), 1);
    EXPECT_EQ(sdp_origin_address_type(s.get()), 1);
    EXPECT_STREQ(sdp_attribute_find(s.get(), "control"), "*");
    ASSERT_EQ(sdp_media_count(s.get()), 2);
    // The buffer holds one format, yet the call returns 2: it reports how many formats the section
    // lists even when only the first fits; index 2 is past the two sections and gives -1.
    int formats[1];
    EXPECT_EQ(sdp_media_formats(s.get(), 0, formats, 1), 2);
    EXPECT_EQ(formats[0], 96);
    EXPECT_EQ(sdp_media_formats(s.get(), 2, formats, 1), -1);
    EXPECT_STREQ(sdp_media_attribute_find(s.get(), 0, "control"), "trackID=1");
    // A flag attribute such as recvonly yields an empty string, not null, so presence and value
    // are told apart; the next check shows names are matched case-sensitively.
    EXPECT_STREQ(sdp_media_attribute_find(s.get(), 0, "recvonly"), "");
    EXPECT_EQ(sdp_media_attribute_find(s.get(), 0, "Control"), nullptr);
    int port = 0;
    // The audio port is written "5004/2"; only the part before the slash becomes the port.
    EXPECT_EQ(sdp_media_port(s.get(), 1, &port), RTSP_OK);
    EXPECT_EQ(port, 5004);
    EXPECT_EQ(sdp_media_bandwidth_value(s.get(), 1, 0), 64);
    char addr[32];
    EXPECT_EQ(sdp_connection_address(s.get(), addr, sizeof(addr)), RTSP_OK);
    EXPECT_STREQ(addr, "224.2.36.42");
    EXPECT_EQ(sdp_connection_address(s.get(), addr, 5), RTSP_ERROR);
    EXPECT_EQ(sdp_media_connection_address(s.get(), 1, addr, sizeof(addr)), RTSP_OK); // falls back to the session's
    EXPECT_EQ(sdp_media_type_from_name(sdp_media_type(s.get(), 1)), SDP_M_MEDIA_AUDIO);
}

TEST(RtspSdp, LineRules)
{
    // Each case parses one small description: a space after the value, an unknown line type x, a
    // repeated u=, an o= with three fields and a lone \r as line end are each refused, while
    // leading spaces and spaces around '=' with bare \n endings pass.
    EXPECT_NE(parse("v=0\r\n"), nullptr);
    EXPECT_EQ(parse("v=0 \r\n"), nullptr);
    EXPECT_NE(parse(" v = 0\ns=x\n"), nullptr);
    EXPECT_EQ(parse("v=0\r\nx=1\r\n"), nullptr);
    // Straight after v=, a z= or an r= line is refused; the next test accepts both after a t=
    // line.
    EXPECT_EQ(parse("v=0\r\nz=1 2\r\n"), nullptr);
    EXPECT_EQ(parse("v=0\r\nr=1 2\r\n"), nullptr);
    EXPECT_EQ(parse("v=0\r\nu=a\r\nu=b\r\n"), nullptr);
    EXPECT_EQ(parse("v=0\r\no=a b c\r\n"), nullptr);
    EXPECT_EQ(parse("v=0\rs=x\r\n"), nullptr);
    EXPECT_EQ(sdp_parse(nullptr), nullptr);
    // An empty line ends the description.
    auto s = parse("v=0\r\n\r\nthis is not sdp");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sdp_media_count(s.get()), 0);
}

TEST(RtspSdp, ListsOverflowBeyondTheInlineElements)
{
    // Seven attributes and seven media sections go past the elements the parser keeps inline, so
    // reaching k6 and the port of media 6 (5006) shows the overflow storage is used; the r= and z=
    // lines belong to the single t= and add no timing entry.
    std::string text = "v=0\r\nt=0 0\r\nr=7d 1h 0 25h\r\nz=1 -1h 2 0\r\n";
    for (int i = 0; i < 7; i++)
        text += "a=k" + std::to_string(i) + ":v" + std::to_string(i) + "\r\n";
    for (int i = 0; i < 7; i++)
        text += "m=audio " + std::to_string(5000 + i) + " RTP/AVP " + std::to_string(i) + "\r\nc=IN IP4 1.2.3.4\r\n";
    auto s = parse(text);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sdp_attribute_count(s.get()), 7);
    EXPECT_STREQ(sdp_attribute_find(s.get(), "k6"), "v6");
    EXPECT_EQ(sdp_media_count(s.get()), 7);
    int port = 0;
    EXPECT_EQ(sdp_media_port(s.get(), 6, &port), RTSP_OK);
    EXPECT_EQ(port, 5006);
    EXPECT_EQ(sdp_timing_count(s.get()), 1);
}

TEST(RtspSdp, Rtpmap)
{
    int pt = 0, rate = 0;
    char enc[32], params[8];
    // With no third slash field, params comes back empty; with "/48000/2" it receives "2".
    ASSERT_EQ(sdp_a_rtpmap("96 H264/90000", &pt, enc, sizeof(enc), &rate, params, sizeof(params)), RTSP_OK);
    EXPECT_EQ(pt, 96);
    EXPECT_STREQ(enc, "H264");
    EXPECT_EQ(rate, 90000);
    EXPECT_STREQ(params, "");
    ASSERT_EQ(sdp_a_rtpmap("97 MPEG4-GENERIC/48000/2", &pt, enc, sizeof(enc), &rate, params, sizeof(params)), RTSP_OK);
    EXPECT_STREQ(params, "2");
    // The payload type must be followed by a space, the rate is required, and an encoding buffer
    // of 4 bytes cannot hold "H264" plus its terminator, so each of these fails.
    EXPECT_EQ(sdp_a_rtpmap("96H264/90000", &pt, enc, sizeof(enc), &rate, nullptr, 0), RTSP_ERROR);
    EXPECT_EQ(sdp_a_rtpmap("96 H264", &pt, enc, sizeof(enc), &rate, nullptr, 0), RTSP_ERROR);
    EXPECT_EQ(sdp_a_rtpmap("96 H264/90000", &pt, enc, 4, &rate, nullptr, 0), RTSP_ERROR); // no room
}

TEST(RtspSdp, FmtpH264)
{
    sdp_a_fmtp_h264_t f{};
    int pt = 0;
    ASSERT_EQ(
        sdp_a_fmtp_h264("96 packetization-mode=1;profile-level-id=42e01f;sprop-parameter-sets=Z0IA,aM48", &pt, &f), 0);
    EXPECT_EQ(pt, 96);
    // Each of the three keys present sets one bit in flags; the expected value is the union of
    // those three bits.
    EXPECT_EQ(f.flags, 0x4000 | 0x1 | 0x200);
    EXPECT_EQ(f.packetization_mode, 1);
    EXPECT_STREQ(f.profile_level_id, "42e01f");
    EXPECT_STREQ(f.sprop_parameter_sets, "Z0IA,aM48");

    // A 512-character sprop-parameter-sets value does not fit its field and the whole call fails.
    EXPECT_EQ(sdp_a_fmtp_h264(("96 sprop-parameter-sets=" + std::string(512, 'A')).c_str(), &pt, &f), RTSP_ERROR);
    // Five hex digits are refused where the accepted profile-level-id has six; a payload type with
    // no parameters at all is refused too.
    EXPECT_EQ(sdp_a_fmtp_h264("96 profile-level-id=42e01", &pt, &f), RTSP_ERROR);
    EXPECT_EQ(sdp_a_fmtp_h264("96", &pt, &f), RTSP_ERROR);
    // A capitalised key is not recognised, yet the line is still accepted, with no flag set.
    ASSERT_EQ(sdp_a_fmtp_h264("96 Packetization-mode=1", &pt, &f), RTSP_OK);
    EXPECT_EQ(f.flags, 0);
}

// An encoder's option string in sprop-sei makes the line several kilobytes
// long: the parameter sets around it are taken whole, and keys are matched
// whole (a longer key that starts alike is someone else's).
TEST(RtspSdp, FmtpH265ParameterSetsBesideAKilobyteLongValue)
{
    // The sprop-sei value is 6000 characters and the last key is 3000 characters long, so the line
    // is far longer than any single field; sprop-vps-extra must not overwrite sprop-vps.
    const std::string sei(6000, 'S');
    const std::string line = "98 profile-id=1;sprop-sei=" + sei +
                             ";sprop-vps=QAEMAf//;sprop-sps=QgEBAWAAAAM=;sprop-vps-extra=X;"
                             "sprop-pps=RAHAcYMS;" +
                             std::string(3000, 'o') + "=1";
    const std::string text = "v=0\r\nm=video 5006 RTP/AVP 98\r\nc=IN IP4 239.255.12.1/16\r\n"
                             "a=rtpmap:98 H265/90000\r\na=fmtp:" +
                             line + "\r\n";
    Sdp sdp = parse(text);
    ASSERT_TRUE(sdp);
    std::string fmtp;
    // The callback runs for each fmtp attribute of media 0 and writes the value through the void
    // pointer into fmtp; with one fmtp line it holds that line's value.
    sdp_media_attribute_list(
        sdp.get(), 0, "fmtp", [](void* p, const char*, const char* v) { *static_cast<std::string*>(p) = v; }, &fmtp);
    EXPECT_EQ(fmtp, line) << "the line is taken whole";

    sdp_a_fmtp_h265_t f{};
    int pt = 0;
    ASSERT_EQ(sdp_a_fmtp_h265(fmtp.c_str(), &pt, &f), RTSP_OK);
    EXPECT_EQ(pt, 98);
    EXPECT_EQ(f.flags, 0x7);
    EXPECT_STREQ(f.sprop_vps, "QAEMAf//");
    EXPECT_STREQ(f.sprop_sps, "QgEBAWAAAAM=");
    EXPECT_STREQ(f.sprop_pps, "RAHAcYMS");

    // A set longer than its field is refused, not cut.
    EXPECT_EQ(sdp_a_fmtp_h265(("98 sprop-sps=" + std::string(SDP_H265_SPROP_SIZE, 'A')).c_str(), &pt, &f), RTSP_ERROR);
    // Neither sprop-v, a shorter key that starts like sprop-vps, nor the upper-case key set more
    // than the single bit expected here.
    ASSERT_EQ(sdp_a_fmtp_h265("98 sprop-v=QAEM;SPROP-PPS=RAHA", &pt, &f), RTSP_OK);
    EXPECT_EQ(f.flags, 0x4);
}

TEST(RtspSdp, FmtpMpeg4)
{
    sdp_a_fmtp_mpeg4_t f{};
    int pt = 0;
    ASSERT_EQ(
        sdp_a_fmtp_mpeg4(
            "97 "
            "streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1190",
            &pt, &f),
        0);
    // mode is stored as a number chosen from the mode= text, while config keeps its hex text as
    // written.
    EXPECT_EQ(f.mode, 5);
    EXPECT_EQ(f.sizeLength, 13);
    EXPECT_EQ(f.indexLength, 3);
    EXPECT_EQ(f.indexDeltaLength, 3);
    EXPECT_STREQ(f.config, "1190");
    EXPECT_EQ(f.flags, 0x20 | 0x40 | 0x80);
}

} // namespace
