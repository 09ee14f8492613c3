// Receive sinks, port pairs and the worker pool, with real sockets: UDP on
// loopback for the UDP sink, a socket pair standing in for the RTSP
// connection of the TCP sink. The sinks' clock and waits go through their
// timing seam, so the state rules are checked without long sleeps.
#include "librtsp/src/rtp/rtp_sink.h"
#include "librtsp/src/rtp/rtp_socket.h"
#include "librtsp/src/rtp/thread_pool.h"
#include "librtsp/src/rtsp/client/rtsp_client.h"
#include "librtsp/src/rtsp/rtsp_parser.h"
#include "tests/rtsp_support.h"
#include "tests/support/process.h"
#include "tests/support/rtp_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::atomic<uint64_t> s_now{1000000};
uint64_t fake_now()
{
    return s_now;
}

Bytes rtp(uint16_t seq, const Bytes& payload, int pt)
{
    return TestRtpPacket(seq, 9000, payload, false, pt);
}

struct Recorder {
    std::mutex m;
    std::vector<Bytes> video;
    std::vector<Bytes> audio;
    std::vector<int> states;
    std::atomic<int> keepalives{0};
    std::atomic<int> keepaliveResult{RTSP_OK};
    std::atomic<int> within{0}; // the last keep-alive's time for its answer
    std::vector<std::chrono::steady_clock::time_point> keepaliveTimes;
    // While set, the receive thread stops in onvideo once the unit is
    // recorded, as behind a consumer that is slow to take it.
    bool holding = false;
    std::condition_variable released;

    size_t count(std::vector<Bytes>& v)
    {
        std::lock_guard<std::mutex> l(m);
        return v.size();
    }
    std::vector<int> got_states()
    {
        std::lock_guard<std::mutex> l(m);
        return states;
    }
    static void onvideo(void* app, int, uint8_t, const uint8_t* f, int n, uint64_t)
    {
        auto* r = static_cast<Recorder*>(app);
        std::unique_lock<std::mutex> l(r->m);
        r->video.emplace_back(f, f + n);
        r->released.wait(l, [r] { return !r->holding; });
    }
    void hold(bool on)
    {
        {
            std::lock_guard<std::mutex> l(m);
            holding = on;
        }
        released.notify_all();
    }
    static void onaudio(void* app, int, const uint8_t* f, int n, uint64_t)
    {
        auto* r = static_cast<Recorder*>(app);
        std::lock_guard<std::mutex> l(r->m);
        r->audio.emplace_back(f, f + n);
    }
    static void onstate(void* app, int code)
    {
        auto* r = static_cast<Recorder*>(app);
        std::lock_guard<std::mutex> l(r->m);
        r->states.push_back(code);
    }
    static int onkeepalive(void* app, int withinMs)
    {
        auto* r = static_cast<Recorder*>(app);
        {
            std::lock_guard<std::mutex> l(r->m);
            r->keepaliveTimes.push_back(std::chrono::steady_clock::now());
        }
        r->keepalives++;
        r->within = withinMs;
        return r->keepaliveResult;
    }
    int count_state(int code)
    {
        std::lock_guard<std::mutex> l(m);
        return count_state_locked(code);
    }
    int count_state_locked(int code) { return static_cast<int>(std::count(states.begin(), states.end(), code)); }
};

const rtp_sink_callback_t kCallbacks = {Recorder::onvideo, Recorder::onaudio, Recorder::onstate, Recorder::onkeepalive,
                                        nullptr};

class RtpSink : public ::testing::Test {
  protected:
    void SetUp() override
    {
        rtp_sink_set_realtime(0);
        rtp_sink_timing_t t = {fake_now, 20};
        rtp_sink_set_timing(&t);
    }
    // The box's one-second waits, for a test that expects no state report:
    // silence is reported after ten seconds, not after the 200 ms a loaded
    // machine may leave between two sends.
    static void BoxWaits()
    {
        rtp_sink_timing_t t = {fake_now, 1000};
        rtp_sink_set_timing(&t);
    }
    // Silence timed on the real clock, with waits of `waitMs`.
    static void RealClock(int waitMs)
    {
        rtp_sink_timing_t t = {nullptr, waitMs};
        rtp_sink_set_timing(&t);
    }
};

int udp_socket(const char* addr, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t port_of(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void send_to(int from, uint16_t port, const Bytes& b)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    sendto(from, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

TEST_F(RtpSink, PortPairsAreEvenOddAndHeldAlone)
{
    // The library draws from a generator of its own: the process's is left
    // as the application seeded it.
    srand(7);
    const int expected = rand();
    srand(7);
    for (int i = 0; i < 5; i++) {
        int s[2];
        uint16_t p[2];
        ASSERT_EQ(rtp_socket_create(nullptr, s, p), RTSP_OK);
        EXPECT_EQ(p[0] % 2, 0);
        EXPECT_GE(p[0], 30000);
        EXPECT_LE(p[0], 59998);
        EXPECT_EQ(p[1], p[0] + 1);
        EXPECT_EQ(port_of(s[0]), p[0]);
        EXPECT_EQ(port_of(s[1]), p[1]);
        // While the pair is held, another search sees both ports taken.
        for (uint16_t port : p) {
            int other = rtp_socket_bind(nullptr, port);
            EXPECT_LT(other, 0) << port;
            rtp_socket_close(other);
        }
        rtp_socket_close(s[0]);
        rtp_socket_close(s[1]);
    }
    rtsp_client_hooks_t hooks{};
    hooks.send_request = [](void*, const char*, const char*, size_t, rtsp_client_t*, rtsp_reply_handler_t) {
        return -1;
    };
    rtsp_client_destroy(rtsp_client_create(&hooks, nullptr, nullptr));
    EXPECT_EQ(rand(), expected);
}

TEST_F(RtpSink, CreateRefusesUnsupportedPayloadsAndUnstartedSinksRefusePlay)
{
    for (const sink_ops_t* ops : {sink_udp_get_ops(), sink_tcp_get_ops()}) {
        bool udp = ops == sink_udp_get_ops();
        sink_udp_param_t u{};
        sink_tcp_param_t t{};
        auto make = [&](bool video, int pt) {
            u = {};
            t = {};
            u.video.rtp_socket = u.video.rtcp_socket = u.audio.rtp_socket = u.audio.rtcp_socket = -1;
            (video ? u.video.present : u.audio.present) = 1;
            (video ? u.video.payload : u.audio.payload) = pt;
            (video ? t.video.present : t.audio.present) = 1;
            (video ? t.video.payload : t.audio.payload) = pt;
            Recorder r;
            return ops->create(udp ? static_cast<const void*>(&u) : &t, &kCallbacks, &r);
        };
        for (int pt : {96, 98}) {
            void* s = make(true, pt);
            EXPECT_NE(s, nullptr);
            ops->destroy(s);
        }
        for (int pt : {0, 8, 23, 97, 108}) {
            void* s = make(false, pt);
            EXPECT_NE(s, nullptr);
            ops->destroy(s);
        }
        EXPECT_EQ(make(true, 97), nullptr);
        EXPECT_EQ(make(false, 96), nullptr);
        EXPECT_EQ(ops->create(nullptr, &kCallbacks, nullptr), nullptr);
        void* s = make(true, 96);
        EXPECT_EQ(ops->play(s), RTSP_ERROR);
        EXPECT_EQ(ops->pause(s), RTSP_ERROR);
        EXPECT_EQ(ops->stop(s), RTSP_OK);
        ops->destroy(s);
    }
}

struct UdpFixture {
    Recorder rec;
    int vrtp = -1, vrtcp = -1, artp = -1, sender = -1;
    void* sink = nullptr;
    const sink_ops_t* ops = sink_udp_get_ops();

    // The session keeps itself alive every `keepaliveMs` (0: never); the
    // video comes from `videoSender` ("": from the server).
    UdpFixture(bool video, int vpt, bool audio, const char* server = "127.0.0.1", int keepaliveMs = 0,
               const char* videoSender = "")
    {
        sink_udp_param_t p{};
        p.keepalive_ms = keepaliveMs;
        p.video.rtp_socket = p.video.rtcp_socket = p.audio.rtp_socket = p.audio.rtcp_socket = -1;
        if (video) {
            vrtp = udp_socket("127.0.0.1", 0);
            vrtcp = udp_socket("127.0.0.1", 0);
            p.video = {1, vpt, vrtp, vrtcp, {0, 0}, {}};
            snprintf(p.video.sender, sizeof(p.video.sender), "%s", videoSender);
        }
        if (audio) {
            artp = udp_socket("127.0.0.1", 0);
            p.audio = {1, 8, artp, -1, {0, 0}, {}};
        }
        snprintf(p.server, sizeof(p.server), "%s", server);
        sender = udp_socket("127.0.0.1", 0);
        sink = ops->create(&p, &kCallbacks, &rec);
        EXPECT_EQ(ops->start(sink), RTSP_OK);
        EXPECT_EQ(ops->start(sink), RTSP_OK);
        EXPECT_EQ(ops->play(sink), RTSP_OK);
    }
    ~UdpFixture()
    {
        ops->destroy(sink);
        for (int fd : {vrtp, vrtcp, artp, sender})
            if (fd >= 0)
                close(fd);
    }
};

TEST_F(RtpSink, UdpDeliversAnnexBUnitsFromTheServerOnly)
{
    UdpFixture f(true, 96, true);
    send_to(f.sender, port_of(f.vrtp), rtp(1, {0x65, 1, 2}, 96));
    send_to(f.sender, port_of(f.vrtcp), Bytes(20, 0)); // RTCP: read and dropped
    send_to(f.sender, port_of(f.artp), rtp(1, Bytes(160, 0xD5), 8));
    ASSERT_TRUE(WaitFor([&] { return f.rec.count(f.rec.video) == 1 && f.rec.count(f.rec.audio) == 1; }, 10000));
    EXPECT_EQ(f.rec.video[0], (Bytes{0, 0, 0, 1, 0x65, 1, 2}));
    EXPECT_EQ(f.rec.audio[0].size(), 160u);

    int stranger = udp_socket("127.0.0.2", 0);
    ASSERT_GE(stranger, 0);
    send_to(stranger, port_of(f.vrtp), rtp(2, {0x65, 9}, 96));
    send_to(f.sender, port_of(f.vrtp), rtp(3, {0x41, 7}, 96));
    ASSERT_TRUE(WaitFor([&] { return f.rec.count(f.rec.video) == 2; }, 10000));
    EXPECT_EQ(f.rec.video[1], (Bytes{0, 0, 0, 1, 0x41, 7}));
    close(stranger);
}

// Each medium's RTP is taken from its own sender where the SETUP answer
// named one (the video's here), the other's from the server.
TEST_F(RtpSink, UdpTakesEachMediumFromItsSender)
{
    UdpFixture f(true, 96, true, "127.0.0.1", 0, "127.0.0.3");
    int source = udp_socket("127.0.0.3", 0);
    ASSERT_GE(source, 0);
    send_to(f.sender, port_of(f.vrtp), rtp(1, {0x65, 1}, 96)); // the server's: dropped
    send_to(source, port_of(f.vrtp), rtp(2, {0x41, 2}, 96));
    send_to(source, port_of(f.artp), rtp(1, Bytes(160, 0xD5), 8)); // not the audio's sender: dropped
    send_to(f.sender, port_of(f.artp), rtp(2, Bytes(80, 0xD5), 8));
    ASSERT_TRUE(WaitFor([&] { return f.rec.count(f.rec.video) == 1 && f.rec.count(f.rec.audio) == 1; }, 3000));
    usleep(50000);
    std::lock_guard<std::mutex> l(f.rec.m);
    ASSERT_EQ(f.rec.video.size(), 1u);
    EXPECT_EQ(f.rec.video[0], (Bytes{0, 0, 0, 1, 0x41, 2}));
    ASSERT_EQ(f.rec.audio.size(), 1u);
    EXPECT_EQ(f.rec.audio[0].size(), 80u);
    close(source);
}

// Datagrams from a third address wake the sink but are dropped: they do not
// hide a stream that has stopped.
TEST_F(RtpSink, StrayDatagramsDoNotHideASilentStream)
{
    RealClock(200);
    UdpFixture f(true, 96, false);
    int stranger = udp_socket("127.0.0.2", 0);
    ASSERT_GE(stranger, 0);
    uint16_t seq = 1;
    EXPECT_TRUE(WaitFor(
        [&] {
            send_to(stranger, port_of(f.vrtp), rtp(seq++, {0x41, 1}, 96));
            return f.rec.count_state(RTP_SINK_NO_DATA) > 0;
        },
        10000));
    EXPECT_EQ(f.rec.count(f.rec.video), 0u);
    close(stranger);
}

TEST_F(RtpSink, UdpReportsNoDataOnEveryEmptyWait)
{
    RealClock(20);
    UdpFixture f(false, 0, false);
    ASSERT_TRUE(WaitFor([&] { return f.rec.got_states().size() >= 3; }, 10000));
    for (int s : f.rec.got_states())
        EXPECT_EQ(s, RTP_SINK_NO_DATA);
}

TEST_F(RtpSink, VideoSilenceIsTestedOnlyWithVideo)
{
    // Real waits long enough that no wait runs empty while the test feeds.
    rtp_sink_timing_t t = {fake_now, 300};
    rtp_sink_set_timing(&t);
    for (bool video : {false, true}) {
        SCOPED_TRACE(video);
        UdpFixture f(video, 96, true);
        auto feed = [&](int n, uint16_t seq) {
            for (int i = 0; i < n; i++) {
                send_to(f.sender, port_of(f.artp), rtp(static_cast<uint16_t>(seq + i), Bytes(10, 1), 8));
                size_t want = static_cast<size_t>(seq + i);
                ASSERT_TRUE(WaitFor([&] { return f.rec.count(f.rec.audio) >= want; }, 10000));
                s_now += 400;
            }
        };
        feed(6, 1);
        std::vector<int> states = f.rec.got_states();
        int noData = 0;
        for (int s : states)
            noData += s == RTP_SINK_NO_DATA;
        // Audio arrives every "400 ms"; video never does.
        if (video)
            EXPECT_GE(noData, 2);
        else
            EXPECT_EQ(noData, 0) << "an audio-only session must not report video silence";
    }
}

TEST_F(RtpSink, H265LossIsReportedOncePerRun)
{
    UdpFixture f(true, 98, false);
    auto send = [&](uint16_t seq, Bytes payload) { send_to(f.sender, port_of(f.vrtp), rtp(seq, payload, 98)); };
    send(1, {0x02, 0x01, 1});       // in order, single unit
    send(5, {0x62, 0x01, 0x13, 1}); // gap: loss
    send(6, {0x62, 0x01, 0x13, 1}); // still lost: no second report
    send(7, {0x62, 0x01, 0x93, 1}); // start fragment: loss over
    send(9, {0x62, 0x01, 0x13, 1}); // new gap: reported again
    ASSERT_TRUE(WaitFor(
        [&] {
            int n = 0;
            for (int s : f.rec.got_states())
                n += s == RTP_SINK_VIDEO_LOSS;
            return n == 2;
        },
        10000));
    usleep(100000);
    int n = 0;
    for (int s : f.rec.got_states())
        n += s == RTP_SINK_VIDEO_LOSS;
    EXPECT_EQ(n, 2);
}

// A connected pair of TCP sockets on loopback, whose buffers grow as real
// connections' do: reads of a flood come back full.
void tcp_pair(int fds[2])
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    fds[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fds[1], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds[0] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
}

struct TcpFixture {
    Recorder rec;
    int fds[2] = {-1, -1};
    void* sink = nullptr;
    const sink_ops_t* ops = sink_tcp_get_ops();

    // Over a socket pair, or a loopback TCP connection (`tcp`).
    explicit TcpFixture(int keepaliveMs = 0, bool tcp = false)
    {
        if (tcp)
            tcp_pair(fds);
        else
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        sink_tcp_param_t p{};
        p.rtsp_socket = fds[0];
        p.keepalive_ms = keepaliveMs;
        p.video = {1, 96, 2, 3};
        p.audio = {1, 8, 0, 1};
        sink = ops->create(&p, &kCallbacks, &rec);
        EXPECT_EQ(ops->start(sink), RTSP_OK);
        EXPECT_EQ(ops->play(sink), RTSP_OK);
    }
    ~TcpFixture()
    {
        ops->destroy(sink);
        close(fds[0]);
        if (fds[1] >= 0)
            close(fds[1]);
    }
    void write_all(const Bytes& b) { ASSERT_EQ(write(fds[1], b.data(), b.size()), static_cast<ssize_t>(b.size())); }
};

Bytes frame(int channel, const Bytes& body)
{
    Bytes f(4 + body.size());
    f[0] = '$';
    f[1] = static_cast<uint8_t>(channel);
    f[2] = static_cast<uint8_t>(body.size() >> 8);
    f[3] = static_cast<uint8_t>(body.size());
    std::copy(body.begin(), body.end(), f.begin() + 4);
    return f;
}

TEST_F(RtpSink, TcpKeepsTheFramingWhateverTheReads)
{
    TcpFixture f;
    Bytes big = rtp(1, Bytes(1500 - 12, 0), 96);
    big[12] = 0x41;
    Bytes bigger = rtp(2, Bytes(4000, 0), 96);
    bigger[12] = 0x41;
    Bytes stream;
    // Answers between frames (keep-alives answered late) are passed over
    // whole: a '$' in a body starts no frame.
    const std::string body = "a=$\x02\x10\x00 text";
    const std::string answer =
        "RTSP/1.0 200 OK\r\nCSeq: 7\r\ncontent-LENGTH: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string bare = "RTSP/1.0 451 Parameter Not Understood\r\nCSeq: 8\r\n\r\n";
    for (const Bytes& b : {frame(2, big), Bytes(answer.begin(), answer.end()), frame(3, Bytes(30, 0)),
                           frame(0, rtp(1, Bytes(160, 0xD5), 8)), Bytes(bare.begin(), bare.end()), frame(2, bigger),
                           frame(5, Bytes(10, 0))}) {
        stream.insert(stream.end(), b.begin(), b.end());
    }
    // In uneven pieces, headers split.
    int piece = 0;
    for (size_t off = 0; off < stream.size();) {
        size_t n = std::min<size_t>(piece++ % 2 ? 3 : 700, stream.size() - off);
        f.write_all(Bytes(stream.begin() + static_cast<long>(off), stream.begin() + static_cast<long>(off + n)));
        off += n;
        usleep(1000);
    }
    ASSERT_TRUE(WaitFor([&] { return f.rec.count(f.rec.video) == 2 && f.rec.count(f.rec.audio) == 1; }, 10000));
    EXPECT_EQ(f.rec.video[0].size(), 1500u - 12 + 4);
    EXPECT_EQ(f.rec.video[1].size(), 4000u + 4);
}

// A late answer between frames, or a request of the server's own, is known
// where it ends as the transport knows it, whatever its lines end in and
// however its body is sized: the frame right behind it is delivered at
// once, with nothing more sent, as behind an empty line that follows a
// message. A frame head in the body starts no frame: its length would
// swallow the rest of the body and the frame behind.
TEST_F(RtpSink, TcpPassesOverAnswersOfEveryFormAtOnce)
{
    using namespace std::string_literals;
    const Bytes unit = rtp(1, {0x41, 0x01, 0x02}, 96);
    const Bytes after = frame(2, unit);
    const std::string tail = " not a frame";
    const std::string body = FrameHead(2, tail.size() + after.size()) + tail;
    const std::string sized = "Content-Length: " + std::to_string(body.size());
    // What follows the chunk's frame head: the rest of its data, the line
    // end and the last chunk.
    const std::string chunkTail = "ab\r\n0\r\n\r\n";
    const std::string chunk = FrameHead(2, chunkTail.size() + after.size()) + "ab";
    const std::string url = "rtsp://127.0.0.1:8554/live";
    struct Form {
        const char* name;
        std::string answer;
    } forms[] = {
        {"CRLF lines", "RTSP/1.0 200 OK\r\nCSeq: 4\r\n" + sized + "\r\n\r\n" + body},
        {"bare LF lines", "RTSP/1.0 200 OK\nCSeq: 4\n" + sized + "\n\n" + body},
        {"LF lines ended by CRLF", "RTSP/1.0 200 OK\nCSeq: 4\n" + sized + "\n\r\n" + body},
        {"bare LF without a body", "RTSP/1.0 451 Parameter Not Understood\nCSeq: 4\n\n"},
        {"an empty line behind it", "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n\r\n"},
        {"a chunked body", "RTSP/1.0 200 OK\nCSeq: 4\nTransfer-Encoding: chunked\n\n6\r\n" + chunk + "\r\n0\r\n\r\n"},
        {"a GET_PARAMETER of the server's", ServerRequest("GET_PARAMETER", url, 1)},
        {"a SET_PARAMETER of the server's", ServerRequest("SET_PARAMETER", url, 2, body)},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        TcpFixture f;
        Bytes stream(form.answer.begin(), form.answer.end());
        stream.insert(stream.end(), after.begin(), after.end());
        // The answer's head in two pieces, then the rest with the frame.
        f.write_all(Bytes(stream.begin(), stream.begin() + 9));
        usleep(2000);
        f.write_all(Bytes(stream.begin() + 9, stream.end()));
        ASSERT_TRUE(WaitFor([&] { return f.rec.count(f.rec.video) == 1; }, 10000));
        EXPECT_EQ(f.rec.video[0], (Bytes{0, 0, 0, 1, 0x41, 0x01, 0x02}));
    }
}

// Bytes that begin neither a frame nor a message (before the first frame or
// between two), an answer or a request the parser refuses, and an answer
// past the parser's cap leave no way to tell where the next frame begins:
// the session ends (reported once as a failure) and the frame behind them
// is never taken.
TEST_F(RtpSink, TcpEndsTheSessionOnWhatIsNeitherFrameNorMessage)
{
    BoxWaits();
    struct Case {
        const char* name;
        std::string bad;
        bool first;
    } cases[] = {
        {"stray bytes before the first frame", "xy", true},
        {"stray bytes between frames", "\x01", false},
        {"an answer the parser refuses", "RTSP/1.0 2x0 OK\r\nCSeq: 4\r\n\r\n", false},
        {"a request the parser refuses", "SET_PARAMETER rtsp://127.0.0.1/live\r\n\r\n", false},
        {"an answer past the cap", "RTSP/1.0 200 OK\r\nX: " + std::string(RTSP_PARSER_MAX_MESSAGE, 'a') + "\r\n\r\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpFixture f;
        const Bytes a = frame(2, rtp(1, {0x41, 0x0A}, 96));
        const Bytes b = frame(2, rtp(2, {0x41, 0x0B}, 96));
        Bytes stream(c.bad.begin(), c.bad.end());
        if (!c.first)
            stream.insert(stream.begin(), a.begin(), a.end());
        stream.insert(stream.end(), b.begin(), b.end());
        f.write_all(stream);
        ASSERT_TRUE(WaitFor([&] { return f.rec.count_state(RTP_SINK_WAIT_FAILED) > 0; }, 10000));
        std::lock_guard<std::mutex> l(f.rec.m);
        const std::vector<Bytes> before = c.first ? std::vector<Bytes>() : std::vector<Bytes>{{0, 0, 0, 1, 0x41, 0x0A}};
        EXPECT_EQ(f.rec.video, before);
        EXPECT_EQ(f.rec.states, std::vector<int>{RTP_SINK_WAIT_FAILED});
    }
}

// An answer's rest that comes in one large read with frames behind it (the
// sink held behind a slow consumer while the rest of the answer and 280 KB
// of frames queue up) is taken as far as it goes: the frames behind it are
// delivered as sent, and nothing of its body, which holds a frame head of
// a unit of its own (41 EE EE), is taken for a frame.
TEST_F(RtpSink, TcpTakesAnAnswersRestFromALargeReadWithFramesBehindIt)
{
    BoxWaits();
    TcpFixture f;
    const int room = 1 << 20;
    setsockopt(f.fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    const Bytes lure = frame(2, rtp(900, {0x41, 0xEE, 0xEE}, 96));
    const std::string body = std::string(lure.begin(), lure.end()) + " not a frame";
    const std::string answer =
        "RTSP/1.0 200 OK\r\nCSeq: 4\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<Bytes> units;
    Bytes frames;
    for (int i = 0; i < 200; i++) {
        Bytes unit(1400);
        unit[0] = 0x41;
        for (size_t k = 1; k < unit.size(); k++)
            unit[k] = static_cast<uint8_t>(i * 7 + static_cast<int>(k));
        const Bytes b = frame(2, rtp(static_cast<uint16_t>(2 + i), unit, 96));
        frames.insert(frames.end(), b.begin(), b.end());
        unit.insert(unit.begin(), {0, 0, 0, 1});
        units.push_back(unit);
    }
    // The first unit, then the answer's first bytes; the sink is held in
    // the unit's delivery, with those bytes read behind it.
    f.rec.hold(true);
    Bytes first = frame(2, rtp(1, {0x41, 0x01}, 96));
    first.insert(first.end(), answer.begin(), answer.begin() + 20);
    f.write_all(first);
    ASSERT_TRUE(WaitFor([&] { return f.rec.count(f.rec.video) == 1; }, 10000));
    Bytes rest(answer.begin() + 20, answer.end());
    rest.insert(rest.end(), frames.begin(), frames.end());
    const ssize_t queued = send(f.fds[1], rest.data(), rest.size(), MSG_DONTWAIT);
    f.rec.hold(false);
    ASSERT_EQ(queued, static_cast<ssize_t>(rest.size())) << "the socket took less than the test needs queued";
    ASSERT_TRUE(WaitFor([&] { return f.rec.count(f.rec.video) >= 1 + units.size(); }, 10000));
    std::lock_guard<std::mutex> l(f.rec.m);
    units.insert(units.begin(), Bytes{0, 0, 0, 1, 0x41, 0x01});
    EXPECT_TRUE(f.rec.video == units) << f.rec.video.size() << " units delivered";
    EXPECT_TRUE(f.rec.states.empty());
}

// H.264 units of ten FU-A fragments with bytes of their own, as Annex-B
// units the sink hands on and as the RTP packets they go out in.
struct FuStream {
    std::vector<Bytes> units;
    std::vector<Bytes> packets;

    FuStream(int count, int fragment, uint16_t seq = 1)
    {
        uint32_t x = 12345;
        for (int u = 0; u < count; u++) {
            Bytes unit = {0, 0, 0, 1, 0x41};
            for (int f = 0; f < 10; f++) {
                Bytes payload = {0x5C, static_cast<uint8_t>((f == 0 ? 0x80 : 0) | (f == 9 ? 0x40 : 0) | 1)};
                for (int i = 0; i < fragment; i++) {
                    x = x * 1103515245u + 12345u;
                    payload.push_back(static_cast<uint8_t>(x >> 16));
                }
                unit.insert(unit.end(), payload.begin() + 2, payload.end());
                packets.push_back(rtp(seq++, payload, 96));
            }
            units.push_back(unit);
        }
    }
};

TEST_F(RtpSink, BurstsArriveBitExactOverUdpAndTcp)
{
    BoxWaits();
    // UDP: bursts of 40 datagrams, more than one batched read takes; kept
    // well inside the test socket's default receive buffer.
    {
        UdpFixture f(true, 96, false);
        FuStream s(12, 1000);
        for (size_t burst = 0; burst < s.packets.size(); burst += 40) {
            for (size_t i = burst; i < burst + 40; i++)
                send_to(f.sender, port_of(f.vrtp), s.packets[i]);
            size_t want = (burst + 40) / 10;
            ASSERT_TRUE(WaitFor([&] { return f.rec.count(f.rec.video) >= want; }, 10000)) << burst;
        }
        std::lock_guard<std::mutex> l(f.rec.m);
        EXPECT_TRUE(f.rec.video == s.units);
        EXPECT_TRUE(f.rec.states.empty());
    }
    // TCP: 1.1 MB written at once and in odd pieces, so frames straddle the
    // ends of the sink's reads and of its buffer.
    for (size_t piece : {size_t{0}, size_t{7777}}) {
        SCOPED_TRACE(piece);
        TcpFixture f;
        FuStream s(80, 1400);
        Bytes stream;
        for (const Bytes& p : s.packets) {
            Bytes b = frame(2, p);
            stream.insert(stream.end(), b.begin(), b.end());
        }
        const size_t step = piece ? piece : stream.size();
        for (size_t off = 0; off < stream.size(); off += step)
            f.write_all(Bytes(stream.begin() + static_cast<long>(off),
                              stream.begin() + static_cast<long>(std::min(off + step, stream.size()))));
        ASSERT_TRUE(WaitFor([&] { return f.rec.count(f.rec.video) == s.units.size(); }, 10000));
        std::lock_guard<std::mutex> l(f.rec.m);
        EXPECT_TRUE(f.rec.video == s.units);
    }
}

TEST_F(RtpSink, UdpCutsCoalescedDatagramsApart)
{
    BoxWaits();
    // A buffer of datagrams of one size and a shorter last one, as a driver
    // that coalesces a flow hands them up; loopback does not coalesce, so the
    // sender builds the buffers (UDP_SEGMENT). Every datagram must come out
    // as if it had arrived alone.
    UdpFixture f(true, 96, false);
    FuStream s(4, 1000);
    s.packets.push_back(rtp(41, {0x65, 1, 2}, 96));
    s.units.push_back({0, 0, 0, 1, 0x65, 1, 2});
    int segment = static_cast<int>(s.packets[0].size());
    if (setsockopt(f.sender, SOL_UDP, UDP_SEGMENT, &segment, sizeof(segment)) != 0)
        GTEST_SKIP() << "no UDP segmentation offload";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_of(f.vrtp));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    for (size_t first = 0; first < s.packets.size(); first += 21) {
        std::vector<iovec> iov;
        for (size_t i = first; i < std::min(first + 21, s.packets.size()); i++)
            iov.push_back({s.packets[i].data(), s.packets[i].size()});
        msghdr m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        m.msg_iov = iov.data();
        m.msg_iovlen = iov.size();
        ASSERT_GT(sendmsg(f.sender, &m, 0), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return f.rec.count(f.rec.video) == s.units.size(); }, 10000));
    std::lock_guard<std::mutex> l(f.rec.m);
    EXPECT_TRUE(f.rec.video == s.units);
    EXPECT_TRUE(f.rec.states.empty());
}

TEST_F(RtpSink, H264LossDropsTheUnitIsReportedOncePerRunAndCounted)
{
    UdpFixture f(true, 96, false);
    FuStream s(4, 10);
    // Unit 1 loses its fourth fragment, unit 2 its fifth and sixth: a loss
    // run each, as unit 2 starts between them.
    const std::vector<size_t> dropped = {13, 24, 25};
    for (size_t i = 0; i < s.packets.size(); i++)
        if (std::find(dropped.begin(), dropped.end(), i) == dropped.end())
            send_to(f.sender, port_of(f.vrtp), s.packets[i]);
    rtp_unpack_stats_t st{};
    ASSERT_TRUE(WaitFor(
        [&] {
            rtp_sink_get_video_stats(f.sink, &st);
            return st.packets == s.packets.size() - dropped.size();
        },
        10000));
    EXPECT_EQ(st.lost_packets, 3u);
    EXPECT_EQ(st.loss_runs, 2u);
    EXPECT_EQ(st.lost_units, 2u);
    ASSERT_TRUE(WaitFor([&] { return f.rec.count(f.rec.video) == 2; }, 10000));
    std::lock_guard<std::mutex> l(f.rec.m);
    EXPECT_EQ(f.rec.video[0], s.units[0]);
    EXPECT_EQ(f.rec.video[1], s.units[3]);
    EXPECT_EQ(std::count(f.rec.states.begin(), f.rec.states.end(), RTP_SINK_VIDEO_LOSS), 2);
}

// A playing sink of either kind with video, its session kept alive every
// `keepaliveMs`, to which nothing is sent unless the test sends it.
struct KeptSink {
    std::unique_ptr<UdpFixture> udp;
    std::unique_ptr<TcpFixture> tcp;
    Recorder* rec;

    KeptSink(bool isUdp, int keepaliveMs)
    {
        if (isUdp)
            udp = std::make_unique<UdpFixture>(true, 96, false, "127.0.0.1", keepaliveMs);
        else
            tcp = std::make_unique<TcpFixture>(keepaliveMs);
        rec = isUdp ? &udp->rec : &tcp->rec;
    }
    void send_video(const Bytes& packet)
    {
        if (udp)
            send_to(udp->sender, port_of(udp->vrtp), packet);
        else
            tcp->write_all(frame(2, packet));
    }
};

// A keep-alive shorter than a wait cuts every wait short; silence is timed
// all the same: a span without media is reported (UDP: one wait, TCP: ten),
// while the keep-alives go on.
TEST_F(RtpSink, SilenceIsTimedWhateverTheKeepaliveCutsFromTheWaits)
{
    RealClock(100);
    for (bool udp : {true, false}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        KeptSink k(udp, 30);
        EXPECT_TRUE(WaitFor([&] { return k.rec->count_state(RTP_SINK_NO_DATA) >= 2; }, 20000));
        EXPECT_GE(k.rec->keepalives, 4);
        EXPECT_EQ(k.rec->count_state(RTP_SINK_WAIT_FAILED), 0);
        // A keep-alive's answer is awaited no longer than the silence lasts.
        EXPECT_GT(k.rec->within, 0);
        EXPECT_LE(k.rec->within, udp ? 100 : 1000);
    }
}

// A keep-alive that fails ends the session: reported once as a failure, and
// then the sink neither reads, reports nor keeps alive until it is stopped.
TEST_F(RtpSink, AFailedKeepaliveEndsTheSessionOnce)
{
    RealClock(100);
    for (bool udp : {true, false}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        KeptSink k(udp, 50);
        k.rec->keepaliveResult = RTSP_ERROR;
        ASSERT_TRUE(WaitFor([&] { return k.rec->count_state(RTP_SINK_WAIT_FAILED) > 0; }, 10000));
        const int keepalives = k.rec->keepalives;
        // Several spans of silence and keep-alive intervals.
        usleep(1500000);
        EXPECT_EQ(k.rec->keepalives, keepalives);
        std::vector<int> states = k.rec->got_states();
        EXPECT_EQ(std::count(states.begin(), states.end(), RTP_SINK_WAIT_FAILED), 1);
        EXPECT_EQ(states.back(), RTP_SINK_WAIT_FAILED) << "nothing after the end";
        k.send_video(rtp(1, {0x65, 1}, 96));
        usleep(100000);
        EXPECT_EQ(k.rec->count(k.rec->video), 0u);
    }
}

// A flood of the server's requests (each answered), or of empty lines, for
// 5 s, as fast as the connection takes it: the keep-alive, due every
// second, runs on the clock all through it, at most 1.5 s apart. Before,
// the loop read on while each read filled its buffer, and the keep-alive
// waited for the flood's end.
TEST_F(RtpSink, TcpKeepsTheKeepaliveOnTimeThroughAFlood)
{
    using Clock = std::chrono::steady_clock;
    RealClock(1000);
    const std::string url = "rtsp://127.0.0.1:8554/live";
    for (const std::string& unit : {ServerRequest("GET_PARAMETER", url, 9), std::string("\r\n")}) {
        SCOPED_TRACE(unit.size() > 2 ? "requests" : "empty lines");
        TcpFixture f(1000, true);
        std::string block;
        while (block.size() < 65536)
            block += unit;
        std::atomic<bool> flooding{true};
        // The answers to the requests are read as a server reads them.
        std::thread reader([&] {
            char buf[65536];
            while (flooding) {
                pollfd p{f.fds[1], POLLIN, 0};
                if (poll(&p, 1, 100) > 0 && recv(f.fds[1], buf, sizeof buf, MSG_DONTWAIT) == 0)
                    break;
            }
        });
        const auto start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(5)) {
            pollfd p{f.fds[1], POLLOUT, 0};
            if (poll(&p, 1, 100) > 0 && send(f.fds[1], block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN) {
                ADD_FAILURE() << "the sink's end went: " << strerror(errno);
                break;
            }
        }
        flooding = false;
        reader.join();
        std::lock_guard<std::mutex> l(f.rec.m);
        const auto& times = f.rec.keepaliveTimes;
        EXPECT_GE(times.size(), 4u);
        for (size_t i = 1; i < times.size(); i++)
            EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count(), 1500)
                << "keep-alive " << i;
        EXPECT_EQ(f.rec.count_state_locked(RTP_SINK_WAIT_FAILED), 0) << "the session ended";
    }
}

// A stop that comes while the TCP sink finishes a frame for a keep-alive
// that fell due inside it, the frame's rest arriving within the stop's half
// second: the frame is finished and handed on, and no keep-alive goes out
// after the stop (its answer would hold the stop up to a second more, past
// the half second the stop promises, before the TEARDOWN).
TEST_F(RtpSink, TcpSendsNoKeepaliveAfterTheStop)
{
    using Clock = std::chrono::steady_clock;
    RealClock(1000);
    TcpFixture f(200);
    const auto played = Clock::now();
    const Bytes whole = frame(2, rtp(1, {0x41, 1}, 96));
    Bytes body(1000, 0x5a);
    const Bytes head = rtp(2, {0x41, 2}, 96);
    std::copy(head.begin(), head.end(), body.begin());
    const Bytes trickling = frame(2, body);
    Bytes first = whole;
    first.insert(first.end(), trickling.begin(), trickling.begin() + 14);
    f.write_all(first);
    ASSERT_TRUE(WaitFor([&] { return f.rec.count(f.rec.video) == 1; }, 10000));
    // The keep-alive falls due 200 ms after the play, inside the frame.
    ASSERT_TRUE(WaitFor([&] { return Clock::now() - played > std::chrono::milliseconds(300); }, 10000));
    std::atomic<bool> stopping{false};
    Clock::time_point written;
    std::thread rest([&] {
        while (!stopping)
            std::this_thread::yield();
        // The frame's rest, well within the stop's half second.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        f.write_all(Bytes(trickling.begin() + 14, trickling.end()));
        written = Clock::now();
    });
    // A loaded machine may have let one out before the partial frame was
    // read: only those after the stop count.
    const int keepalives = f.rec.keepalives;
    const auto stopped = Clock::now();
    stopping = true;
    EXPECT_EQ(f.ops->stop(f.sink), RTSP_OK);
    rest.join();
    // A loaded machine may hold the writer past the half second: the frame
    // is then rightly given up, and only the keep-alive is looked at.
    if (written - stopped < std::chrono::milliseconds(400)) {
        EXPECT_EQ(f.rec.count(f.rec.video), 2u) << "the frame under way at the stop was not finished";
    }
    EXPECT_EQ(f.rec.keepalives, keepalives) << "a keep-alive went out after the stop";
}

// The UDP sink waits on the RTSP connection beside the media while it
// delivers: what the server sends there reaches the application at once,
// with no media flowing. Once the application gives the connection up (it
// ended), the sink leaves it out of its waits rather than waking on it
// again and again.
TEST_F(RtpSink, UdpHandsTheRtspConnectionOnUntilItIsGivenUp)
{
    BoxWaits();
    struct Watcher : Recorder {
        int fd = -1;
        std::atomic<int> calls{0};
        static int onconnection(void* app)
        {
            auto* w = static_cast<Watcher*>(app);
            w->calls++;
            char buf[256];
            return recv(w->fd, buf, sizeof buf, MSG_DONTWAIT) > 0 ? RTP_SINK_PLAYING : RTP_SINK_END_CLOSED;
        }
    } w;
    const rtp_sink_callback_t callbacks = {Recorder::onvideo, Recorder::onaudio, Recorder::onstate, nullptr,
                                           Watcher::onconnection};
    int rtsp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, rtsp), 0);
    w.fd = rtsp[0];
    const int vrtp = udp_socket("127.0.0.1", 0);
    sink_udp_param_t p{};
    p.rtsp_socket = rtsp[0];
    p.video = {1, 96, vrtp, -1, {0, 0}, {}};
    p.audio.rtp_socket = p.audio.rtcp_socket = -1;
    const sink_ops_t* ops = sink_udp_get_ops();
    void* sink = ops->create(&p, &callbacks, &w);
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(ops->start(sink), RTSP_OK);
    EXPECT_EQ(ops->play(sink), RTSP_OK);
    const std::string ping = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    ASSERT_EQ(write(rtsp[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    EXPECT_TRUE(WaitFor([&] { return w.calls == 1; }, 10000));
    close(rtsp[1]);
    EXPECT_TRUE(WaitFor([&] { return w.calls == 2; }, 10000)) << "the end was not handed on";
    usleep(300000);
    EXPECT_EQ(w.calls, 2) << "the sink woke on an ended connection";
    ops->destroy(sink);
    close(rtsp[0]);
    close(vrtp);
}

// Once the RTSP connection has ended (the application says why), the UDP
// sink's session plays on while its media flows (RTSP 1.0 does not tie a
// session to its connection), and the first span of silence after that ends
// it for the connection's cause, reported once as a failure in place of the
// silence. Before, the sink only stopped watching the connection, and the
// silence was reported as any other.
TEST_F(RtpSink, UdpEndsTheSessionOfAnEndedConnectionOnceItsMediaFallsSilent)
{
    RealClock(1000);
    struct Watcher : Recorder {
        int fd = -1;
        static int onconnection(void* app)
        {
            char buf[256];
            return recv(static_cast<Watcher*>(app)->fd, buf, sizeof buf, MSG_DONTWAIT) > 0 ? RTP_SINK_PLAYING
                                                                                           : RTP_SINK_END_CLOSED;
        }
    } w;
    const rtp_sink_callback_t callbacks = {Recorder::onvideo, Recorder::onaudio, Recorder::onstate, nullptr,
                                           Watcher::onconnection};
    int rtsp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, rtsp), 0);
    w.fd = rtsp[0];
    const int vrtp = udp_socket("127.0.0.1", 0);
    const int sender = udp_socket("127.0.0.1", 0);
    sink_udp_param_t p{};
    p.rtsp_socket = rtsp[0];
    p.video = {1, 96, vrtp, -1, {0, 0}, {}};
    p.audio.rtp_socket = p.audio.rtcp_socket = -1;
    const sink_ops_t* ops = sink_udp_get_ops();
    void* sink = ops->create(&p, &callbacks, &w);
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(ops->start(sink), RTSP_OK);
    EXPECT_EQ(ops->play(sink), RTSP_OK);
    send_to(sender, port_of(vrtp), rtp(0, {0x41, 0}, 96));
    close(rtsp[1]);
    // A second and a half of media, a unit every 20 ms.
    for (uint16_t seq = 1; seq <= 75; seq++) {
        usleep(20000);
        send_to(sender, port_of(vrtp), rtp(seq, {0x41, static_cast<uint8_t>(seq)}, 96));
    }
    ASSERT_TRUE(WaitFor([&] { return w.count(w.video) == 76; }, 10000));
    EXPECT_EQ(w.count_state(RTP_SINK_WAIT_FAILED), 0) << "the session ended while its media flowed";
    ASSERT_TRUE(WaitFor([&] { return w.count_state(RTP_SINK_WAIT_FAILED) > 0; }, 10000));
    EXPECT_EQ(rtp_sink_end_cause(sink), RTP_SINK_END_CLOSED);
    EXPECT_EQ(w.got_states(), std::vector<int>{RTP_SINK_WAIT_FAILED});
    ops->destroy(sink);
    close(rtsp[0]);
    close(vrtp);
    close(sender);
}

TEST_F(RtpSink, TcpReportsNoDataAtTheTenthEmptyWaitAndTheEndOnce)
{
    RealClock(20);
    TcpFixture f;
    // Waits of 20 ms: nine empty ones report nothing, the tenth reports.
    usleep(150000);
    EXPECT_TRUE(f.rec.got_states().empty());
    ASSERT_TRUE(WaitFor([&] { return !f.rec.got_states().empty(); }, 10000));
    EXPECT_EQ(f.rec.got_states()[0], RTP_SINK_NO_DATA);
    close(f.fds[1]);
    f.fds[1] = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (int s : f.rec.got_states())
                if (s == RTP_SINK_WAIT_FAILED)
                    return true;
            return false;
        },
        10000));
    usleep(100000);
    int failed = 0;
    for (int s : f.rec.got_states())
        failed += s == RTP_SINK_WAIT_FAILED;
    EXPECT_EQ(failed, 1);
}

TEST(ThreadPool, LastPushedRunsFirstAndDestroyJoins)
{
    std::mutex m;
    std::vector<int> order;
    std::atomic<bool> release{false};
    thread_pool_t* pool = thread_pool_create(1, 1, 1);
    ASSERT_NE(pool, nullptr);
    struct Arg {
        std::mutex* m;
        std::vector<int>* order;
        std::atomic<bool>* release;
        int id;
    };
    static std::atomic<bool> s_holding{false};
    auto task = [](void* p) {
        auto* a = static_cast<Arg*>(p);
        if (a->id == 0)
            s_holding = true;
        while (a->id == 0 && !*a->release)
            usleep(1000);
        std::lock_guard<std::mutex> l(*a->m);
        a->order->push_back(a->id);
    };
    Arg args[4] = {
        {&m, &order, &release, 0}, {&m, &order, &release, 1}, {&m, &order, &release, 2}, {&m, &order, &release, 3}};
    // Task 0 holds the only worker while 1, 2 and 3 queue up.
    ASSERT_EQ(thread_pool_push(pool, task, &args[0]), RTSP_OK);
    ASSERT_TRUE(WaitFor([] { return s_holding.load(); }, 10000)) << "the worker took task 0";
    for (int i = 1; i < 4; i++)
        ASSERT_EQ(thread_pool_push(pool, task, &args[i]), RTSP_OK);
    release = true;
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard<std::mutex> l(m);
            return order.size() == 4;
        },
        10000));
    EXPECT_EQ(order, (std::vector<int>{0, 3, 2, 1}));
    EXPECT_EQ(thread_pool_get_threads(pool), 1);
    thread_pool_destroy(pool);
}

TEST(ThreadPool, SurplusWorkersEndWhenIdle)
{
    thread_pool_t* pool = thread_pool_create(1, 1, 8);
    std::atomic<int> running{0};
    std::atomic<bool> release{false};
    struct Arg {
        std::atomic<int>* running;
        std::atomic<bool>* release;
    } arg{&running, &release};
    auto task = [](void* p) {
        auto* a = static_cast<Arg*>(p);
        ++*a->running;
        while (!*a->release)
            usleep(1000);
    };
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(thread_pool_push(pool, task, &arg), RTSP_OK);
        ASSERT_TRUE(WaitFor([&] { return running == i + 1; }, 10000));
    }
    EXPECT_EQ(thread_pool_get_threads(pool), 3);
    release = true;
    EXPECT_TRUE(WaitFor([&] { return thread_pool_get_threads(pool) == 1; }, 10000));
    thread_pool_destroy(pool);
}

// Threads of this process with the given name that are asleep.
int sleeping_threads(const std::string& name)
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string comm, stat;
        std::getline(std::ifstream(task + "/comm"), comm);
        std::getline(std::ifstream(task + "/stat"), stat);
        size_t state = stat.rfind(") ");
        n += comm == name && state != std::string::npos && stat[state + 2] == 'S';
    }
    if (d)
        closedir(d);
    return n;
}

TEST(ThreadPool, DestroyWakesEveryIdleWorker)
{
    // Two workers at the minimum: both wait on the one wake-up event.
    thread_pool_t* pool = thread_pool_create(2, 2, 8);
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(WaitFor([] { return sleeping_threads("pool_worker") == 2; }, 10000));
    auto destroyed = std::async(std::launch::async, [pool] { thread_pool_destroy(pool); });
    // A worker that missed the wake-up sleeps out its 60-s wait; this bound
    // only tells such a hang from a slow machine.
    EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

} // namespace
