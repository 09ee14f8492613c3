// RTP depacketisers: the RTP header checks and each payload format's units,
// fragments, losses and limits.
#include "librtsp/src/common/log_limit.h"
#include "librtsp/src/rtp/rtp_packet.h"
#include "librtsp/src/rtp/rtp_unpacker.h"
#include "tests/support/rtp_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes rtp(uint16_t seq, uint32_t ts, const Bytes& payload, bool marker = false, int pt = 96)
{
    return TestRtpPacket(seq, ts, payload, marker, pt);
}

Bytes fill(size_t n, uint8_t v)
{
    return Bytes(n, v);
}

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Frame {
    uint8_t first;
    Bytes data;
    uint64_t ts;
};

// Hooks in the shape a sink gives them, recording the frames.
struct Harness {
    std::vector<Frame> frames;
    std::vector<int> allocs;
    void* buffer = nullptr;
    const rtp_unpacker_ops_t* ops;
    void* u = nullptr;

    static void* alloc(void* p, int size)
    {
        auto* h = static_cast<Harness*>(p);
        h->allocs.push_back(size);
        void* b = realloc(h->buffer, static_cast<size_t>(size));
        if (b)
            h->buffer = b;
        return b;
    }
    static void release(void* p, void*)
    {
        auto* h = static_cast<Harness*>(p);
        free(h->buffer);
        h->buffer = nullptr;
    }
    static void packet(void* p, uint8_t first, const void* frame, int length, uint64_t ts)
    {
        auto* h = static_cast<Harness*>(p);
        const auto* b = static_cast<const uint8_t*>(frame);
        h->frames.push_back({first, Bytes(b, b + length), ts});
    }

    explicit Harness(const rtp_unpacker_ops_t* o) : ops(o)
    {
        static const rtp_unpacker_func_t func = {alloc, release, packet};
        u = ops->create(&func, this);
    }
    ~Harness()
    {
        if (u)
            ops->destroy(u);
    }
    int in(const Bytes& p) { return ops->input(u, p.data(), static_cast<int>(p.size())); }
    rtp_unpacker_t* state() { return static_cast<rtp_unpacker_t*>(u); }
};

TEST(RtpPacket, HeaderChecks)
{
    rtp_packet_t pkt;
    Bytes ok = rtp(7, 900, {0x65, 1});
    ASSERT_EQ(rtp_packet_deserialize(&pkt, ok.data(), ok.size()), RTSP_OK);
    EXPECT_EQ(pkt.seq, 7);
    EXPECT_EQ(pkt.timestamp, 900u);
    EXPECT_EQ(pkt.payload_length, 2u);

    Bytes empty = rtp(1, 0, {});
    EXPECT_EQ(rtp_packet_deserialize(&pkt, empty.data(), empty.size()), RTSP_ERROR);
    Bytes v1 = ok;
    v1[0] = 0x40;
    EXPECT_EQ(rtp_packet_deserialize(&pkt, v1.data(), v1.size()), RTSP_ERROR);
    Bytes padded = rtp(1, 0, {1, 2, 9});
    padded[0] |= 0x20; // padding count 9 > payload
    EXPECT_EQ(rtp_packet_deserialize(&pkt, padded.data(), padded.size()), RTSP_ERROR);
    padded.back() = 1;
    ASSERT_EQ(rtp_packet_deserialize(&pkt, padded.data(), padded.size()), RTSP_OK);
    EXPECT_EQ(pkt.payload_length, 2u);
    Bytes csrc = rtp(1, 0, {1, 2, 3});
    csrc[0] |= 0x01; // one CSRC eats the payload
    EXPECT_EQ(rtp_packet_deserialize(&pkt, csrc.data(), csrc.size()), RTSP_ERROR);
    Bytes ext = rtp(1, 0, {0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 0x41});
    ext[0] |= 0x10;
    ASSERT_EQ(rtp_packet_deserialize(&pkt, ext.data(), ext.size()), RTSP_OK);
    EXPECT_EQ(pkt.payload_length, 1u);
    ext[15] = 9; // extension longer than the packet
    EXPECT_EQ(rtp_packet_deserialize(&pkt, ext.data(), ext.size()), RTSP_ERROR);
}

TEST(RtpH264, SingleStapAndFragments)
{
    Harness h(rtp_h264_unpacker());
    ASSERT_NE(h.u, nullptr);
    EXPECT_EQ(h.allocs, (std::vector<int>{512000}));
    EXPECT_EQ(h.in(rtp(1, 9000, {0x65, 1, 2, 3})), RTSP_OK);
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_EQ(h.frames[0].first, 0x65);
    EXPECT_EQ(h.frames[0].data, (Bytes{1, 2, 3}));
    EXPECT_EQ(h.frames[0].ts, 100u);

    // STAP-A with an SPS and a PPS.
    EXPECT_EQ(h.in(rtp(2, 900, {0x78, 0, 3, 0x67, 0xA, 0xB, 0, 2, 0x68, 0xC})), RTSP_OK);
    ASSERT_EQ(h.frames.size(), 3u);
    EXPECT_EQ(h.frames[1].first, 0x67);
    EXPECT_EQ(h.frames[1].data, (Bytes{0xA, 0xB}));
    EXPECT_EQ(h.frames[2].first, 0x68);
    EXPECT_EQ(h.frames[2].ts, 10u);
    EXPECT_EQ(h.in(rtp(3, 0, {0x78, 0, 9, 0x67})), RTSP_ERROR); // unit longer than the packet

    // FU-A: start, middle, end of an IDR slice (NRI kept from the indicator).
    EXPECT_EQ(h.in(rtp(4, 0, {0x7C, 0x85, 1, 2})), RTSP_OK);
    EXPECT_EQ(h.in(rtp(5, 0, {0x7C, 0x05, 3})), RTSP_OK);
    EXPECT_EQ(h.in(rtp(6, 0, {0x7C, 0x45, 4})), RTSP_OK);
    ASSERT_EQ(h.frames.size(), 4u);
    EXPECT_EQ(h.frames[3].first, 0x65);
    EXPECT_EQ(h.frames[3].data, (Bytes{1, 2, 3, 4}));

    EXPECT_EQ(h.in(rtp(7, 0, {0x7C, 0x45, 4})), RTSP_ERROR); // end without start
    EXPECT_EQ(h.in(rtp(8, 0, {0x7C})), RTSP_ERROR);          // too short for the FU header
    EXPECT_EQ(h.in(rtp(9, 0, {0x79, 1})), RTSP_OK);          // STAP-B: reported, taken
    EXPECT_EQ(h.in(rtp(10, 0, {0x60})), RTSP_OK);            // type 0
    EXPECT_EQ(h.frames.size(), 4u);
}

TEST(RtpH264, LostEndFragmentDoesNotSpliceUnits)
{
    // With a sequence gap the unit is known lost; without one (a sender that
    // never finished it) it is dropped for the fault. Either way the new start
    // begins a clean unit.
    for (uint16_t second : {3, 2}) {
        SCOPED_TRACE(second);
        Harness h(rtp_h264_unpacker());
        EXPECT_EQ(h.in(rtp(1, 0, {0x7C, 0x85, 1, 1})), RTSP_OK);
        EXPECT_EQ(h.in(rtp(second, 0, {0x7C, 0x81, 2, 2})), RTSP_OK);
        EXPECT_EQ(h.in(rtp(static_cast<uint16_t>(second + 1), 0, {0x7C, 0x41, 3})), RTSP_OK);
        ASSERT_EQ(h.frames.size(), 1u);
        EXPECT_EQ(h.frames[0].first, 0x61);
        EXPECT_EQ(h.frames[0].data, (Bytes{2, 2, 3}));
        rtp_unpack_stats_t st;
        rtp_unpacker_get_stats(h.u, &st);
        EXPECT_EQ(st.lost_units, second == 3 ? 1u : 0u);
        EXPECT_EQ(st.dropped_units, second == 3 ? 0u : 1u);
    }
}

TEST(RtpH264, BufferGrowsAndOversizedUnitsAreDropped)
{
    Harness h(rtp_h264_unpacker());
    Bytes start = cat({0x7C, 0x85}, fill(1400, 7));
    Bytes mid = cat({0x7C, 0x05}, fill(6000, 7));
    h.in(rtp(1, 0, start));
    int n = 100;
    for (int i = 0; i < n; i++)
        ASSERT_EQ(h.in(rtp(static_cast<uint16_t>(2 + i), 0, mid)), RTSP_OK);
    EXPECT_EQ(h.in(rtp(static_cast<uint16_t>(2 + n), 0, {0x7C, 0x45, 7})), RTSP_OK);
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_EQ(h.frames[0].data.size(), static_cast<size_t>(1400 + 6000 * n + 1));
    EXPECT_EQ(h.allocs.size(), 2u); // one growth by whole steps

    // A unit beyond the cap is dropped and counted, and the next one works.
    uint16_t seq = 200;
    h.in(rtp(seq++, 0, start));
    Bytes big = cat({0x7C, 0x05}, fill(60000, 7));
    int rejected = 0;
    for (int i = 0; i < RTP_UNPACK_VIDEO_CAP / 60000 + 2; i++)
        rejected += h.in(rtp(seq++, 0, big)) != 0;
    EXPECT_GT(rejected, 0);
    EXPECT_GE(h.state()->dropped, 1u);
    EXPECT_EQ(h.in(rtp(seq++, 0, {0x41, 9})), RTSP_OK);
    EXPECT_EQ(h.frames.back().data, (Bytes{9}));
}

TEST(RtpH265, SequenceLossAndFragments)
{
    Harness h(rtp_h265_unpacker());
    // First packet with sequence 1 is in order; 65535 then 0 also.
    EXPECT_EQ(h.in(rtp(1, 90, {0x40, 0x01, 0xAA}, false, 98)), RTSP_OK); // VPS
    EXPECT_EQ(h.frames.back().first, 0x40);
    EXPECT_EQ(h.frames.back().data, (Bytes{0x01, 0xAA}));
    // FU of type 19 (IDR): start, end.
    EXPECT_EQ(h.in(rtp(2, 0, {0x62, 0x01, 0x93, 5}, false, 98)), RTSP_OK);
    EXPECT_EQ(h.in(rtp(3, 0, {0x62, 0x01, 0x53, 6}, false, 98)), RTSP_OK);
    EXPECT_EQ(h.frames.back().first, 0x26);
    EXPECT_EQ(h.frames.back().data, (Bytes{0x01, 5, 6}));

    // A gap: middle and end fragments give -2 until a start arrives.
    EXPECT_EQ(h.in(rtp(5, 0, {0x62, 0x01, 0x13, 7}, false, 98)), RTP_UNPACK_LOSS);
    EXPECT_EQ(h.in(rtp(6, 0, {0x62, 0x01, 0x53, 8}, false, 98)), RTP_UNPACK_LOSS);
    EXPECT_EQ(h.in(rtp(7, 0, {0x62, 0x01, 0x81, 9}, false, 98)), RTSP_OK);
    EXPECT_EQ(h.in(rtp(8, 0, {0x62, 0x01, 0x41, 10}, false, 98)), RTSP_OK);
    EXPECT_EQ(h.frames.back().first, 0x02);
    EXPECT_EQ(h.frames.back().data, (Bytes{0x01, 9, 10}));

    Harness w(rtp_h265_unpacker());
    EXPECT_EQ(w.in(rtp(65535, 0, {0x62, 0x01, 0x13, 1}, false, 98)), RTP_UNPACK_LOSS); // first seq not 1
    EXPECT_EQ(w.in(rtp(0, 0, {0x02, 0x01, 3}, false, 98)), RTSP_OK);                   // single unit ends the loss
    EXPECT_EQ(w.in(rtp(1, 0, {0x62, 0x01, 0x81, 1}, false, 98)), RTSP_OK);
    EXPECT_EQ(w.in(rtp(2, 0, {0x62, 0x01}, false, 98)), RTSP_ERROR); // FU too short
}

std::atomic<uint64_t> s_logNow{5000};
uint64_t log_now()
{
    return s_logNow;
}

int lines_with(const std::string& text, const std::string& part)
{
    std::istringstream in(text);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(part) != std::string::npos;
    return n;
}

// A coded sequence for the loss tests: each unit as the depacketiser hands it
// on and the packets it goes out in. Every fragment's bytes are distinct, so a
// unit spliced from two, or with a hole, never equals one of these.
struct Coded {
    struct Unit {
        uint8_t first;
        Bytes data;
    };
    std::vector<Unit> units;
    std::vector<Bytes> packets; // in sending order, sequence numbers from 1
    std::vector<int> unit_of;   // packet index -> unit index
};

// Units by their fragment count (1: sent whole); `key` marks the IDR ones.
Coded code(bool h265, const std::vector<std::pair<int, bool>>& shape)
{
    Coded c;
    const int pt = h265 ? 98 : 96;
    uint16_t seq = 1;
    uint8_t fill = 1;
    for (const auto& [fragments, key] : shape) {
        const int unitIndex = static_cast<int>(c.units.size());
        // H.264: IDR 0x65, P 0x41. H.265: IDR_W_RADL (19) and TRAIL_R (1)
        // with temporal id 1, whose second header byte leads the data.
        const uint8_t type = h265 ? (key ? 19 : 1) : (key ? 5 : 1);
        const uint8_t first = h265 ? static_cast<uint8_t>(type << 1) : static_cast<uint8_t>(key ? 0x65 : 0x41);
        Coded::Unit unit{first, h265 ? Bytes{0x01} : Bytes{}};
        for (int f = 0; f < fragments; f++) {
            Bytes piece = {fill, static_cast<uint8_t>(fill + 1), static_cast<uint8_t>(fill + 2)};
            fill = static_cast<uint8_t>(fill + 3);
            unit.data.insert(unit.data.end(), piece.begin(), piece.end());
            Bytes payload;
            if (fragments == 1) {
                payload = h265 ? Bytes{first, 0x01} : Bytes{first};
            } else {
                const uint8_t se = static_cast<uint8_t>((f == 0 ? 0x80 : 0) | (f == fragments - 1 ? 0x40 : 0));
                payload = h265 ? Bytes{49 << 1, 0x01, static_cast<uint8_t>(se | type)}
                               : Bytes{static_cast<uint8_t>((first & 0xE0) | 28), static_cast<uint8_t>(se | type)};
            }
            c.packets.push_back(rtp(seq++, 9000u * static_cast<uint32_t>(unitIndex), cat(payload, piece), false, pt));
            c.unit_of.push_back(unitIndex);
        }
        c.units.push_back(unit);
    }
    return c;
}

TEST(RtpVideo, LossNeverDeliversADamagedUnitAndTheNextIdrPlays)
{
    // IDR in 4 fragments (packets 0-3), P in 3 (4-6), P whole (7), P in 3
    // (8-10), IDR in 4 (11-14), P in 2 (15-16).
    const std::vector<std::pair<int, bool>> shape = {{4, true},  {3, false}, {1, false},
                                                     {3, false}, {4, true},  {2, false}};
    struct Case {
        const char* what;
        std::vector<int> dropped; // packet indexes
        uint32_t runs;
        uint32_t lost_units; // units known damaged (a unit lost whole is not known)
    };
    const Case cases[] = {
        {"lossless", {}, 0, 0},
        {"IDR middle", {1}, 1, 1},
        {"P end, a whole unit next", {6}, 1, 1},
        {"P start", {4}, 1, 1},
        {"a whole unit", {7}, 1, 0},
        {"two runs", {5, 8}, 2, 2},
        {"P middle and end, the IDR start next", {9, 10}, 1, 1},
        {"IDR end and the next P's start", {2, 3, 4}, 1, 2},
        {"a long run up to the IDR", {5, 6, 7, 8, 9}, 1, 2},
    };
    rtsp_log_set_clock(log_now);
    for (bool h265 : {false, true}) {
        const Coded c = code(h265, shape);
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(h265 ? "h265 " : "h264 ") + k.what);
            s_logNow += RTSP_LOG_WINDOW_MS;
            Harness h(h265 ? rtp_h265_unpacker() : rtp_h264_unpacker());
            std::vector<bool> whole(c.units.size(), true);
            testing::internal::CaptureStdout();
            for (size_t i = 0; i < c.packets.size(); i++) {
                if (std::find(k.dropped.begin(), k.dropped.end(), static_cast<int>(i)) != k.dropped.end())
                    whole[static_cast<size_t>(c.unit_of[i])] = false;
                else
                    h.in(c.packets[i]);
            }
            fflush(stdout);
            const std::string log = testing::internal::GetCapturedStdout();
            // Exactly the units that arrived whole, bit for bit and in order.
            std::vector<Coded::Unit> want;
            for (size_t u = 0; u < c.units.size(); u++)
                if (whole[u])
                    want.push_back(c.units[u]);
            ASSERT_EQ(h.frames.size(), want.size());
            for (size_t f = 0; f < want.size(); f++) {
                EXPECT_EQ(h.frames[f].first, want[f].first) << f;
                EXPECT_EQ(h.frames[f].data, want[f].data) << f;
            }
            EXPECT_TRUE(whole[4]);
            EXPECT_EQ(h.frames.end()[-2].data, c.units[4].data) << "the IDR after the loss plays";

            rtp_unpack_stats_t st;
            rtp_unpacker_get_stats(h.u, &st);
            EXPECT_EQ(st.packets, c.packets.size() - k.dropped.size());
            EXPECT_EQ(st.lost_packets, k.dropped.size());
            EXPECT_EQ(st.loss_runs, k.runs);
            EXPECT_EQ(st.lost_units, k.lost_units);
            EXPECT_EQ(st.dropped_units, 0u);
            if (!h265) {
                EXPECT_EQ(lines_with(log, "packets lost"), static_cast<int>(k.runs)) << log;
            }
        }
    }
    rtsp_log_set_clock(nullptr);
}

// Joining a live stream inside a fragmented unit is the normal case: the
// rest of that unit is skipped and counted once, with one line, no error
// lines and no loss run; the next unit plays.
TEST(RtpVideo, AJoinInsideAUnitSkipsItsRestQuietly)
{
    rtsp_log_set_clock(log_now);
    for (bool h265 : {false, true}) {
        // A P frame in 4 fragments (packets 0-3), an IDR in 2 (4-5).
        const Coded c = code(h265, {{4, false}, {2, true}});
        for (size_t join : {1, 2, 3}) {
            SCOPED_TRACE(std::string(h265 ? "h265" : "h264") + " joined at fragment " + std::to_string(join));
            s_logNow += RTSP_LOG_WINDOW_MS;
            Harness h(h265 ? rtp_h265_unpacker() : rtp_h264_unpacker());
            testing::internal::CaptureStdout();
            EXPECT_EQ(h.in(c.packets[join]), RTP_UNPACK_LOSS);
            for (size_t i = join + 1; i < c.packets.size(); i++)
                EXPECT_EQ(h.in(c.packets[i]), i < 4 ? RTP_UNPACK_LOSS : RTSP_OK) << i;
            fflush(stdout);
            const std::string log = testing::internal::GetCapturedStdout();
            ASSERT_EQ(h.frames.size(), 1u);
            EXPECT_EQ(h.frames[0].data, c.units[1].data);
            rtp_unpack_stats_t st;
            rtp_unpacker_get_stats(h.u, &st);
            EXPECT_EQ(st.lost_units, 1u);
            EXPECT_EQ(st.loss_runs, 0u) << "no loss run: the sink reports no video loss";
            EXPECT_EQ(st.lost_packets, 0u);
            EXPECT_EQ(lines_with(log, "joined at seq"), 1) << log;
            EXPECT_EQ(lines_with(log, "err"), 0) << log;
            EXPECT_EQ(lines_with(log, "---seq"), 0) << log;
            EXPECT_EQ(lines_with(log, "ptr "), 0) << log;
        }
    }
    rtsp_log_set_clock(nullptr);
}

TEST(RtpH265, OutOfOrderFloodPrintsAFewLinesAndCountsTheRest)
{
    rtsp_log_set_clock(log_now);
    Harness h(rtp_h265_unpacker());
    // Every round a new loss run: a gap, a refused fragment, a unit that ends
    // the run. Two lines each round without a limit.
    const int rounds = 1000;
    auto round = [&](int i) {
        EXPECT_EQ(h.in(rtp(static_cast<uint16_t>(i * 4), 0, {0x62, 0x01, 0x13, 1}, false, 98)), RTP_UNPACK_LOSS);
        EXPECT_EQ(h.in(rtp(static_cast<uint16_t>(i * 4 + 1), 0, {0x02, 0x01, 3}, false, 98)), RTSP_OK);
    };
    testing::internal::CaptureStdout();
    for (int i = 1; i <= rounds; i++)
        round(i);
    fflush(stdout);
    std::string flood = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines_with(flood, "---seq"), RTSP_LOG_BURST);
    EXPECT_EQ(lines_with(flood, "ptr "), RTSP_LOG_BURST);
    EXPECT_EQ(lines_with(flood, "suppressed"), 0);

    // A second later the next line of each site comes with its count.
    s_logNow += RTSP_LOG_WINDOW_MS;
    testing::internal::CaptureStdout();
    round(rounds + 10);
    fflush(stdout);
    std::string after = testing::internal::GetCapturedStdout();
    std::string count = "(" + std::to_string(rounds - 1 - RTSP_LOG_BURST) + " similar lines suppressed)";
    EXPECT_EQ(lines_with(after, count), 2) << after;
    EXPECT_EQ(lines_with(after, "---seq"), 1);
    rtsp_log_set_clock(nullptr);
}

TEST(RtpAac, AdtsHeaderFromGatheredBytes)
{
    Harness h(rtp_mpeg4_generic_unpacker());
    EXPECT_EQ(h.allocs, (std::vector<int>{2048}));
    Bytes au = cat({0x00, 0x10, 300 >> 5, (300 & 31) << 3}, fill(300, 1));
    EXPECT_EQ(h.in(rtp(1, 48000, au, true, 97)), RTSP_OK);
    ASSERT_EQ(h.frames.size(), 1u);
    const Bytes& f = h.frames[0].data;
    ASSERT_EQ(f.size(), 307u);
    EXPECT_EQ((Bytes{f[0], f[1], f[2], f[3], f[4], f[5], f[6]}), (Bytes{0xFF, 0xF1, 0x4C, 0x80, 0x26, 0x62, 0x54}));
    EXPECT_EQ(h.frames[0].ts, 1000u);
    EXPECT_EQ(h.frames[0].first, 97);

    // A frame in two packets whose AU headers carry only their own part.
    Bytes a = cat({0x00, 0x10, 100 >> 5, (100 & 31) << 3}, fill(100, 2));
    Bytes b = cat({0x00, 0x10, 50 >> 5, (50 & 31) << 3}, fill(50, 3));
    EXPECT_EQ(h.in(rtp(2, 96000, a, false, 97)), RTSP_OK);
    EXPECT_EQ(h.in(rtp(3, 96000, b, true, 97)), RTSP_OK);
    ASSERT_EQ(h.frames.size(), 2u);
    const Bytes& g = h.frames[1].data;
    ASSERT_EQ(g.size(), 157u);
    int len = ((g[3] & 3) << 11) | (g[4] << 3) | (g[5] >> 5);
    EXPECT_EQ(len, 157);
    EXPECT_EQ(h.in(rtp(4, 0, {0, 0x10, 0}, true, 97)), RTSP_ERROR); // no room for the AU header
    // Big frames grow the buffer.
    EXPECT_EQ(h.in(rtp(5, 0, cat({0, 0x10, 0, 0}, fill(5000, 4)), true, 97)), RTSP_OK);
    EXPECT_EQ(h.frames.back().data.size(), 5007u);
}

TEST(RtpAac, FramesTooLongForAdtsAreDroppedAndCounted)
{
    // frame_length has 13 bits: 8191 bytes with the header fit, 8192 do not.
    struct Case {
        std::vector<int> pieces; // AU bytes per packet; the last carries the marker
        bool delivered;
    };
    const Case cases[] = {
        {{8184}, true}, {{8185}, false}, {{1400, 1400, 1400, 1400, 1400, 1400, 1400}, false}, {{4000, 4185}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pieces.size());
        Harness h(rtp_mpeg4_generic_unpacker());
        uint16_t seq = 1;
        for (size_t i = 0; i < c.pieces.size(); i++) {
            int n = c.pieces[i];
            Bytes au = cat({0x00, 0x10, static_cast<uint8_t>(n >> 5), static_cast<uint8_t>((n & 31) << 3)}, fill(n, 1));
            h.in(rtp(seq++, 0, au, i + 1 == c.pieces.size(), 97));
        }
        if (c.delivered) {
            ASSERT_EQ(h.frames.size(), 1u);
            const Bytes& f = h.frames[0].data;
            EXPECT_EQ(f.size(), 8191u);
            EXPECT_EQ(((f[3] & 3) << 11) | (f[4] << 3) | (f[5] >> 5), 8191);
            EXPECT_EQ(h.state()->dropped, 0u);
            continue;
        }
        EXPECT_TRUE(h.frames.empty());
        EXPECT_EQ(h.state()->dropped, 1u);
        // The next frame is whole, none of the dropped one's bytes in it.
        EXPECT_EQ(h.in(rtp(seq++, 0, cat({0x00, 0x10, 0, 10 << 3}, fill(10, 2)), true, 97)), RTSP_OK);
        ASSERT_EQ(h.frames.size(), 1u);
        EXPECT_EQ(h.frames[0].data, cat({0xFF, 0xF1, 0x4C, 0x80, 0x02, 0x22, 0x54}, fill(10, 2)));
    }
}

TEST(RtpG711, PayloadAsItIs)
{
    Harness h(rtp_g711_unpacker());
    EXPECT_TRUE(h.allocs.empty());
    EXPECT_EQ(h.in(rtp(1, 16000, fill(160, 0xD5), false, 8)), RTSP_OK);
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_EQ(h.frames[0].data.size(), 160u);
    EXPECT_EQ(h.frames[0].ts, 2000u);
    EXPECT_EQ(h.frames[0].first, 8);
}

Bytes pcm_piece(uint8_t flags, int total, const Bytes& data)
{
    return cat({0, flags, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)}, data);
}

TEST(RtpPcm, FramesInPiecesAreCheckedAgainstTheirLength)
{
    Harness h(rtp_pcm_unpacker());
    EXPECT_EQ(h.allocs, (std::vector<int>{8192}));
    EXPECT_EQ(h.in(rtp(1, 4800, pcm_piece(0x10, 6000, fill(2000, 1)), false, 108)), RTSP_OK);
    EXPECT_EQ(h.in(rtp(2, 4800, pcm_piece(0x00, 6000, fill(2000, 2)), false, 108)), RTSP_OK);
    EXPECT_EQ(h.in(rtp(3, 4800, pcm_piece(0x80, 6000, fill(2000, 3)), false, 108)), RTSP_OK);
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_EQ(h.frames[0].data.size(), 6000u);
    EXPECT_EQ(h.frames[0].data[5999], 3);
    EXPECT_EQ(h.frames[0].ts, 100u);

    EXPECT_EQ(h.in(rtp(4, 0, pcm_piece(0x90, 11, fill(10, 1)), false, 108)), RTSP_ERROR); // length disagrees
    EXPECT_EQ(h.in(rtp(5, 0, pcm_piece(0x80, 4, fill(4, 1)), false, 108)), RTSP_ERROR);   // last without first
    EXPECT_EQ(h.in(rtp(6, 0, {0, 0x90, 0}, false, 108)), RTSP_ERROR);                     // short piece header
    EXPECT_EQ(h.in(rtp(7, 0, pcm_piece(0x90, 4, fill(4, 5)), false, 108)), RTSP_OK);
    EXPECT_EQ(h.frames.size(), 2u);

    // A first piece while a frame is open starts the new frame.
    EXPECT_EQ(h.in(rtp(8, 0, pcm_piece(0x10, 8, fill(4, 1)), false, 108)), RTSP_OK);
    EXPECT_EQ(h.in(rtp(9, 0, pcm_piece(0x90, 2, fill(2, 6)), false, 108)), RTSP_OK);
    EXPECT_EQ(h.frames.back().data, (Bytes{6, 6}));
}

TEST(RtpUnpacker, CreateNeedsItsHooks)
{
    rtp_unpacker_func_t none = {nullptr, nullptr, nullptr};
    EXPECT_EQ(rtp_h264_unpacker()->create(nullptr, nullptr), nullptr);
    EXPECT_EQ(rtp_g711_unpacker()->create(&none, nullptr), nullptr);
    rtp_unpacker_func_t failing = {[](void*, int) -> void* { return nullptr; }, nullptr, nullptr};
    EXPECT_EQ(rtp_pcm_unpacker()->create(&failing, nullptr), nullptr);
}

} // namespace
