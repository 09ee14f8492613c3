// Text routines of the RTSP library: URL split and percent coding, URI join,
// base64, MD5 and the Authorization value, and the Transport, Range and
// RTP-Info header readers.
#include "librtsp/src/common/base64.h"
#include "librtsp/src/common/md5.h"
#include "librtsp/src/common/url.h"
#include "librtsp/src/rtsp/client/rtsp_client_internal.h"
#include "librtsp/src/rtsp/rtsp_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One expected URL split; a null scheme or host means the getter must return null, since
// EXPECT_STREQ counts two null pointers as equal, and port 0 stands for a URL that names no port.
struct UrlCase {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
};

TEST(RtspUrl, SplitsSchemeHostPortAndPath)
{
    // The expected rows show that a missing path reads back as "/", the query is cut from the path
    // ("/a/b?x=1" gives "/a/b"), and text with no "//" is taken as a host or, when it starts with
    // '/', as a path alone.
    const UrlCase cases[] = {
        {"rtsp://192.168.1.50/live", "rtsp", "192.168.1.50", 0, "/live"},
        {"rtsp://192.168.1.50:8554", "rtsp", "192.168.1.50", 8554, "/"},
        {"rtsp://cam:554/a/b?x=1", "rtsp", "cam", 554, "/a/b"},
        {"host.example", nullptr, "host.example", 0, "/"},
        {"/only/path", nullptr, nullptr, 0, "/only/path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        url_t* u = url_parse(c.text);
        ASSERT_NE(u, nullptr);
        EXPECT_STREQ(url_getscheme(u), c.scheme);
        EXPECT_STREQ(url_gethost(u), c.host);
        EXPECT_EQ(url_getport(u), c.port);
        EXPECT_STREQ(url_getpath(u), c.path);
        url_free(u);
    }
    // A null url gives -1, which sets it apart from the 0 of a URL without a port.
    EXPECT_EQ(url_getport(nullptr), -1);
}

TEST(RtspUrl, QueryParametersAreDecodedAndIncompleteOnesSkipped)
{
    // Of the five query parts, "b" has no '=' and "=x" has no name, so both are dropped; %41
    // decodes to "A" and '+' to a space, which leaves three parameters: a, c and d.
    url_t* u = url_parse("rtsp://h/p?a=1&b&c=%41&=x&d=a+b");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(url_getparam_count(u), 3);
    const char *n, *v;
    ASSERT_EQ(url_getparam(u, 0, &n, &v), RTSP_OK);
    EXPECT_STREQ(n, "a");
    EXPECT_STREQ(v, "1");
    ASSERT_EQ(url_getparam(u, 1, &n, &v), RTSP_OK);
    EXPECT_STREQ(n, "c");
    EXPECT_STREQ(v, "A");
    ASSERT_EQ(url_getparam(u, 2, &n, &v), RTSP_OK);
    EXPECT_STREQ(v, "a b");
    EXPECT_EQ(url_getparam(u, 3, &n, &v), RTSP_ERROR);
    char buf[64];
    // The text is rebuilt from the kept parameters only, and the decoded "a b" goes out again as
    // "a+b".
    EXPECT_EQ(url_tostring(u, buf, sizeof(buf)), RTSP_OK);
    EXPECT_STREQ(buf, "rtsp://h/p?a=1&c=A&d=a+b");
    // A 5-byte buffer is too small, and the result is above 5 instead of RTSP_OK, so a caller can
    // tell the text was not written whole.
    EXPECT_GT(url_tostring(u, buf, 5), 5);
    url_free(u);
}

TEST(RtspUrl, PercentCoding)
{
    char out[32];
    // Space becomes '+', '/' becomes %2F, and '~' stays as it is; -1 is passed as the length of a
    // terminated string.
    EXPECT_EQ(url_encode("a b/c~", -1, out, sizeof(out)), RTSP_OK);
    EXPECT_STREQ(out, "a+b%2Fc~");
    EXPECT_EQ(url_encode("//", -1, out, 5), RTSP_ERROR); // the second escape does not fit
    EXPECT_EQ(url_decode("%41%6a+x", -1, out, sizeof(out)), RTSP_OK);
    EXPECT_STREQ(out, "Aj x");
    // A cut escape fails, but the bytes decoded before it stay in out, terminated, as "ab".
    EXPECT_EQ(url_decode("ab%4", -1, out, sizeof(out)), RTSP_ERROR);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(url_decode("%zz", -1, out, sizeof(out)), RTSP_ERROR);
}

TEST(RtspUrl, JoinAndSchemeAndMasking)
{
    char buf[URI_JOIN_SIZE];
    // The join adds no slash of its own: "live" + "track1" runs together. When both sides carry a
    // slash, one of them is dropped.
    EXPECT_STREQ(uri_join(buf, "rtsp://h/live", "track1"), "rtsp://h/livetrack1");
    EXPECT_STREQ(uri_join(buf, "rtsp://h/live/", "/track1"), "rtsp://h/live/track1");
    EXPECT_STREQ(uri_join(buf, "", "/x"), "/x");
    std::string longBase(200, 'a'), longPath(56, 'b');
    strcpy(buf, "kept");
    // 200 + 56 = 256 characters do not fit, so the join returns nullptr and leaves buf as it was.
    EXPECT_EQ(uri_join(buf, longBase.c_str(), longPath.c_str()), nullptr);
    EXPECT_STREQ(buf, "kept");
    EXPECT_TRUE(uri_has_scheme("rtsp://h/x"));
    EXPECT_FALSE(uri_has_scheme("trackID=1"));
    // The colon here follows a '/', so it does not count as a scheme.
    EXPECT_FALSE(uri_has_scheme("a/b:c"));

    char masked[128];
    // The user and password before '@' become "***", and the host, port and path are kept.
    uri_mask_userinfo("rtsp://admin:pw@10.0.0.1:554/live", masked, sizeof(masked));
    EXPECT_STREQ(masked, "rtsp://***@10.0.0.1:554/live");
    // An '@' that comes after the path has begun is not user info, so the text is copied
    // unchanged.
    uri_mask_userinfo("rtsp://10.0.0.1/a@b", masked, sizeof(masked));
    EXPECT_STREQ(masked, "rtsp://10.0.0.1/a@b");
}

TEST(RtspBase64, Rfc4648VectorsAndShortTexts)
{
    const struct {
        const char* plain;
        const char* coded;
    } vectors[] = {{"", ""},
                   {"f", "Zg=="},
                   {"fo", "Zm8="},
                   {"foo", "Zm9v"},
                   {"foob", "Zm9vYg=="},
                   {"fooba", "Zm9vYmE="},
                   {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) {
        char out[32] = {};
        // The encoder returns the length of the coded text; the decoder below returns the number
        // of bytes it wrote.
        EXPECT_EQ(base64_encode_rtsp(out, v.plain, strlen(v.plain)), strlen(v.coded));
        EXPECT_STREQ(out, v.coded);
        unsigned char back[32] = {};
        size_t n = base64_decode_rtsp(back, v.coded, strlen(v.coded));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), v.plain);
    }
    // Parameter sets written without padding still decode whole.
    unsigned char out[8];
    // Four characters make 3 bytes and two leftover characters make 1 more: "Zm9vYg" gives 3 + 1 =
    // 4, and "Zm9vYmE" gives 3 + 2 = 5. A lone "Z" carries fewer than 8 bits, so it gives 0.
    EXPECT_EQ(base64_decode_rtsp(out, "Zm9vYg", 6), 4u);
    EXPECT_EQ(base64_decode_rtsp(out, "Zm9vYmE", 7), 5u);
    EXPECT_EQ(base64_decode_rtsp(out, "Z", 1), 0u);
}

// Hashes text and returns the digest as 32 lowercase hex digits.
std::string md5_hex(const std::string& text)
{
    md5_context_t ctx;
    md5_init_rtsp(&ctx);
    // Fed in two pieces to cross the block buffer.
    md5_update_rtsp(&ctx, text.data(), text.size() / 2);
    // The 80-character vector goes in as 40 + 40 bytes, so the second update crosses a 64-byte
    // block boundary.
    md5_update_rtsp(&ctx, text.data() + text.size() / 2, text.size() - text.size() / 2);
    uint8_t d[16];
    md5_final_rtsp(d, &ctx);
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

TEST(RtspMd5, Rfc1321Vectors)
{
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(md5_hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(RtspAuthorization, BasicAndDigestValues)
{
    rtsp_client_t c{};
    strcpy(c.user, "user");
    strcpy(c.password, "secret");
    // The scheme is set by hand, so no challenge has to be parsed first.
    c.auth_known = 1;
    c.auth_scheme = RTSP_AUTH_BASIC;
    char out[512];
    ASSERT_EQ(rtsp_client_authorization(&c, "DESCRIBE", "rtsp://10.0.0.1/live", out, sizeof(out)), RTSP_OK);
    EXPECT_STREQ(out, "Basic dXNlcjpzZWNyZXQ=");

    c.auth_scheme = RTSP_AUTH_DIGEST;
    strcpy(c.realm, "cam");
    strcpy(c.nonce, "abc");
    ASSERT_EQ(rtsp_client_authorization(&c, "DESCRIBE", "rtsp://10.0.0.1/live", out, sizeof(out)), RTSP_OK);
    EXPECT_STREQ(out, "Digest username=\"user\", realm=\"cam\", nonce=\"abc\", uri=\"rtsp://10.0.0.1/live\", "
                      "response=\"9ff173c49e65219bb760195bfc81bca4\"");
    // A value that would be cut fails instead.
    std::string uri(450, 'u');
    // With a 450-character uri, the Digest value does not fit in 512 bytes, and the call returns
    // RTSP_ERROR instead of a cut value.
    EXPECT_EQ(rtsp_client_authorization(&c, "DESCRIBE", uri.c_str(), out, sizeof(out)), RTSP_ERROR);
    // The longest credentials still make a whole Basic value.
    memset(c.user, 'x', sizeof(c.user) - 1);
    c.auth_scheme = RTSP_AUTH_BASIC;
    memset(c.password, 'y', sizeof(c.password) - 1);
    ASSERT_EQ(rtsp_client_authorization(&c, "DESCRIBE", "u", out, sizeof(out)), RTSP_OK);
    // User, colon and password make 255 bytes, which code to 4 * 85 = 340 characters; with the 6
    // of "Basic " that is 346.
    EXPECT_EQ(strlen(out), 6u + 4 * ((255 + 2) / 3));
}

TEST(RtspHeader, TransportTable)
{
    rtsp_header_transport_t t;
    ASSERT_EQ(rtsp_header_transport("RTP/AVP;unicast;client_port=30000-30001;server_port=6970-6971", &t), RTSP_OK);
    EXPECT_EQ(t.transport, RTSP_TRANSPORT_RTP_UDP);
    EXPECT_EQ(t.multicast, 0);
    EXPECT_EQ(t.client_port[0], 30000);
    EXPECT_EQ(t.client_port[1], 30001);
    EXPECT_EQ(t.port[0], 6970);
    EXPECT_EQ(t.port[1], 6971);

    // Only the first channel is given, so the second is one more: 2 gives 3.
    ASSERT_EQ(rtsp_header_transport("RTP/AVP/TCP;interleaved=2", &t), RTSP_OK);
    EXPECT_EQ(t.transport, RTSP_TRANSPORT_RTP_TCP);
    EXPECT_EQ(t.interleaved[0], 2);
    EXPECT_EQ(t.interleaved[1], 3);

    ASSERT_EQ(rtsp_header_transport("RTP/AVP;multicast;destination=224.100.1.2;port=5000;ttl=16;mode=\"PLAY\"", &t),
              RTSP_OK);
    EXPECT_EQ(t.multicast, 1);
    EXPECT_STREQ(t.destination, "224.100.1.2");
    // A single port gives the pair 5000 and 5001.
    EXPECT_EQ(t.port[0], 5000);
    EXPECT_EQ(t.port[1], 5001);
    EXPECT_EQ(t.ttl, 16);
    EXPECT_EQ(t.mode, RTSP_TRANSPORT_PLAY);

    ASSERT_EQ(rtsp_header_transport("RTP/AVP;unicast;client_port=5001;ssrc=0A0B0C0D;source=10.0.0.9", &t), RTSP_OK);
    // A lone odd client_port of 5001 yields 5000 as the first port. ssrc is read as hex.
    EXPECT_EQ(t.client_port[0], 5000);
    EXPECT_EQ(t.ssrc, 0x0A0B0C0Du);
    EXPECT_STREQ(t.source, "10.0.0.9");

    // Naming neither unicast nor multicast is multicast (RFC 2326 12.39), as a
    // server answers a multicast SETUP; after unicast, or a unicast-only
    // part, a multicast-only part still fails.
    ASSERT_EQ(rtsp_header_transport("RTP/AVP/UDP;destination=239.255.12.1;port=5006-5007;ttl=1;mode=play", &t),
              RTSP_OK);
    EXPECT_EQ(t.multicast, 1);
    EXPECT_STREQ(t.destination, "239.255.12.1");
    EXPECT_EQ(t.port[0], 5006);
    EXPECT_EQ(t.port[1], 5007);
    EXPECT_EQ(t.ttl, 1);
    EXPECT_EQ(t.mode, RTSP_TRANSPORT_PLAY);
    // Neither word is named, but the unicast-only ports make the result unicast.
    ASSERT_EQ(rtsp_header_transport("RTP/AVP;client_port=30000-30001;server_port=6970-6971", &t), RTSP_OK);
    EXPECT_EQ(t.multicast, 0);
    // Each of these mixes a unicast-only part (client_port, server_port or unicast) with a
    // multicast-only part (port, ttl or multicast) in either order, and fails.
    EXPECT_EQ(rtsp_header_transport("RTP/AVP;unicast;port=5000", &t), RTSP_ERROR);
    EXPECT_EQ(rtsp_header_transport("RTP/AVP;client_port=1-2;ttl=3", &t), RTSP_ERROR);
    EXPECT_EQ(rtsp_header_transport("RTP/AVP;server_port=1-2;port=5000", &t), RTSP_ERROR);
    EXPECT_EQ(rtsp_header_transport("RTP/AVP;port=5000;client_port=1-2", &t), RTSP_ERROR);
    EXPECT_EQ(rtsp_header_transport("RTP/AVP;multicast;client_port=1-2", &t), RTSP_ERROR);
    // A destination of 64 characters is kept, while 65 fail.
    EXPECT_EQ(rtsp_header_transport(("RTP/AVP;destination=" + std::string(65, '1')).c_str(), &t), RTSP_ERROR);
    ASSERT_EQ(rtsp_header_transport(("RTP/AVP;destination=" + std::string(64, '1')).c_str(), &t), RTSP_OK);
}

TEST(RtspHeader, RangeTable)
{
    rtsp_header_range_t r{};
    // NPT values come out in milliseconds: 10.5 gives 10500, and an open end is
    // RTSP_RANGE_TIME_NONE.
    ASSERT_EQ(rtsp_header_range("npt=10.5-", &r), RTSP_OK);
    EXPECT_EQ(r.type, RTSP_RANGE_NPT);
    EXPECT_EQ(r.from_value, RTSP_RANGE_TIME_NORMAL);
    EXPECT_EQ(r.from, 10500u);
    EXPECT_EQ(r.to_value, RTSP_RANGE_TIME_NONE);

    ASSERT_EQ(rtsp_header_range("npt=0:01:02.25-0:01:03", &r), RTSP_OK);
    // 0:01:02.25 is 62 s and 250 ms, so 62250.
    EXPECT_EQ(r.from, 62250u);
    EXPECT_EQ(r.to, 63000u);
    EXPECT_EQ(r.to_value, RTSP_RANGE_TIME_NORMAL);

    ASSERT_EQ(rtsp_header_range("npt=now-", &r), RTSP_OK);
    EXPECT_EQ(r.from_value, RTSP_RANGE_TIME_NOW);
    ASSERT_EQ(rtsp_header_range("npt=-20", &r), RTSP_OK);
    EXPECT_EQ(r.from_value, RTSP_RANGE_TIME_NONE);
    EXPECT_EQ(r.to, 20000u);

    // A minutes field of 60 is out of range. "-" names neither end, and "2x" has trailing text;
    // all three fail.
    EXPECT_EQ(rtsp_header_range("npt=1:60:00-", &r), RTSP_ERROR);
    EXPECT_EQ(rtsp_header_range("npt=-", &r), RTSP_ERROR);
    EXPECT_EQ(rtsp_header_range("npt=1-2x", &r), RTSP_ERROR);

    ASSERT_EQ(rtsp_header_range("clock=19700101T000001.5Z-", &r), RTSP_OK);
    EXPECT_EQ(r.type, RTSP_RANGE_CLOCK);
    // One and a half seconds after the epoch give 1500 ms.
    EXPECT_EQ(r.from, 1500u);
    ASSERT_EQ(rtsp_header_range("smpte-25=0:00:01:05-", &r), RTSP_OK);
    EXPECT_EQ(r.type, RTSP_RANGE_SMPTE_25);
    // At 25 frames per second each frame is 40 ms, so 1 s + 5 frames = 1200.
    EXPECT_EQ(r.from, 1200u);
}

TEST(RtspHeader, RtpInfoEntry)
{
    rtsp_header_rtp_info_t r{};
    // Only the entry before the first ',' is read, and spaces around '=' are allowed.
    ASSERT_EQ(rtsp_header_rtp_info("url=rtsp://h/a/stream=0;seq=17;rtptime = 9000,url=b", &r), RTSP_OK);
    EXPECT_STREQ(r.url, "rtsp://h/a/stream=0");
    EXPECT_EQ(r.seq, 17u);
    EXPECT_EQ(r.rtptime, 9000u);
    // A 256-character url fails instead of being cut.
    EXPECT_EQ(rtsp_header_rtp_info(("url=" + std::string(256, 'x')).c_str(), &r), RTSP_ERROR);
}

TEST(RtspHeader, SessionTimeout)
{
    const struct {
        const char* value;
        int seconds;
    } cases[] = {
        {"12345678", 0},
        {"12345678;timeout=60", 60},
        {"12345678 ; Timeout = 10", 10},
        {"12345678;mode=x;timeout=5;y=1", 5},
        {"timeout=60", 0}, // an id, not a parameter
        {"12345678;timeout=", 0},
        {"12345678;timeout=abc", 0},
        {"12345678;timeouts=9", 0},
        {"12345678;timeout=99999999999999999999", RTSP_SESSION_TIMEOUT_MAX},
    };
    // The first token is always the session id. The timeout name is matched whole, with any case
    // and spaces; a missing, empty or non-numeric value gives 0, and an overflowing one gives
    // RTSP_SESSION_TIMEOUT_MAX.
    for (const auto& c : cases)
        EXPECT_EQ(rtsp_header_session_timeout(c.value), c.seconds) << c.value;
}

} // namespace
