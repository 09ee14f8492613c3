// The decoder end to end on a test LAN: rx_main in the box's namespace, one
// or two simulated encoders (tx_sim answering "stream get" with the URL of the
// GStreamer test server beside it) and a client namespace from which the test
// sends control requests and snapshot requests. What the box shows is read
// from the screen file the media stand-in writes and compared with ffmpeg's
// decode of the same stream; the snapshot file and the UDP snapshot reply are
// compared the same way. Skipped where network namespaces cannot be made or
// the test server cannot run.
#include "Protocol/aes_cbc.h"
#include "tests/rtsp_support.h"
#include "tests/support/lan_fixture.h"
#include "tests/support/media_support.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/temp_folder.h"
#include "tools/ctl_peer.h"
#include "tools/font_asc16.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kBox[] = "10.77.0.2";
// Output-format index 10: 640 x 480, twice the servers' pictures.
constexpr int kOutW = 640;
constexpr int kOutH = 480;
constexpr int kSnapSide = 240;
// Rows of the screen below the identity text (top left) and above the
// address block and the status line (bottom): the picture alone.
constexpr int kBandTop = 176;
constexpr int kBandEnd = 370;
// Both decode the same still picture; the screen's scaler and ffmpeg's
// differ a little, a snapshot adds JPEG's loss. The two patterns differ by far.
constexpr double kScreenDb = 30;
constexpr double kSnapDb = 24;
constexpr double kOtherDb = 20;

struct Encoder {
    std::string ns;
    std::string ip;
    int id = 0;
    std::string pattern;
    std::string group; // of the server's multicast pool
    // The server's video: an H.264 encoder's stream with its parameter sets
    // in band unless a test asks for another.
    std::vector<std::string> video = {"--video", "h264"};
    std::unique_ptr<GstRtspServer> server;
    // A session peer in front of the server, which tx_sim then names, when
    // it has options.
    std::vector<std::string> peerArgs;
    std::unique_ptr<RtspSessionPeer> peer;
    TestProcess tx;
    std::string stream; // a recording of the server's stream, for ffmpeg
    // How ffmpeg takes the stream for its reference: the box's transport,
    // which the test server's shared stream survives.
    std::string referenceTransport = "tcp";
};

// The rows [top, end) of an RGB picture `w` wide.
std::vector<uint8_t> rows(const std::vector<uint8_t>& rgb, int w, int top, int end)
{
    size_t line = static_cast<size_t>(w) * 3;
    if (rgb.size() < line * static_cast<size_t>(end))
        return {};
    return std::vector<uint8_t>(rgb.begin() + static_cast<std::ptrdiff_t>(line * top),
                                rgb.begin() + static_cast<std::ptrdiff_t>(line * end));
}

double band_db(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    return PsnrDb(rows(a, kOutW, kBandTop, kBandEnd), rows(b, kOutW, kBandTop, kBandEnd));
}

int64_t mtime_ns(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

class StreamLan : public LanTest {
  protected:
    void SetUp() override
    {
        LanTest::SetUp();
        if (IsSkipped())
            return;
        box = AddHost("box", std::string(kBox) + "/24");
        client = AddHost("cli", "10.77.0.3/24");
        if (HasFailure())
            return;
        std::string out;
        ASSERT_EQ(RunProgram({RX_BINARY_DIR "/rx_mkroot", root.dir()}, &out), 0) << out;
    }
    void TearDown() override
    {
        rx.Stop();
        for (Encoder* e : {&enc1, &enc2}) {
            e->tx.Stop();
            e->peer.reset();
            if (e->server)
                e->server->Freeze(false);
            e->server.reset();
        }
        dhcp.Stop();
        daemon.Stop();
        LanTest::TearDown();
    }

    // An encoder host with its test server (still `pattern`, a one-second
    // GOP) and its simulated encoder; false (the test skips) where the
    // server cannot run.
    bool AddEncoder(Encoder* e, int id, const std::string& pattern)
    {
        e->id = id;
        e->pattern = pattern;
        e->ip = "10.77.0." + std::to_string(10 + id);
        e->group = "224.3.0." + std::to_string(10 + id);
        e->ns = lan->AddHost("enc" + std::to_string(id), e->ip + "/24");
        EXPECT_FALSE(e->ns.empty());
        if (!StartServer(e))
            return false;
        std::string url = e->server->url(e->ip);
        if (!e->peerArgs.empty()) {
            e->peer = std::make_unique<RtspSessionPeer>();
            std::string why;
            EXPECT_TRUE(e->peer->Start(*e->server, e->ip, e->peerArgs, &why, lan->ExecPrefix(e->ns))) << why;
            url = e->peer->url();
        }
        std::vector<std::string> argv = lan->ExecPrefix(e->ns);
        for (const std::string& a :
             {std::string(RX_BINARY_DIR "/tx_sim"), std::string("--id"), std::to_string(id), std::string("--alias"),
              "Encoder " + std::to_string(id), std::string("--check"), url})
            argv.push_back(a);
        const std::string log = root.dir() + "/tx" + std::to_string(id) + ".txt";
        EXPECT_TRUE(e->tx.Start(argv, log));
        EXPECT_TRUE(WaitFor([&] { return ReadFileText(log).find("tx_sim: ready") != std::string::npos; }, 30000))
            << ReadFileText(log);
        return true;
    }
    // The server streams as an encoder does (--live): one stream from its
    // start on, which a PLAY joins and never restarts. A server that
    // restarts its shared stream for each PLAY wedges on a loaded machine
    // when two viewers over TCP (the box and the reference recording) play
    // at about the same time: it then answers no DESCRIBE and sends nothing,
    // for good.
    bool StartServer(Encoder* e)
    {
        e->server = std::make_unique<GstRtspServer>();
        std::string why;
        std::vector<std::string> args = {"--address", e->ip, "--port",      "8554",   "--pattern", e->pattern,
                                         "--gop",     "25",  "--multicast", e->group, "--live"};
        args.insert(args.end(), e->video.begin(), e->video.end());
        if (e->server->Start(args, &why, lan->ExecPrefix(e->ns)))
            return true;
        skip = why;
        return false;
    }

    // The box's configuration (ini text) and rx_main started in its host.
    void StartBox(const std::string& ini)
    {
        root.write("/etc/app.ini", ini);
        std::vector<std::string> argv = lan->ExecPrefix(box);
        argv.push_back(RX_MAIN_PATH);
        ASSERT_TRUE(rx.Start(argv, root.path("/out.txt"), {"RX_IFACE=eth0", "RX_ROOT=" + root.dir()}));
    }
    std::string Out() const { return root.read("/out.txt"); }

    // ffmpeg's decode of an encoder's stream after the filter `vf` (ending in
    // a scale to w x h). The stream is recorded once, from the client host.
    std::vector<uint8_t> Reference(Encoder* e, const std::string& vf, int w, int h)
    {
        if (e->stream.empty()) {
            const bool h265 = std::find(e->video.begin(), e->video.end(), "h265") != e->video.end();
            const std::string path = root.dir() + "/enc" + std::to_string(e->id) + (h265 ? ".h265" : ".h264");
            bool ok = false;
            lan->RunIn(client, [&] {
                // Parameter sets that the SDP alone carries go in front of
                // every picture of the file.
                std::vector<std::string> args = {"-rtsp_transport", e->referenceTransport, "-i", e->server->url(e->ip)};
                args.insert(args.end(), {"-an", "-c:v", "copy", "-frames:v", "60"});
                if (h265)
                    args.insert(args.end(), {"-bsf:v", "dump_extra=freq=all"});
                args.push_back(path);
                ok = RunFfmpeg(args);
            });
            if (!ok)
                return {};
            e->stream = path;
        }
        return FfmpegLastFrameRgb(
            e->stream, vf + ",scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=bilinear", w, h);
    }
    std::vector<uint8_t> Reference(Encoder* e) { return Reference(e, "null", kOutW, kOutH); }

    // A JPEG file as RGB at the given size.
    std::vector<uint8_t> Decode(const std::string& jpegPath, int w, int h)
    {
        return FfmpegLastFrameRgb(jpegPath, "scale=" + std::to_string(w) + ":" + std::to_string(h), w, h);
    }

    // What the screen file shows, or nothing while there is none.
    std::vector<uint8_t> Screen()
    {
        const std::string png = root.path("/.host/screen.png");
        const std::string copy = root.dir() + "/screen-copy.png";
        // The file is replaced by a rename: a copy is one whole picture.
        if (RunProgram({"cp", png, copy}) != 0)
            return {};
        return FfmpegLastFrameRgb({"-i", copy}, root.dir() + "/screen.rgb", "null", kOutW, kOutH);
    }
    // Waits until a screen written after `afterNs` matches `ref` between the
    // texts; returns the best match seen.
    double WaitScreen(const std::vector<uint8_t>& ref, int64_t afterNs = 0, int timeoutMs = 60000)
    {
        double best = 0;
        WaitFor(
            [&] {
                if (mtime_ns(root.path("/.host/screen.png")) <= afterNs)
                    return false;
                best = std::max(best, band_db(Screen(), ref));
                return best >= kScreenDb;
            },
            timeoutMs);
        return best;
    }
    int64_t ScreenTime() { return mtime_ns(root.path("/.host/screen.png")); }

    // One control request from the client host to the box.
    void Control(const std::string& cmd, const std::string& body)
    {
        ASSERT_TRUE(lan->RunIn(client, [&] {
            CtlPeer peer;
            std::string why;
            ASSERT_TRUE(peer.Open(0, "", "", &why)) << why;
            ASSERT_TRUE(peer.Send(boxIp, 8002, CtlRequest(cmd, "All", body)));
        }));
    }

    // "ss get snap!" from the client host; the JPEG rebuilt from the reply
    // (its head decrypted), or "" without a reply within `timeoutMs`.
    std::string SnapRequest(int timeoutMs)
    {
        std::string jpeg;
        lan->RunIn(client, [&] {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(6888);
            inet_pton(AF_INET, boxIp.c_str(), &to.sin_addr);
            const char req[] = "ss get snap!";
            sendto(fd, req, sizeof req - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd p{fd, POLLIN, 0};
            std::vector<uint8_t> reply(65536);
            ssize_t n = poll(&p, 1, timeoutMs) == 1 ? recv(fd, reply.data(), reply.size(), 0) : -1;
            close(fd);
            if (n < 12)
                return;
            auto u32 = [&](size_t at) {
                return uint32_t{reply[at]} | uint32_t{reply[at + 1]} << 8 | uint32_t{reply[at + 2]} << 16 |
                       uint32_t{reply[at + 3]} << 24;
            };
            EXPECT_EQ(u32(0), 0xFEFE0000u);
            uint32_t enc = u32(4);
            EXPECT_EQ(u32(8), static_cast<uint32_t>(n));
            ASSERT_EQ(enc, 144u);
            ASSERT_GT(static_cast<size_t>(n), 12 + enc);
            unsigned char head[160] = {0};
            ASSERT_EQ(aes_128_cbc_dec(head, reply.data() + 12, static_cast<int>(enc)), 128);
            jpeg.assign(reinterpret_cast<char*>(head), 128);
            jpeg.append(reinterpret_cast<char*>(reply.data()) + 12 + enc, static_cast<size_t>(n) - 12 - enc);
        });
        return jpeg;
    }
    // Compares a snapshot (JPEG bytes) with a 240 x 240 reference.
    double SnapDb(const std::string& jpeg, const std::vector<uint8_t>& ref)
    {
        const std::string path = root.dir() + "/snap-copy.jpg";
        root.write("/snap-copy.jpg", jpeg);
        return PsnrDb(Decode(path, kSnapSide, kSnapSide), ref);
    }

    TestRunRoot root;
    std::string box, client;
    std::string boxIp = kBox; // where the box is reached
    Encoder enc1, enc2;
    TestProcess rx, dhcp, daemon;
    std::string skip;
};

const char kIni[] =
    "[outattr]\nvideoformat = \"10\"\n[manualattr]\nosdmode = \"1\"\n[miscattr]\ntransporttype = \"2\"\n";

#define ENCODER_OR_SKIP(e, id, pattern)                                                                                \
    do {                                                                                                               \
        if (!AddEncoder(&(e), id, pattern))                                                                            \
            GTEST_SKIP() << skip;                                                                                      \
    } while (0)

} // namespace

// From the factory setting "All_TX" the box plays the encoder that answers;
// the screen, the snapshot file and the snapshot service show its picture,
// with the identity over it. "matrix set" moves it to the second encoder,
// "vw set" makes it each tile of a 2 x 2 wall in turn, and no source brings
// the no-signal picture with the address block.
TEST_F(StreamLan, PlaysSwitchesCropsAndShowsNoSource)
{
    ENCODER_OR_SKIP(enc1, 1, "smpte100");
    StartBox(std::string("[netattr]\ndhcp = \"0\"\nip = \"") + kBox +
             "\"\nsubmask = \"255.255.255.0\"\ngateway = \"10.77.0.1\"\n" + kIni);
    const std::vector<uint8_t> bars = Reference(&enc1);
    ASSERT_FALSE(bars.empty());
    EXPECT_GE(WaitScreen(bars), kScreenDb) << Out();

    // The identity lies over the picture at the top left: many of its
    // pixels differ from the stream's picture there.
    const std::vector<uint8_t> shown = Screen();
    size_t differ = 0;
    for (int y = 32; y < 160; ++y)
        for (int x = 32; x < 320; ++x)
            for (int c = 0; c < 3; ++c) {
                size_t i = (static_cast<size_t>(y) * kOutW + x) * 3 + c;
                differ += i < shown.size() && std::abs(shown[i] - bars[i]) > 60;
            }
    EXPECT_GT(differ, 1000u) << "the identity text over the picture";

    // The snapshot file and the service's reply: the same picture at 240 x 240.
    const std::vector<uint8_t> barsSnap = Reference(&enc1, "null", kSnapSide, kSnapSide);
    ASSERT_TRUE(WaitFor([&] { return root.exists("/tmp/snap.jpg"); }, 20000));
    EXPECT_GE(PsnrDb(Decode(root.path("/tmp/snap.jpg"), kSnapSide, kSnapSide), barsSnap), kSnapDb);
    const std::string reply = SnapRequest(3000);
    ASSERT_FALSE(reply.empty()) << "no snapshot reply";
    EXPECT_GE(SnapDb(reply, barsSnap), kSnapDb);

    // To the second encoder.
    ENCODER_OR_SKIP(enc2, 2, "colors");
    const std::vector<uint8_t> colours = Reference(&enc2);
    ASSERT_LT(band_db(colours, bars), kOtherDb) << "the two patterns differ";
    Control("matrix set", R"("rxsource": {"txid": "2"})");
    EXPECT_GE(WaitScreen(colours), kScreenDb) << Out();
    EXPECT_NE(Out().find("matrix id 2, old All_TX"), std::string::npos);

    // A 2 x 2 wall of encoder 1: each tile shows its quarter; moving the tile
    // only crops anew.
    struct Tile {
        int x, y;
        const char* crop;
    } tiles[] = {{1, 1, "crop=iw/2:ih/2:0:0"},
                 {2, 1, "crop=iw/2:ih/2:iw/2:0"},
                 {1, 2, "crop=iw/2:ih/2:0:ih/2"},
                 {2, 2, "crop=iw/2:ih/2:iw/2:ih/2"}};
    for (const Tile& t : tiles) {
        SCOPED_TRACE(t.crop);
        const std::vector<uint8_t> quarter = Reference(&enc1, t.crop, kOutW, kOutH);
        const int64_t before = ScreenTime();
        Control("vw set", R"("vwsource": {"txid": "1", "deviceid": "000000000000", "wigth": "1920",)"
                          R"( "height": "1080", "horcut": "0", "vercut": "0", "row": "2", "column": "2", "x": ")" +
                              std::to_string(t.x) + R"(", "y": ")" + std::to_string(t.y) + "\"}");
        EXPECT_GE(WaitScreen(quarter, before), kScreenDb) << Out();
    }
    EXPECT_EQ(CountOf(Out(), "videowall id 1, old"), 1u) << "one restart for the wall";

    // No source: the no-signal picture with the address block; the snapshot
    // is gone and requests get no answer.
    const std::vector<uint8_t> boot = Decode(root.path("/mnt/mtd/Video-over-IP.jpg"), kOutW, kOutH);
    const int64_t before = ScreenTime();
    Control("matrix set", R"("rxsource": {"txid": "0"})");
    EXPECT_GE(WaitScreen(boot, before), kScreenDb) << Out();
    // The block is drawn after the picture appears, and the screen file is
    // renewed at most once a second: a screen or two may come without it.
    size_t block = 0;
    int64_t seen = -1;
    EXPECT_TRUE(WaitFor(
        [&] {
            if (ScreenTime() == seen)
                return false;
            seen = ScreenTime();
            const std::vector<uint8_t> none = Screen();
            block = 0;
            for (int y = kOutH - 100; y < kOutH - 40; ++y)
                for (int x = kOutW / 2; x < kOutW - 70; ++x) {
                    size_t i = (static_cast<size_t>(y) * kOutW + x) * 3;
                    block += i < none.size() && std::abs(none[i] - boot[i]) > 30;
                }
            return block > 400;
        },
        10000))
        << "the address block over the no-signal picture: " << block << " pixels differ";
    EXPECT_TRUE(WaitFor([&] { return !root.exists("/tmp/snap.jpg"); }, 10000));
    EXPECT_TRUE(SnapRequest(1500).empty());
}

// An encoder that sends H.265 from an open-GOP encoder (CRA key frames) and
// its parameter sets in its SDP alone: the box joins the running stream and
// shows its picture.
TEST_F(StreamLan, PlaysOpenGopH265WithParameterSetsOnlyInTheSdp)
{
    enc1.video = {"--video", "h265", "--open-gop", "--config-interval", "0"};
    ENCODER_OR_SKIP(enc1, 1, "smpte100");
    StartBox(std::string("[netattr]\ndhcp = \"0\"\nip = \"") + kBox +
             "\"\nsubmask = \"255.255.255.0\"\ngateway = \"10.77.0.1\"\n" + kIni);
    const std::vector<uint8_t> bars = Reference(&enc1);
    ASSERT_FALSE(bars.empty());
    EXPECT_GE(WaitScreen(bars), kScreenDb) << Out();
}

// "config set video output" 0 mutes the transceiver's TMDS output while the
// decoder plays on: the display gets no signal and shows black. 1 brings the
// picture back through a restart of the output.
TEST_F(StreamLan, OutputOffShowsBlackAndOnThePictureAgain)
{
    ENCODER_OR_SKIP(enc1, 1, "smpte100");
    StartBox(std::string("[netattr]\ndhcp = \"0\"\nip = \"") + kBox +
             "\"\nsubmask = \"255.255.255.0\"\ngateway = \"10.77.0.1\"\n" + kIni);
    const std::vector<uint8_t> bars = Reference(&enc1);
    ASSERT_FALSE(bars.empty());
    ASSERT_GE(WaitScreen(bars), kScreenDb) << Out();

    int64_t before = ScreenTime();
    Control("config set video output", R"("output": 0)");
    std::vector<uint8_t> shown;
    EXPECT_TRUE(WaitFor(
        [&] {
            if (ScreenTime() <= before)
                return false;
            shown = Screen();
            return shown.size() == static_cast<size_t>(kOutW) * kOutH * 3 &&
                   std::all_of(shown.begin(), shown.end(), [](uint8_t v) { return v == 0; });
        },
        20000))
        << "the screen stays black while the output is off\n"
        << Out();
    EXPECT_NE(Out().find("]: 2. signalopen 1 videooutput 1\n"), std::string::npos);

    before = ScreenTime();
    Control("config set video output", R"("output": 1)");
    EXPECT_GE(WaitScreen(bars, before), kScreenDb) << Out();
    EXPECT_NE(Out().find("]: 1. signalopen 1 videooutput 0\n"), std::string::npos);
}

// The box on DHCP plays encoder 1 over TCP. The server stops: the encoder
// reports no stream and the box shows the no-signal picture; the server
// returns and the stream comes back. The transport moves to UDP and to
// multicast, and a new lease moves the box to another address: each
// restarts the session, which plays again.
TEST_F(StreamLan, RecoversAndRestartsOnTransportAndNetworkChanges)
{
    if (RunProgram({"sh", "-c", "command -v udhcpc && command -v dnsmasq"}) != 0)
        GTEST_SKIP() << "udhcpc or dnsmasq is missing";
    ENCODER_OR_SKIP(enc1, 1, "smpte100");
    const std::string srv = lan->AddHost("dhcp", "10.77.0.1/24");
    ASSERT_FALSE(srv.empty());
    auto serve = [&](const std::string& address) {
        dhcp.Stop();
        const std::string log = root.dir() + "/dnsmasq-" + address + ".txt";
        std::vector<std::string> argv = lan->ExecPrefix(srv);
        for (const std::string& a :
             {std::string("dnsmasq"), std::string("--keep-in-foreground"), std::string("--conf-file=/dev/null"),
              std::string("--no-resolv"), std::string("--no-hosts"), std::string("--port=0"),
              std::string("--interface=eth0"), std::string("--bind-interfaces"), std::string("--no-ping"),
              std::string("--user=root"), std::string("--group=root"), std::string("--log-dhcp"),
              std::string("--log-facility=-"), "--pid-file=" + root.dir() + "/dnsmasq.pid",
              "--dhcp-leasefile=" + root.dir() + "/leases-" + address,
              "--dhcp-range=" + address + "," + address + ",255.255.255.0,1h",
              std::string("--dhcp-option=option:router,10.77.0.1")})
            argv.push_back(a);
        return dhcp.Start(argv, log) &&
               WaitFor([&] { return ReadFileText(log).find("DHCP, IP range") != std::string::npos; }, 10000);
    };
    ASSERT_TRUE(serve("10.77.0.150"));
    std::vector<std::string> argv = lan->ExecPrefix(box);
    argv.push_back(RX_BINARY_DIR "/rx_daemon_sim");
    ASSERT_TRUE(daemon.Start(argv, root.path("/daemon.txt")));
    ASSERT_TRUE(WaitFor([&] { return root.read("/daemon.txt").find("ready\n") != std::string::npos; }, 30000));
    StartBox(std::string("[matrixattr]\nvideomatrixid = \"1\"\n") + kIni);
    boxIp = "10.77.0.150";

    const std::vector<uint8_t> bars = Reference(&enc1);
    ASSERT_FALSE(bars.empty());
    EXPECT_GE(WaitScreen(bars), kScreenDb) << Out();
    EXPECT_NE(Out().find("s32TransportType=2"), std::string::npos);
    const std::vector<uint8_t> boot = Decode(root.path("/mnt/mtd/Video-over-IP.jpg"), kOutW, kOutH);

    // The server goes and comes back on the same port.
    int64_t before = ScreenTime();
    enc1.server.reset();
    EXPECT_GE(WaitScreen(boot, before), kScreenDb) << Out();
    ASSERT_TRUE(StartServer(&enc1)) << skip;
    before = ScreenTime();
    EXPECT_GE(WaitScreen(bars, before), kScreenDb) << Out();

    // Transport changes: UDP ("protocol" 1), then multicast (0), joined on
    // the box interface. Each is made while the server is away, which comes
    // back for the new transport alone: the test server's shared stream can
    // fail when a viewer of another transport follows a session of its own
    // on a loaded machine, and it then refuses every PLAY.
    struct Change {
        const char* protocol;
        const char* logged;
    } changes[] = {{"1", "s32TransportType=1"}, {"0", "s32TransportType=3"}};
    for (const Change& c : changes) {
        SCOPED_TRACE(c.logged);
        const size_t starts = CountOf(Out(), ": url rtsp://");
        enc1.server.reset();
        Control("config set video transport protocol", std::string("\"protocol\": ") + c.protocol);
        ASSERT_TRUE(StartServer(&enc1)) << skip;
        ASSERT_TRUE(WaitFor([&] { return CountOf(Out(), ": url rtsp://") > starts; }, 60000)) << Out();
        before = ScreenTime();
        EXPECT_GE(WaitScreen(bars, before), kScreenDb) << Out();
        EXPECT_NE(Out().find(c.logged), std::string::npos);
    }
    const std::string groups = IpIn(box, {"maddr", "show", "dev", "eth0"});
    EXPECT_NE(groups.find(enc1.group), std::string::npos) << groups;

    // A new lease: the cable is out until the session notices, the server
    // hands out another address, the cable goes back in.
    ASSERT_TRUE(serve("10.77.0.160"));
    const size_t netChanges = CountOf(Out(), ": net change");
    const size_t errors = CountOf(Out(), ": rtsp err");
    ASSERT_TRUE(lan->SetPeerLink(box, false));
    ASSERT_TRUE(WaitFor([&] { return CountOf(Out(), ": rtsp err") > errors; }, 20000)) << Out();
    ASSERT_TRUE(lan->SetPeerLink(box, true));
    std::string addr;
    EXPECT_TRUE(WaitFor(
        [&] {
            addr = IpIn(box, {"-4", "addr", "show", "eth0"});
            return addr.find("10.77.0.160/24") != std::string::npos;
        },
        30000))
        << addr;
    ASSERT_TRUE(WaitFor([&] { return CountOf(Out(), ": net change") > netChanges; }, 10000)) << Out();
    // The session starts again after the change.
    const size_t changed = Out().rfind(": net change");
    ASSERT_TRUE(WaitFor([&] { return Out().find(": url rtsp://", changed) != std::string::npos; }, 20000)) << Out();
    before = ScreenTime();
    EXPECT_GE(WaitScreen(bars, before), kScreenDb) << Out();
}

// Servers that announce a session time-out of 1 s (encoder 1) and 2 s
// (encoder 2), so that the box keeps the session alive every 500 ms or
// second, shorter than its one-second wait for media. Each server hangs in
// turn while the box plays it over TCP and over UDP: the box notices within
// its time for silence (a second over UDP, ten over TCP; the keep-alive that
// the hung server leaves unanswered ends the session sooner) and leaves
// playback. The times are generous for a loaded machine; a box that hides
// the silence stays in playback for good. A hung server is then ended, and
// started again for its next round, so that each serves one transport (the
// test server's shared stream can fail an assertion of its own when UDP
// viewers follow TCP ones).
TEST_F(StreamLan, LeavesPlaybackWhenAServerWithAShortTimeoutHangs)
{
    enc1.peerArgs = {"--timeout", "1", "--relay"};
    enc2.peerArgs = {"--timeout", "2", "--relay"};
    ENCODER_OR_SKIP(enc1, 1, "smpte100");
    ENCODER_OR_SKIP(enc2, 2, "colors");
    // TCP first (the ini's transport type 2).
    StartBox(std::string("[netattr]\ndhcp = \"0\"\nip = \"") + kBox +
             "\"\nsubmask = \"255.255.255.0\"\ngateway = \"10.77.0.1\"\n[matrixattr]\nvideomatrixid = \"1\"\n" + kIni);

    struct Round {
        Encoder* e;
        const char* transport;
        int silenceMs; // the box's time for silence over this transport
    } rounds[] = {{&enc1, "tcp", 10000}, {&enc2, "tcp", 10000}, {&enc2, "udp", 1000}, {&enc1, "udp", 1000}};
    Encoder* playing = &enc1;
    std::string transport = "tcp";
    for (const Round& r : rounds) {
        SCOPED_TRACE(std::string("encoder ") + std::to_string(r.e->id) + " over " + r.transport);
        const size_t mark = Out().size();
        if (transport != r.transport) {
            Control("config set video transport protocol", R"("protocol": 1)");
            transport = r.transport;
        }
        if (!r.e->server) {
            ASSERT_TRUE(StartServer(r.e)) << skip;
        }
        if (playing != r.e) {
            Control("matrix set", R"("rxsource": {"txid": ")" + std::to_string(r.e->id) + "\"}");
            playing = r.e;
        }
        // A session of this encoder over this transport delivers video.
        const std::string type = std::string("s32TransportType=") + (transport == "tcp" ? "2" : "1");
        ASSERT_TRUE(WaitFor(
            [&] {
                const std::string out = Out();
                size_t at = out.find(": url rtsp://" + r.e->ip + ":", mark);
                at = at == std::string::npos ? at : out.find(type, at);
                return at != std::string::npos && out.find("lastpts ", at) != std::string::npos;
            },
            60000))
            << Out() << "\nthe session peer:\n"
            << r.e->peer->output() << "\nthe server:\n"
            << r.e->server->output();
        const size_t errors = CountOf(Out(), ": rtsp err");
        const auto frozen = std::chrono::steady_clock::now();
        r.e->server->Freeze(true);
        const bool noticed = WaitFor([&] { return CountOf(Out(), ": rtsp err") > errors; }, r.silenceMs + 10000);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - frozen).count();
        r.e->server->Freeze(false);
        r.e->server.reset();
        EXPECT_TRUE(noticed) << "still playing " << ms << " ms after the server hung\n" << Out();
        std::cout << "encoder " << r.e->id << " over " << r.transport << ": left playback after " << ms << " ms\n";
    }
}

// A server as careful as real ones stands in front of encoder 1's: it
// refuses a SETUP that names a destination and a multicast port pair other
// than its SDP's, and answers the group without "multicast". The box at its
// factory transport (multicast) plays its stream: the SETUP offers the SDP's
// pair alone, the box joins the group and port of the answer, and its screen
// shows the encoder's picture.
TEST_F(StreamLan, PlaysACarefulServersMulticastStreamAtTheFactoryTransport)
{
    enc1.peerArgs = {"--group", "224.3.0.11:5000"}; // the server's pool: encoder 1's group
    enc1.referenceTransport = "udp_multicast";
    ENCODER_OR_SKIP(enc1, 1, "smpte100");
    StartBox(std::string("[netattr]\ndhcp = \"0\"\nip = \"") + kBox +
             "\"\nsubmask = \"255.255.255.0\"\ngateway = \"10.77.0.1\"\n"
             "[outattr]\nvideoformat = \"10\"\n[manualattr]\nosdmode = \"1\"\n");
    const std::vector<uint8_t> bars = Reference(&enc1);
    ASSERT_FALSE(bars.empty());
    EXPECT_GE(WaitScreen(bars), kScreenDb) << Out() << "\nthe session peer:\n" << enc1.peer->output();
    EXPECT_NE(Out().find("s32TransportType=3"), std::string::npos) << Out();
    EXPECT_NE(Out().find("multicast 224.3.0.11:5000 joined"), std::string::npos) << Out();
    const std::string groups = IpIn(box, {"maddr", "show", "dev", "eth0"});
    EXPECT_NE(groups.find("224.3.0.11"), std::string::npos) << groups;
    std::string setups;
    for (const auto& r : enc1.peer->Record()) {
        if (r.method == "SETUP")
            setups += r.transport + "\n";
    }
    EXPECT_EQ(setups, "RTP/AVP;multicast;port=5000-5001\n");
}

// A server that answers the box's keep-alive with 454 Session Not Found no
// longer knows the session: the box ends it and starts a new one, over UDP
// and over TCP.
class StreamLanKeepalive : public StreamLan, public ::testing::WithParamInterface<const char*> {};

TEST_P(StreamLanKeepalive, ASessionTheServerNoLongerKnowsEndsAndANewOneStarts)
{
    const std::string transport = GetParam();
    enc1.peerArgs = {"--timeout", "10", "--answer", "GET_PARAMETER=454 Session Not Found", "--relay"};
    ENCODER_OR_SKIP(enc1, 1, "smpte100");
    StartBox(std::string("[netattr]\ndhcp = \"0\"\nip = \"") + kBox +
             "\"\nsubmask = \"255.255.255.0\"\ngateway = \"10.77.0.1\"\n[matrixattr]\nvideomatrixid = \"1\"\n"
             "[outattr]\nvideoformat = \"10\"\n[manualattr]\nosdmode = \"1\"\n[miscattr]\ntransporttype = \"" +
             (transport == "tcp" ? "2" : "1") + "\"\n");
    // Two sessions, each played and kept alive: the second began after the
    // first's keep-alive was answered 454.
    std::string text;
    auto sessions = [&] {
        text.clear();
        std::vector<std::string> methods;
        for (const auto& r : enc1.peer->Record()) {
            text += std::to_string(r.time) + " " + r.method + " " + r.session + "\n";
            methods.push_back(r.method);
        }
        int played = 0;
        for (size_t i = 0; i + 1 < methods.size(); i++)
            played += methods[i] == "PLAY" && methods[i + 1] == "GET_PARAMETER";
        return played;
    };
    EXPECT_TRUE(WaitFor([&] { return sessions() >= 2; }, 90000)) << text << Out();
    const std::vector<RtspSessionPeer::Request> record = enc1.peer->Record();
    for (size_t i = 0; i < record.size(); i++) {
        EXPECT_NE(record[i].method, "OPTIONS") << "454 is not a refused method\n" << text;
        EXPECT_NE(record[i].method, "EXPIRED") << text;
        if (record[i].method == "GET_PARAMETER" && i + 1 < record.size()) {
            EXPECT_EQ(record[i + 1].method, "TEARDOWN") << "the session ends at its 454\n" << text;
        }
    }
    EXPECT_NE(Out().find("code 9\n"), std::string::npos) << Out();
    EXPECT_GE(CountOf(Out(), ": rtsp err"), 1u) << Out();
    EXPECT_GE(CountOf(Out(), std::string("s32TransportType=") + (transport == "tcp" ? "2" : "1")), 2u) << Out();
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamLanKeepalive, ::testing::Values("udp", "tcp"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

namespace {

// The shortcut text of `n` characters as a 640-wide screen shows it: one cell
// of the on-screen font after the other at the top right, its pixels the
// half-seen green of the text ('?' for a cell that holds no glyph).
std::string ShortcutOnScreen(const std::vector<uint8_t>& rgb, const uint8_t* font, size_t n)
{
    if (rgb.size() != static_cast<size_t>(kOutW) * kOutH * 3)
        return "";
    const int x0 = kOutW - static_cast<int>(n + 2) * 8;
    const int y0 = 16;
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        uint8_t cell[16] = {};
        for (int r = 0; r < 16; ++r)
            for (int c = 0; c < 8; ++c) {
                const uint8_t* p = &rgb[(static_cast<size_t>(y0 + r) * kOutW + x0 + 8 * i + c) * 3];
                if (p[1] > p[0] + 60 && p[1] > p[2] + 60)
                    cell[r] |= static_cast<uint8_t>(0x80 >> c);
            }
        char ch = '?';
        for (int code = 32; code < 256 && ch == '?'; ++code)
            if (memcmp(cell, font + code * 16, 16) == 0)
                ch = static_cast<char>(code);
        text += ch;
    }
    return text;
}

} // namespace

// The extension clients whose source follows the video ("000000000000")
// follow the encoder that answers discovery, and only when it changes; with
// no answer they are pointed at the numbered video source on every attempt,
// and left alone under "All_TX"; a client with a source of its own is never
// touched. "matrix set v2" shows the source's name again (its alias, asked
// for anew), and "No Source" when it selects none. The encoder here only
// answers the control protocol: its stream never starts.
TEST_F(StreamLan, ExtensionClientsFollowTheAnsweringEncoderAndTheNameIsShownAgain)
{
    const char kDevice[] = "0a0b0c0d0e05";
    StartBox(std::string("[netattr]\ndhcp = \"0\"\nip = \"") + kBox +
             "\"\nsubmask = \"255.255.255.0\"\ngateway = \"10.77.0.1\"\n[matrixattr]\nserialmatrixid = \"7\"\n" + kIni);
    auto lines = [&](const std::string& what) { return CountOf(Out(), what); };
    auto attempts_after = [&](size_t n) { return WaitFor([&] { return lines("]: invalid stream!\n") >= n; }, 30000); };

    // "All_TX" without an answer: nothing to follow.
    ASSERT_TRUE(attempts_after(2)) << Out();
    for (const char* kind : {"serial", "ir", "usb"})
        EXPECT_EQ(lines(std::string("old ") + kind + " matrix id "), 0u) << Out();

    // A numbered source without an answer: IR and USB are pointed at it on
    // every attempt; the serial link keeps its own source.
    // The request is taken at the box's next pass, which on a loaded
    // machine may come after an attempt or two: the wait is for the lines.
    Control("matrix set", R"("rxsource": {"txid": "5"})");
    ASSERT_TRUE(WaitFor([&] { return lines(", new one 5\n") >= 4; }, 30000)) << Out();
    EXPECT_GE(lines(", new one 5\n"), 4u) << Out();
    EXPECT_EQ(lines("old ir matrix id "), lines("old usb matrix id ")) << Out();
    EXPECT_EQ(lines("old serial matrix id "), 0u) << Out();

    // The encoder answers: IR and USB follow its device id once, however often
    // it answers, and ask for its address.
    const std::string ns = lan->AddHost("enc5", "10.77.0.15/24");
    ASSERT_FALSE(ns.empty());
    std::vector<std::string> argv = lan->ExecPrefix(ns);
    for (const std::string& a :
         {std::string(RX_BINARY_DIR "/tx_sim"), std::string("--id"), std::string("5"), std::string("--deviceid"),
          std::string(kDevice), std::string("--alias"), std::string("Lobby-5"), std::string("--record"),
          root.dir() + "/tx5.jsonl", std::string("rtsp://10.77.0.15:8554/none")})
        argv.push_back(a);
    ASSERT_TRUE(enc1.tx.Start(argv, root.dir() + "/tx5.txt"));
    ASSERT_TRUE(WaitFor([&] { return lines(std::string(", new one ") + kDevice + "\n") >= 2; }, 20000)) << Out();
    auto asked = [&](const char* cmd) { return CountOf(ReadFileText(root.dir() + "/tx5.jsonl"), cmd); };
    const size_t answered = asked("\"stream get\"");
    ASSERT_TRUE(WaitFor([&] { return asked("\"stream get\"") >= answered + 2; }, 20000)) << "discovered again";
    EXPECT_EQ(lines(std::string("old ir matrix id 5, new one ") + kDevice + "\n"), 1u) << Out();
    EXPECT_EQ(lines(std::string("old usb matrix id 5, new one ") + kDevice + "\n"), 1u) << Out();
    EXPECT_EQ(lines(std::string(", new one ") + kDevice + "\n"), 2u) << "once each: " << Out();
    EXPECT_EQ(lines("old serial matrix id "), 0u) << Out();
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::string record = ReadFileText(root.dir() + "/tx5.jsonl");
            for (size_t at = record.find("\"ip get\""); at != std::string::npos; at = record.find("\"ip get\"", at + 1))
                if (record.find(kDevice, at) < record.find('\n', at))
                    return true;
            return false;
        },
        20000))
        << "a client asks the encoder it follows for its address";

    // The name shown again: the alias of a quick "stream get", then "No Source".
    uint8_t font[FONT_ASC16_LEN];
    ASSERT_EQ(FONT_MakeAsc16(font), 0);
    // The shortcut stays 5 s: the request is made again every 2 s, and each
    // new screen is read until the text shows, for 60 s of wall time (a read
    // decodes the screen file, which is slow on a loaded machine).
    std::string seen;
    auto shows = [&](const std::string& txid, const std::string& want) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto next = std::chrono::steady_clock::now();
        int64_t last = -1;
        while (std::chrono::steady_clock::now() < end) {
            if (std::chrono::steady_clock::now() >= next) {
                Control("matrix set v2", R"("rxsource": {"txid": ")" + txid + "\"}");
                next += std::chrono::seconds(2);
            }
            if (ScreenTime() != last) {
                last = ScreenTime();
                if ((seen = ShortcutOnScreen(Screen(), font, want.size())) == want)
                    return true;
            }
            usleep(50 * 1000);
        }
        return false;
    };
    EXPECT_TRUE(shows("5", "Lobby-5")) << "seen \"" << seen << "\"\n" << Out();
    EXPECT_NE(Out().find("pthread_stream_process: dev_id.deviceid 5\n"), std::string::npos) << Out();
    EXPECT_NE(Out().find("pthread_stream_process: s32Ret 0\n"), std::string::npos) << "asked anew";
    EXPECT_TRUE(shows("0", "No Source")) << "seen \"" << seen << "\"\n" << Out();
}

// The no-signal picture while no encoder answers: a boot picture that cannot
// be opened (a FIFO in its place, then none at all) is tried again on every
// showing, one that does not decode is read once and the box goes on, and a
// picture uploaded to the box is read once more and shown.
TEST_F(StreamLan, NoSignalPictureErrorsAndTheReloadAfterAnUpload)
{
    const char* kPicture = "/mnt/mtd/Video-over-IP.jpg";
    ASSERT_EQ(unlink(root.path(kPicture).c_str()), 0);
    ASSERT_EQ(mkfifo(root.path(kPicture).c_str(), 0600), 0);
    StartBox(std::string("[netattr]\ndhcp = \"0\"\nip = \"") + kBox +
             "\"\nsubmask = \"255.255.255.0\"\ngateway = \"10.77.0.1\"\n" + kIni);
    auto lines = [&](const std::string& what) { return CountOf(Out(), what); };
    const std::string cantOpen = std::string("]: can't open file ") + kPicture + " err\n";
    const std::string opened = std::string("]: MAIN_Disconnect: open ") + kPicture + "\n";
    // Each attempt that no encoder answers logs "invalid stream!" once for
    // each extension client (serial, IR, USB) and then shows the picture: an
    // attempt's showing is over once the next attempt's first line is there.
    // Waits for `n` whole showings after the call.
    const std::string attempt = "]: invalid stream!\n";
    constexpr size_t kLinesAnAttempt = 3;
    auto showings_after = [&](size_t n) {
        const size_t mark = lines(attempt);
        return WaitFor([&] { return lines(attempt) >= mark + kLinesAnAttempt * n + 1; }, 30000);
    };

    // Unreadable, then missing: each showing tries the file again.
    ASSERT_TRUE(showings_after(1)) << Out();
    EXPECT_GE(lines(cantOpen), 2u) << Out();
    EXPECT_NE(root.read("/.host/devices.log").find(std::string(kPicture) + ": not a regular file (a FIFO)"),
              std::string::npos);
    ASSERT_EQ(unlink(root.path(kPicture).c_str()), 0);
    size_t tried = lines(cantOpen);
    ASSERT_TRUE(WaitFor([&] { return lines(cantOpen) > tried; }, 20000)) << Out();
    EXPECT_EQ(lines("]: MAIN_Disconnect: create jpeg decode channel!\n"), 1u) << "moved onto the JPEG channel once";

    // Not a JPEG: read once, sent, and the box goes on showing it.
    root.write(kPicture, std::string(4096, 'x'));
    ASSERT_TRUE(showings_after(1)) << Out();
    ASSERT_GT(lines(opened), lines(cantOpen)) << "read\n" << Out();
    tried = lines(cantOpen);
    const size_t reads = lines(opened);
    ASSERT_TRUE(showings_after(1)) << Out();
    EXPECT_EQ(lines(opened), reads) << "not read again";
    EXPECT_EQ(lines(cantOpen), tried);
    EXPECT_TRUE(rx.Running());

    // A picture uploaded over the upgrade server: read once more, and shown.
    const std::string upload = root.dir() + "/upload.jpg";
    ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=800x600:rate=1", "-frames:v", "1", "-pix_fmt", "yuvj420p",
                           "-q:v", "3", upload}));
    const std::vector<uint8_t> picture = Decode(upload, kOutW, kOutH);
    ASSERT_FALSE(picture.empty());
    std::vector<std::string> argv = lan->ExecPrefix(client);
    for (const std::string& a :
         {std::string(RX_BINARY_DIR "/rx_upload"), std::string(kBox) + ":5888", std::string("--picture"), upload})
        argv.push_back(a);
    std::string said;
    ASSERT_EQ(RunProgram(argv, &said), 0) << said;
    EXPECT_NE(said.find("Picture upgrade finish!"), std::string::npos) << said;
    const int64_t before = ScreenTime();
    EXPECT_GE(WaitScreen(picture, before), kScreenDb) << Out();
    ASSERT_TRUE(showings_after(1)) << Out();
    EXPECT_EQ(lines(opened), reads + 1) << "read once after the upload";
}
